// SPDX-License-Identifier: MIT
// The window on the Linux platform against the emulator program, over a
// pseudo-terminal linked into a private port directory (no system ports).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

#include "app/frmMain.h"
#include "platform/qt/LinuxQtPlatform.h"
#include "tests/support/EventLoop.h"
#include "tests/support/ucTKR740Probe.h"

namespace {

using tkr740::testsupport::SpinUntil;

// Counts the CR LF separated lines that contain the text anywhere. A line containing it twice
// still counts once.
int CountLinesWith(const QString& log, const QString& what)
{
    int n = 0;
    for (const QString& line : log.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        n += line.contains(what) ? 1 : 0;
    return n;
}

TEST(WindowEndToEnd, ScanAndReadCardAgainstTheEmulator)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString portsDir = dir.filePath(QStringLiteral("ports"));

    QProcess reader;
    reader.setProgram(QStringLiteral(TKR740_SIM_PROGRAM));
    // The emulator links its device as COM3 inside the private directory. The test then expects
    // its second output line to end with that name.
    reader.setArguments({QStringLiteral("--link"), QStringLiteral("COM3"), QStringLiteral("--ports-dir"), portsDir,
        QStringLiteral("--seed"), QStringLiteral("7")});
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start();
    ASSERT_TRUE(reader.waitForStarted(10000));
    // First the line's device, then the link.
    QStringList out;
    QDeadlineTimer started(10000);
    // Reads output lines until two arrive, 10 s pass, or the emulator exits. waitForReadyRead is
    // needed because QProcess fills its buffer only while it waits or handles events.
    while (out.size() < 2 && !started.hasExpired() && reader.state() == QProcess::Running) {
        if (!reader.canReadLine())
            reader.waitForReadyRead(100);
        while (reader.canReadLine())
            out << QString::fromLocal8Bit(reader.readLine()).trimmed();
    }
    // The lines are joined with | so that a failure shows what did arrive.
    ASSERT_EQ(out.size(), 2) << out.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(out[1].endsWith(QStringLiteral("COM3"))) << out[1].toStdString();

    {
        tkr740::LinuxQtPlatform::Config cfg;
        cfg.portsDir = portsDir.toStdString();
        // Only the temporary directory is watched, so the test neither lists nor opens the
        // machine's own ports.
        cfg.systemPorts = false;
        tkr740::LinuxQtPlatform platform(cfg);
        {
            tkr740::frmMain frm(platform);
            frm.show();

            // The log is read as soon as click returns, so the whole scan, including its replies
            // from the emulator, must finish inside the click.
            frm.cmdTKR740[0]->click();
            const QString afterScan = frm.txtView->Text();
            EXPECT_EQ(CountLinesWith(afterScan, QStringLiteral(" - AutoScan OK")), 1) << afterScan.toStdString();
            EXPECT_EQ(frm.txtInfo[0]->text().toStdString(), "TKR740-02");
            EXPECT_EQ(frm.txtInfo[1]->text().toStdString(), "V1.0R12 2026-12");
            for (auto* b : frm.cmdTKR740)
                EXPECT_TRUE(b->isEnabled());

            // A card put on the reader is reported on its own, then read by button.
            reader.write("present 1A2B3C4D\n");
            // The card comes unasked, so the test runs the event loop for up to 10 s until its
            // line appears. The Read Card click then adds a second line.
            ASSERT_TRUE(SpinUntil(
                [&] { return CountLinesWith(frm.txtView->Text(), QStringLiteral(" - *1A2B3C4D")) == 1; }, 10000))
                << frm.txtView->Text().toStdString();
            frm.cmdTKR740[1]->click();
            EXPECT_EQ(CountLinesWith(frm.txtView->Text(), QStringLiteral(" - *1A2B3C4D")), 2)
                << frm.txtView->Text().toStdString();

            frm.cmdTKR740[4]->click();
            EXPECT_FALSE(frm.ucTKR740.PortOpen());
            EXPECT_TRUE(frm.close());
        }
        // Called after the window is destroyed and while the platform is still alive.
        platform.StopDeviceWatch();
    }

    // Asks the emulator to quit, then terminates it and finally kills it if it hangs. The check
    // below expects its COM3 link to have been removed from the directory.
    reader.write("quit\n");
    if (!reader.waitForFinished(5000)) {
        reader.terminate();
        if (!reader.waitForFinished(5000))
            reader.kill();
    }
    EXPECT_FALSE(QFileInfo::exists(portsDir + QStringLiteral("/COM3")));
}

// The window closed while the control takes up a reader that was just
// linked: the program's event loop ends at once and the reader is asked
// nothing.
TEST(WindowEndToEnd, ClosingDuringATakeUpEndsAtOnceAndSendsNothing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString portsDir = dir.filePath(QStringLiteral("ports"));

    QProcess reader; // not linked: the test links it once the window runs
    reader.setProgram(QStringLiteral(TKR740_SIM_PROGRAM));
    reader.setArguments({QStringLiteral("-v")});
    reader.start();
    ASSERT_TRUE(reader.waitForStarted(10000));
    QDeadlineTimer started(10000);
    while (!reader.canReadLine() && !started.hasExpired() && reader.state() == QProcess::Running)
        reader.waitForReadyRead(100);
    // The first line the emulator prints is taken as its device path, which must be absolute.
    const QString device = QString::fromLocal8Bit(reader.readLine()).trimmed();
    ASSERT_TRUE(device.startsWith(QLatin1Char('/'))) << device.toStdString();

    qint64 closedAt = -1, endedAt = -1;
    bool bInTakeUp = false;
    {
        tkr740::LinuxQtPlatform::Config cfg;
        cfg.portsDir = portsDir.toStdString();
        cfg.systemPorts = false;
        tkr740::LinuxQtPlatform platform(cfg);
        tkr740::frmMain frm(platform);
        frm.show();
        // Linking the device into the watched directory after the window is shown makes it appear
        // to the platform as an arrival.
        ASSERT_TRUE(QFile::link(device, portsDir + QStringLiteral("/COM3")));

        QElapsedTimer clock;
        clock.start();
        // 1.5 s into the take-up's 4 s of quiet.
        QTimer::singleShot(1500, [&] {
            bInTakeUp = tkr740::ucTKR740Probe(frm.ucTKR740).InPoll();
            closedAt = clock.elapsed();
            frm.close();
        });
        QTimer::singleShot(20000, [] { QApplication::exit(1); }); // a bound, not the expected way out
        // exec returns 0 only when the loop ended through the window's close, not through the 20 s
        // bound, which returns 1.
        EXPECT_EQ(QApplication::exec(), 0);
        endedAt = clock.elapsed();
        EXPECT_FALSE(frm.isVisible());
        EXPECT_FALSE(frm.ucTKR740.PortOpen());
        platform.StopDeviceWatch();
    }
    ASSERT_GE(closedAt, 0);
    EXPECT_TRUE(bInTakeUp);
    std::printf(
        "window closed during a take-up: event loop ended after %lld ms\n", static_cast<long long>(endedAt - closedAt));
    EXPECT_LE(endedAt - closedAt, 2000); // the goal is 500 ms; the rest is load

    reader.write("quit\n");
    if (!reader.waitForFinished(5000))
        reader.kill();
    const QString log = QString::fromLocal8Bit(reader.readAllStandardError());
    // The emulator, started with -v, writes what it receives to standard error. No such line means
    // nothing reached the reader.
    EXPECT_FALSE(log.contains(QStringLiteral("tkr740-sim: received"))) << log.toStdString();
}

} // namespace
