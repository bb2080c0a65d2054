// SPDX-License-Identifier: MIT
// tkr740-render: draws the test window, off screen, after a scan that finds a
// simulated reader and a card read, and saves the picture as PNG.
#include <QApplication>
#include <QPixmap>

#include <cstdio>
#include <cstring>

#include "frmMain.h"
#include "platform/sim/SimPlatform.h"
#include "tools/emulator/SimReader.h"

int main(int argc, char** argv)
{
    if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: tkr740-render OUTPUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    tkr740::sim::SimPlatform sim;
    tkr740::emulator::SimReader reader(sim, sim.AddPort(3));
    tkr740::frmMain frm(sim);
    // Fixed stamps, so the picture is the same on every run.
    frm.SetLogClock([&sim] { return QTime(10, 7, 40).addMSecs(static_cast<int>(sim.Now())); });
    frm.show();

    frm.cmdTKR740[0]->click();
    sim.RunFor(1200);
    reader.Present("1A2B3C4D");
    sim.RunFor(800);
    frm.cmdTKR740[1]->click();
    sim.RunFor(300);
    reader.RemoveCard();
    sim.RunFor(300);
    QApplication::processEvents();

    const QPixmap pix = frm.grab();
    if (pix.isNull() || !pix.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "tkr740-render: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
