#include "ToolOutput.h"

namespace tkr740::test {

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

namespace {

struct JsonReader {
    std::string_view s;
    std::size_t i = 0;

    void Space()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    bool Eat(char c)
    {
        Space();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    static int Hex(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    std::optional<std::string> String()
    {
        if (!Eat('"'))
            return std::nullopt;
        std::string out;
        while (i < s.size()) {
            const char c = s[i++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt; // raw control characters are not JSON
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size())
                return std::nullopt;
            const char e = s[i++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (i + 4 > s.size())
                    return std::nullopt;
                int v = 0;
                for (int k = 0; k < 4; ++k) {
                    const int h = Hex(s[i++]);
                    if (h < 0)
                        return std::nullopt;
                    v = v * 16 + h;
                }
                if (v > 0xFF)
                    return std::nullopt; // the tool writes only \u00XX
                out += static_cast<char>(v);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    std::optional<std::string> Value()
    {
        Space();
        if (i < s.size() && s[i] == '"')
            return String();
        const std::size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ')
            ++i;
        const std::string_view word = s.substr(start, i - start);
        if (word == "true" || word == "false" || word == "null")
            return std::string(word);
        if (word.empty())
            return std::nullopt;
        for (std::size_t k = 0; k < word.size(); ++k) {
            const char c = word[k];
            if (!((c >= '0' && c <= '9') || (k == 0 && c == '-') || c == '.' || c == 'e' || c == 'E' || c == '+'))
                return std::nullopt;
        }
        return std::string(word);
    }
};

} // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> ParseFlatJson(std::string_view line)
{
    JsonReader r{line};
    std::vector<std::pair<std::string, std::string>> members;
    if (!r.Eat('{'))
        return std::nullopt;
    if (!r.Eat('}')) {
        do {
            auto key = r.String();
            if (!key || !r.Eat(':'))
                return std::nullopt;
            auto value = r.Value();
            if (!value)
                return std::nullopt;
            members.emplace_back(std::move(*key), std::move(*value));
        } while (r.Eat(','));
        if (!r.Eat('}'))
            return std::nullopt;
    }
    r.Space();
    if (r.i != line.size())
        return std::nullopt;
    return members;
}

} // namespace tkr740::test
