// SPDX-License-Identifier: MIT
// tkr740-gui: the reader's test window on the Linux platform.
#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

#include "frmMain.h"

namespace {

// main prints this unchanged with fputs. fputs adds no newline, so the text carries its own final
// one.
constexpr const char* kHelp = R"(Usage: tkr740-gui [OPTIONS]
The test window of the TKR740 contactless card reader: AutoScan finds the
reader on the serial ports, then Read Card, Alarm, Beep and Close drive it.
A reader plugged in later is taken up without a scan.

Options:
  -h, --help             this text
  -v, --version          the program's version

Options of Qt (see the manual for the rest):
  -platform NAME         the window system plugin: xcb, wayland, offscreen, ...
  -display NAME          the X display to use (default: $DISPLAY)
  -geometry WxH+X+Y      the window's size and place on X11
  -qwindowgeometry WxH+X+Y
                         the window's size and place on any platform
  -style NAME            the widget style, e.g. Fusion
  -stylesheet FILE       a Qt style sheet for the window
  -reverse               lay the window out right to left

The port directory is $XDG_RUNTIME_DIR/tkr740/ports (else
/tmp/tkr740-<uid>/ports): a link COM<n> there adds a port.
Exit status: 0 after the window closes, 1 without a display, 2 on bad usage.
)";

// Those QGuiApplication and QApplication take for themselves, so that they
// pass here and reach Qt.
struct QtOption {
    const char* name;
    bool takesValue;
};
// These are registered only so that parse() accepts them instead of failing on an unknown option.
// takesValue makes the parser consume the next argument, so "-style Fusion" leaves no positional
// argument. QApplication later reads the untouched argv.
constexpr QtOption kQtOptions[] = {{"platform", true}, {"platformpluginpath", true}, {"platformtheme", true},
    {"plugin", true}, {"qmljsdebugger", true}, {"qwindowgeometry", true}, {"qwindowicon", true}, {"qwindowtitle", true},
    {"reverse", false}, {"session", true}, {"display", true}, {"geometry", true}, {"style", true}, {"stylesheet", true},
    {"widgetcount", false}};

bool HasDisplay()
{
    // A variable counts only when it is set and non-empty.
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    // QT_QPA_PLATFORM counts as well, since it can name a platform such as offscreen that needs no
    // display.
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

int Usage(QString text)
{
    // Drops one trailing period from the parser's message so that the hint follows it directly.
    if (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    std::fprintf(stderr, "tkr740-gui: %s (try --help)\n", qUtf8Printable(text));
    // Exit status 2 means bad usage.
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Help and version need no display, so the command line is read before
    // Qt opens one.
    QCommandLineParser parser;
    // In this mode "-platform xcb" is read as the long option platform with its value, not as a
    // bundle of single letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")});
    parser.addOptions({help, version});
    for (const QtOption& o : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(o.name));
        if (o.takesValue)
            option.setValueName(QStringLiteral("value"));
        parser.addOption(option);
    }
    QStringList args;
    // The arguments are converted from the local 8-bit encoding only for the parser. argv itself
    // is passed to QApplication unchanged.
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (!parser.parse(args))
        return Usage(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return Usage(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    if (parser.isSet(help) || parser.isSet(version)) {
        // Help wins when both options are given. The status is 1 when writing or flushing standard
        // output fails.
        const bool ok = parser.isSet(help) ? std::fputs(kHelp, stdout) >= 0
                                           : std::printf("tkr740-gui %s\n", TKR740_VERSION_TEXT) >= 0;
        return ok && std::fflush(stdout) == 0 ? 0 : 1;
    }

    // Qt would abort with a backtrace; one plain line serves better.
    if (!HasDisplay() && !parser.isSet(QStringLiteral("platform"))) {
        std::fputs("tkr740-gui: no display available; run it under a desktop session or with xvfb-run\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tkr740-gui"));
    QApplication::setApplicationVersion(QStringLiteral(TKR740_VERSION_TEXT));
    QApplication::setDesktopFileName(QStringLiteral("tkr740-gui"));

    // The parameterless constructor runs the window on the default platform. Its icon is then
    // reused for the whole application.
    tkr740::frmMain frm;
    QApplication::setWindowIcon(frm.windowIcon());
    frm.show();
    return app.exec();
}
