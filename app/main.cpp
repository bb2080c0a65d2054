// tkr740-gui: the reader's test window on the Linux platform.
#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "frmMain.h"

namespace {

bool HasDisplay()
{
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

} // namespace

int main(int argc, char** argv)
{
    // Qt would abort with a backtrace; one plain line serves better.
    if (!HasDisplay()) {
        std::fputs("tkr740-gui: no display available; run it under a desktop session or with xvfb-run\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tkr740-gui"));
    QApplication::setApplicationVersion(QStringLiteral(TKR740_VERSION_TEXT));
    QApplication::setDesktopFileName(QStringLiteral("tkr740-gui"));

    tkr740::frmMain frm;
    QApplication::setWindowIcon(frm.windowIcon());
    frm.show();
    return app.exec();
}
