# SPDX-License-Identifier: MIT
# bash completion for tkr740: its commands, its options, and the COM names
# that `tkr740 ports` lists. Commands and options are read from the tool's own
# help, so they follow the tool as it grows.

# Option names at the start of help lines: "  -h, --help  ...", "  --port COMn  ...".
_tkr740_options()
{
    "$@" 2>/dev/null | sed -n 's/^ \{1,\}\(-[-[:alnum:]]*\(, -[-[:alnum:]]*\)*\).*/\1/p' | tr ',' ' '
}

# Options that take a value: an upper-case word follows them in the help.
_tkr740_valued()
{
    "$@" 2>/dev/null \
        | sed -n 's/^ \{1,\}\(-[[:alnum:]], \)\{0,1\}\(--\{0,1\}[[:alnum:]][-[:alnum:]]*\) [A-Z].*/\2/p'
}

# Command names: the lines of the help's "Commands:" list that start with a word.
_tkr740_commands()
{
    "$@" 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([[:lower:]][-[:alnum:]]*\).*/\1/p'
}

# The usable port names of `tkr740 ports` (a refused link shows "-" as its index), with the port options given on the line.
_tkr740_ports()
{
    "$@" ports 2>/dev/null | awk '$1 != "-" { for (i = 1; i <= NF; i++) if ($i ~ /^COM[0-9]+$/) { print $i; break } }'
}

_tkr740()
{
    local tool=$1 cword=$COMP_CWORD
    local cur=${COMP_WORDS[cword]} prev=${COMP_WORDS[cword - 1]}
    # bash splits --option=value at the "=".
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = && $cword -ge 2 ]]; then
        prev=${COMP_WORDS[cword - 2]}
    fi

    local valued command= operands=0 i w
    local -a listing=("$tool")
    valued=" $(_tkr740_valued "$tool" --help | tr '\n' ' ') "
    for ((i = 1; i < cword; i++)); do
        w=${COMP_WORDS[i]}
        if [[ $w == -* ]]; then
            local value=
            if [[ ${COMP_WORDS[i + 1]} == = ]]; then
                value=${COMP_WORDS[i + 2]}
                ((i += 2))
            elif [[ $valued == *" $w "* ]]; then
                value=${COMP_WORDS[i + 1]}
                ((i += 1))
            fi
            case $w in
            --ports-dir) listing+=(--ports-dir "$value") ;;
            --no-system-ports) listing+=(--no-system-ports) ;;
            esac
        elif [[ $w == = ]]; then
            continue
        elif [[ -z $command ]]; then
            command=$w
            valued+="$(_tkr740_valued "$tool" "$command" --help | tr '\n' ' ') "
        else
            ((operands += 1))
        fi
    done

    if [[ $prev == -* && $valued == *" $prev "* ]]; then
        case $prev in
        --port) COMPREPLY=($(compgen -W "$(_tkr740_ports "${listing[@]}")" -- "$cur")) ;;
        --ports-dir)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            ;;
        *) COMPREPLY=() ;;
        esac
        return
    fi
    if [[ $cur == -* ]]; then
        local options
        options=$(_tkr740_options "$tool" --help)
        [[ -n $command ]] && options+=" $(_tkr740_options "$tool" "$command" --help)"
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$(_tkr740_commands "$tool" --help)" -- "$cur"))
    elif [[ $command == scan && $operands -eq 0 ]]; then
        COMPREPLY=($(compgen -W "$(_tkr740_ports "${listing[@]}")" -- "$cur"))
    else
        COMPREPLY=()
    fi
}
complete -F _tkr740 tkr740
