// SPDX-License-Identifier: MIT
// The test window hosted on the simulated platform, in virtual time.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/frmMain.h"
#include "platform/CommError.h"
#include "platform/sim/SimPlatform.h"

using tkr740::frmMain;
using tkr740::sim::SimPlatform;
using tkr740::sim::SimSerialDevice;

namespace {

// The escape byte. The scripted reader can send it before a card number, and the tests send it
// alone.
constexpr char ESC = 0x1B;

// A reader on a simulated port that answers the one-byte commands.
struct ScriptedReader {
    // Replaces the device's OnWrite so each byte the window writes passes through OnByte, one at a
    // time.
    explicit ScriptedReader(SimSerialDevice& d)
        : dev(d)
    {
        dev.OnWrite = [this](const uint8_t* p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i)
                OnByte(static_cast<char>(p[i]));
        };
    }
    // onByte sees every byte, even when silent. Only 'N', 'V' and 'R' get replies. Other commands,
    // such as the alarm and the beep, are recorded by the device and answered with nothing.
    void OnByte(char c)
    {
        if (onByte)
            onByte(c);
        if (silent)
            return;
        switch (c) {
        case 'N':
            Reply(name);
            break;
        case 'V':
            Reply(version);
            break;
        case 'R':
            // An empty card means 'R' gets no reply at all. escapeOnRequest puts one ESC before
            // the number.
            if (!card.empty())
                dev.Send(std::string(escapeOnRequest ? 1 : 0, ESC) + card + "\r\n");
            break;
        default:
            break;
        }
    }
    // A reply's LF comes in a read of its own when lateLF is set, as some
    // USB adapters deliver it.
    void Reply(const std::string& text)
    {
        dev.Send(text + (lateLF ? "\r" : "\r\n"));
        if (lateLF)
            dev.Send("\n", static_cast<uint32_t>(dev.WriteTimes().back() + 60));
    }
    // Counts the bytes equal to c among those the device reports as written, so ClearWritten
    // resets the count.
    int Count(char c) const
    {
        int n = 0;
        for (uint8_t b : dev.Written())
            n += b == static_cast<uint8_t>(c);
        return n;
    }

    SimSerialDevice& dev;
    std::string name = "TKR740-02";
    std::string version = "V1.0R12 2026-12";
    std::string card = "0123456789";
    bool silent = false;
    bool escapeOnRequest = false;
    bool lateLF = false;
    // Called before the silent check, so tests can react to bytes even from a reader that never
    // answers.
    std::function<void(char)> onByte; // sees every byte written to the reader
};

// Each test owns one SimPlatform in virtual time. Readers must be added before Create when the
// window should find them at start. A test that needs a fresh platform per case builds a local
// one.
class WindowTest : public ::testing::Test {
protected:
    void Create()
    {
        w = std::make_unique<frmMain>(sim);
        // Stamps follow virtual time from 10:07:00.
        w->SetLogClock([this] { return QTime(10, 7, 0).addMSecs(static_cast<int>(sim.Now())); });
        w->show();
    }
    ScriptedReader& AddReader(int16_t nPort)
    {
        readers.push_back(std::make_unique<ScriptedReader>(sim.AddPort(nPort)));
        return *readers.back();
    }
    // The log's lines without their time stamps; each must carry one.
    std::vector<std::string> Lines() const
    {
        // Every line must begin with the 8 characters "mm", the separator, "ss - ", which mid(8)
        // strips. Example: "07:00 - AutoScan OK" becomes "AutoScan OK". The whole log must also
        // end with CR LF.
        static const QRegularExpression stamp(
            QStringLiteral("^\\d\\d") + QRegularExpression::escape(w->TimeSeparator()) + QStringLiteral("\\d\\d - "));
        std::vector<std::string> out;
        QString text = w->txtView->Text();
        EXPECT_TRUE(text.isEmpty() || text.endsWith(QLatin1String("\r\n"))) << text.toStdString();
        for (const QString& line : text.split(QLatin1String("\r\n"), Qt::SkipEmptyParts)) {
            EXPECT_TRUE(stamp.match(line).hasMatch()) << line.toStdString();
            out.push_back(line.mid(8).toStdString());
        }
        return out;
    }
    std::vector<bool> Enabled() const
    {
        std::vector<bool> v;
        for (auto* b : w->cmdTKR740)
            v.push_back(b->isEnabled());
        return v;
    }
    std::vector<std::string> Fields() const
    {
        return {w->txtInfo[0]->text().toStdString(), w->txtInfo[1]->text().toStdString()};
    }
    // Scan for the reader on COM3 and clear the log.
    void Connect()
    {
        // A scan of the fixture's reader, after which all five buttons must be enabled. Otherwise
        // the calling test stops here.
        w->cmdTKR740[0]->click();
        ASSERT_EQ(Enabled(), std::vector<bool>(5, true));
        w->txtView->SetText(QString());
    }

    SimPlatform sim;
    std::vector<std::unique_ptr<ScriptedReader>> readers;
    std::unique_ptr<frmMain> w;

    // The buttons are in the order AutoScan, Read Card, Alarm, Beep, Close. Not connected leaves
    // only AutoScan, and during a scan none is enabled.
    static inline const std::vector<bool> kNotConnected{true, false, false, false, false};
    static inline const std::vector<bool> kConnected{true, true, true, true, true};
    static inline const std::vector<bool> kScanning{false, false, false, false, false};
    static inline const std::vector<std::string> kNoFields{"", ""};
};

TEST_F(WindowTest, StartsNotConnectedWithVersionCaptionAndNoTraffic)
{
    auto& r = AddReader(3);
    Create();
    // Five virtual seconds pass with no writes and the port closed: the window does not touch the
    // reader on its own.
    sim.RunFor(5000);

    EXPECT_EQ(w->windowTitle().toStdString(), "TKR740-02 Test - V1.0R12");
    EXPECT_EQ(Enabled(), kNotConnected);
    EXPECT_EQ(Fields(), kNoFields);
    EXPECT_TRUE(w->txtView->Text().isEmpty());
    EXPECT_TRUE(w->txtView->isReadOnly());
    EXPECT_TRUE(w->txtInfo[0]->isReadOnly());
    EXPECT_EQ(w->labInfo[0]->text().toStdString(), "Information");
    EXPECT_EQ(w->labInfo[1]->text().toStdString(), "Version");
    const char* captions[] = {"AutoScan", "Read Card", "Alarm", "Beep", "Close"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(w->cmdTKR740[i]->text().toStdString(), captions[i]);
    EXPECT_TRUE(r.dev.Written().empty());
    EXPECT_FALSE(r.dev.IsOpen());
}

TEST_F(WindowTest, LayoutFollowsTwipsAtTheScreenResolution)
{
    Create();
    // A twip is 1/1440 inch, so pixels are twips times dpi/1440, with a pixel allowed either way.
    // Example at 96 dpi: 7770 x 2520 twips is 518 x 168 pixels.
    const double sx = w->logicalDpiX() / 1440.0, sy = w->logicalDpiY() / 1440.0;
    auto near = [](int px, double twips, double s) { return std::abs(px - twips * s) <= 1.0; };
    EXPECT_TRUE(near(w->width(), 7770, sx) && near(w->height(), 2520, sy)) << w->width() << "x" << w->height();
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(w->minimumSize(), w->maximumSize());
    const QRect b4 = w->cmdTKR740[4]->geometry();
    EXPECT_TRUE(
        near(b4.x(), 6420, sx) && near(b4.y(), 1980, sy) && near(b4.width(), 1335, sx) && near(b4.height(), 495, sy));
    const QRect view = w->txtView->geometry();
    EXPECT_TRUE(near(view.x(), 2565, sx) && near(view.y(), 810, sy) && near(view.width(), 3825, sx)
        && near(view.height(), 1665, sy));
    if (w->logicalDpiX() == 96) {
        EXPECT_EQ(w->Image1->size(), QSize(165, 154));
    }
    EXPECT_EQ(w->txtView->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // Fontconfig leaves the spacing tag off some monospace faces, so QFontInfo::fixedPitch() can say
    // false for a face whose glyphs are all one width; the advances are what the reader of the log sees.
    const QFontMetrics metrics(w->txtView->font());
    for (QChar c : QStringLiteral("W0:-"))
        EXPECT_EQ(metrics.horizontalAdvance(c), metrics.horizontalAdvance(QLatin1Char('i'))) << c.toLatin1();
    EXPECT_FALSE(w->windowIcon().isNull());
    EXPECT_FALSE(w->Image1->pixmap().isNull());
}

TEST_F(WindowTest, SuccessfulScanShowsNameAndVersionBeepsAndEnablesAll)
{
    auto& r = AddReader(3);
    Create();
    std::vector<bool> during;
    std::vector<std::string> fieldsDuring;
    w->txtInfo[0]->setText(QStringLiteral("stale"));
    // Runs at virtual time 160 ms, inside the click's scan, and captures the buttons and fields
    // while it is in progress. "stale" must already be cleared by then.
    sim.Post(160, [&] {
        during = Enabled();
        fieldsDuring = Fields();
    });
    const uint64_t slept0 = sim.SleptMs();
    w->cmdTKR740[0]->click();

    EXPECT_EQ(during, kScanning);
    EXPECT_EQ(fieldsDuring, kNoFields);
    EXPECT_EQ(Lines(), std::vector<std::string>{"AutoScan OK"});
    EXPECT_EQ(Fields(), (std::vector<std::string>{"TKR740-02", "V1.0R12 2026-12"}));
    EXPECT_EQ(Enabled(), kConnected);
    // The scan's name is reused: "N" once, then "V", then the beep.
    EXPECT_EQ(r.dev.WrittenText(), "NVB");
    EXPECT_TRUE(r.dev.IsOpen());
    // The window's three pauses come on top of the scan's own.
    EXPECT_GE(sim.SleptMs() - slept0, 150u + 3 * 150u);
}

TEST_F(WindowTest, FailedScanLogsTheScanErrorsThenNG)
{
    auto& silent = AddReader(3);
    silent.silent = true;
    // Port 4 refuses to open with EBUSY, which is logged as "already open!". The silent reader on
    // port 3 gives "not found device!".
    sim.AddPort(4).RefuseOpen(EBUSY);
    Create();
    w->txtInfo[0]->setText(QStringLiteral("stale"));
    w->txtInfo[1]->setText(QStringLiteral("stale"));
    w->cmdTKR740[0]->click();

    EXPECT_EQ(Lines(), (std::vector<std::string>{"COM3 not found device!", "COM4 already open!", "AutoScan NG"}));
    EXPECT_EQ(Enabled(), kNotConnected);
    EXPECT_EQ(Fields(), kNoFields);
    // A failed scan sends no beep to the reader it queried.
    EXPECT_EQ(silent.Count('B'), 0);
}

TEST_F(WindowTest, CloseIsRefusedDuringAScanAndAllowedAfterIt)
{
    // Each case has its own platform and window. A close posted 300 ms into the scan must be
    // refused, whether or not the reader answers. A close after the click returns must succeed.
    for (bool bFound : {true, false}) {
        SCOPED_TRACE(bFound ? "found" : "not found");
        SimPlatform local;
        // The reader is kept in the fixture's list, but only its settings are used, and only
        // within this iteration.
        auto& r = *readers.emplace_back(std::make_unique<ScriptedReader>(local.AddPort(3)));
        r.silent = !bFound;
        frmMain frm(local);
        frm.show();
        bool bClosed = true;
        local.Post(static_cast<uint32_t>(local.Now() + 300), [&] { bClosed = frm.close(); });
        frm.cmdTKR740[0]->click();
        EXPECT_FALSE(bClosed);
        EXPECT_TRUE(frm.isVisible());
        EXPECT_TRUE(frm.close());
        EXPECT_FALSE(frm.isVisible());
    }
}

TEST_F(WindowTest, ReadCardLogsOnlyANumberWithoutEscape)
{
    struct Case {
        const char* name;
        std::string card;
        bool escape;
        bool logged;
    };
    const Case cases[] = {
        {"number", "0123456789", false, true},
        {"no answer", "", false, false},
        {"escape during the request", "0123456789", true, false},
    };
    auto& r = AddReader(3);
    Create();
    Connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w->txtView->SetText(QString());
        r.card = c.card;
        r.escapeOnRequest = c.escape;
        w->cmdTKR740[1]->click();
        // Lets late bytes arrive before the log is checked. The escape case only requires that no
        // number is logged, whatever else appears.
        sim.RunFor(100);
        const auto lines = Lines();
        const bool hasCard = std::find(lines.begin(), lines.end(), "0123456789") != lines.end();
        EXPECT_EQ(hasCard, c.logged);
        if (c.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{"0123456789"});
        }
        EXPECT_EQ(Enabled(), kConnected);
        EXPECT_EQ(Fields(), (std::vector<std::string>{"TKR740-02", "V1.0R12 2026-12"}));
    }
}

TEST_F(WindowTest, AlarmAndBeepSendTheirByteAndLogNothing)
{
    auto& r = AddReader(3);
    Create();
    Connect();
    // Drops the connect's traffic so only the two clicks' bytes are compared, in click order.
    r.dev.ClearWritten();
    w->cmdTKR740[2]->click();
    w->cmdTKR740[3]->click();
    EXPECT_EQ(r.dev.WrittenText(), "AB");
    EXPECT_TRUE(Lines().empty());
    EXPECT_EQ(Enabled(), kConnected);
}

TEST_F(WindowTest, CloseButtonClosesThePortAndKeepsAutoScan)
{
    auto& r = AddReader(3);
    Create();
    Connect();
    w->cmdTKR740[4]->click();
    EXPECT_FALSE(r.dev.IsOpen());
    EXPECT_EQ(Fields(), kNoFields);
    EXPECT_EQ(Enabled(), kNotConnected);
    EXPECT_TRUE(Lines().empty());
    // A disabled button does nothing.
    r.dev.ClearWritten();
    w->cmdTKR740[1]->click();
    EXPECT_TRUE(r.dev.Written().empty());
    EXPECT_TRUE(w->close());
}

// Only "Insert" or "Remove" in exact case for the control's own port changes the window. Example:
// "COM3 Insert" on a port already taken up fills the fields, enables all buttons and beeps once.
// "insert" or a COM7 event only logs its line.
TEST_F(WindowTest, OnPortRefreshesOnlyForExactInsertAndRemove)
{
    struct Case {
        std::string port, status;
        bool startConnected;
        std::vector<bool> enabled;
        std::vector<std::string> fields;
        int beeps;
    };
    const std::vector<std::string> kInfo{"TKR740-02", "V1.0R12 2026-12"};
    const std::vector<bool> kPortButtons{true, true, true, true, true};
    const Case cases[] = {
        {"COM3", "Insert", false, kPortButtons, kInfo, 1},
        {"COM3", "insert", false, kNotConnected, kNoFields, 0},
        {"COM7", "Insert without open (Current use COM3)", false, kNotConnected, kNoFields, 0},
        {"COM7", "Remove without close (Current use COM3)", true, kConnected, kInfo, 0},
        {"COM3", "Remove", true, kNotConnected, kNoFields, 0},
        {"COM3", "Remove", false, kNotConnected, kNoFields, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status + (c.startConnected ? " (connected)" : ""));
        SimPlatform local;
        auto& r = *readers.emplace_back(std::make_unique<ScriptedReader>(local.AddPort(3)));
        frmMain frm(local);
        if (c.startConnected) {
            frm.cmdTKR740[0]->click();
        } else {
            // The control has taken up the port itself, as after an arrival.
            frm.ucTKR740.CommPort(3);
            frm.ucTKR740.PortOpen(true);
        }
        frm.txtView->SetText(QString());
        r.dev.ClearWritten();
        frm.ucTKR740.OnPort(c.port, c.status);

        const QString log = frm.txtView->Text();
        // The log must hold exactly one line, the event itself, for example "COM3 Remove" followed
        // by CR LF after the stamp.
        EXPECT_EQ(log.mid(8).toStdString(), c.port + " " + c.status + "\r\n");
        std::vector<bool> enabled;
        for (auto* b : frm.cmdTKR740)
            enabled.push_back(b->isEnabled());
        EXPECT_EQ(enabled, c.enabled);
        EXPECT_EQ(
            (std::vector<std::string>{frm.txtInfo[0]->text().toStdString(), frm.txtInfo[1]->text().toStdString()}),
            c.fields);
        EXPECT_EQ(r.Count('B'), c.beeps);
    }
}

TEST_F(WindowTest, ReaderPluggedInIsTakenUpWithoutAScan)
{
    Create();
    auto& r = AddReader(7);
    sim.Arrive("COM7");
    // The control takes up the arrival, the window queries the reader and beeps, all within a 15 s
    // bound in virtual time.
    ASSERT_TRUE(sim.RunUntil([&] { return !Lines().empty() && r.Count('B') > 0; }, 15000));
    EXPECT_EQ(Lines().front(), "COM7 Insert");
    EXPECT_EQ(Fields(), (std::vector<std::string>{"TKR740-02", "V1.0R12 2026-12"}));
    EXPECT_EQ(Enabled(), kConnected);
}

// A window closed while the control takes up an arrived reader: the wait
// ends at once and nothing more goes to the reader, whether the close comes
// in the take-up's quiet wait or in the window's own queries after it.
TEST_F(WindowTest, ClosingDuringATakeUpSendsNothingMore)
{
    const struct {
        const char* trace;
        // Either the close comes 1 s into the quiet wait, or it comes after the reader has
        // received its second 'N'. The written text records how far the traffic went before the
        // close.
        int closeAtQuery; // close when the reader has got this many "N" (0: 1 s into the quiet wait)
        const char* written;
    } cases[] = {
        {"in the quiet wait", 0, ""},
        {"in the window's name query", 2, "NN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        SimPlatform local;
        ScriptedReader r(local.AddPort(7));
        frmMain frm(local);
        frm.show();
        uint64_t tClose = 0;
        auto close = [&] {
            EXPECT_TRUE(frm.close());
            tClose = local.Now();
        };
        // The close is posted 1 ms later, so it runs from the event loop and not from inside the
        // write.
        r.onByte = [&](char b) {
            if (b == 'N' && r.Count('N') == c.closeAtQuery)
                local.PostAfter(1, close);
        };
        local.Arrive("COM7");
        if (c.closeAtQuery == 0)
            local.PostAfter(1000, close);
        ASSERT_TRUE(local.RunUntil([&] { return tClose != 0; }, 15000));
        // The loop that called the handler is back: the wait has ended.
        EXPECT_LE(local.Now() - tClose, 5u);
        // Six more virtual seconds give any leftover work time to write. The reader's traffic must
        // still be exactly what it was at the close.
        local.RunFor(6000);
        EXPECT_EQ(r.dev.WrittenText(), c.written);
        EXPECT_FALSE(r.dev.IsOpen());
        EXPECT_FALSE(frm.isVisible());
    }
}

// The LF of the version reply comes late, after the query has taken its
// line; the card line the reader sends next, without STX, is still logged
// as its number.
TEST_F(WindowTest, CardAfterAReplyWithALateLfIsLoggedAsItsNumber)
{
    auto& r = AddReader(3);
    r.lateLF = true;
    Create();
    Connect();
    r.dev.Send("000404040404040404\r\n");
    // Gives the late LF and this line time to be read before the log is checked.
    sim.RunFor(500);
    EXPECT_EQ(Lines(), std::vector<std::string>{"*11111111"});
}

TEST_F(WindowTest, ControlEventsAreLogged)
{
    auto& r = AddReader(3);
    Create();
    Connect();
    // One buffer carries a card line, a BEL byte and an ESC. They must give three log lines in
    // that order.
    r.dev.Send(std::string("0011223344\r\n") + '\x07' + ESC);
    sim.RunFor(500);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"0011223344", "Hot-Key Press", "Card Remove"}));
}

// A write to a device that went away throws out of the control; the window
// logs it and goes on.
TEST_F(WindowTest, ErrorsEscapingTheControlAreLoggedNotFatal)
{
    auto& r = AddReader(3);
    Create();
    Connect();
    // After Disappear, both clicks' writes throw. Each click leaves one line containing
    // DeviceRemoved's description.
    r.dev.Disappear();
    w->cmdTKR740[1]->click();
    w->cmdTKR740[2]->click();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string removed = tkr740::CommErrorDescription(tkr740::CommErrc::DeviceRemoved);
    for (const auto& l : lines)
        EXPECT_NE(l.find(removed), std::string::npos) << l;

    // Where nothing could catch it, the platform hands it to the window.
    w->txtView->SetText(QString());
    // Thrown from a posted callback, outside any control code. The platform's hook brings it to
    // the window, whose line starts with the description.
    sim.PostAfter(1, [] { throw tkr740::CommError(tkr740::CommErrc::WriteFailed); });
    sim.RunFor(5);
    lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(tkr740::CommErrorDescription(tkr740::CommErrc::WriteFailed), 0), 0u);

    // Gone with the window: the hook no longer reaches it.
    w.reset();
    // The throw must not reach the destroyed window. The test passes when RunFor simply returns.
    sim.PostAfter(1, [] { throw tkr740::CommError(tkr740::CommErrc::WriteFailed); });
    sim.RunFor(5);
}

TEST_F(WindowTest, ScanThatThrowsEndsAsNG)
{
    auto& r = AddReader(3);
    // Every write throws, so the scan fails at its first byte. It must still end with "AutoScan
    // NG" and a window that can be closed.
    r.dev.OnWrite = [](const uint8_t*, std::size_t) { throw tkr740::CommError(tkr740::CommErrc::WriteFailed); };
    Create();
    w->cmdTKR740[0]->click();
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "AutoScan NG");
    EXPECT_EQ(Enabled(), kNotConnected);
    EXPECT_TRUE(w->close());
}

TEST_F(WindowTest, LogLineFormatAndTrimming)
{
    Create();
    w->SetLogClock([] { return QTime(10, 7, 42); });
    const QString sep(w->TimeSeparator());
    const QString line = QStringLiteral("07") + sep + QStringLiteral("42 - AutoScan OK\r\n");

    // Builds n copies of 'a', with CR at each 1-based position p and LF at p + 1.
    auto filled = [](qsizetype n, std::vector<qsizetype> crlfAt1Based = {}) {
        QString s(n, QLatin1Char('a'));
        for (qsizetype p : crlfAt1Based) {
            s[p - 1] = QLatin1Char('\r');
            s[p] = QLatin1Char('\n');
        }
        return s;
    };
    struct Case {
        const char* name;
        QString before;
        QString kept;
    };
    const QString at2100 = filled(5000, {100, 2100, 3000});
    const QString straddle = filled(5000, {2047, 2500});
    // A log up to 4096 characters is kept whole. A longer one keeps everything from the first CR
    // LF whose CR is at 1-based position 2048 or later, or from position 2048 when there is none.
    // Example: 5000 characters without CR LF keep 5000 - 2047 = 2953.
    const Case cases[] = {
        {"empty", QString(), QString()},
        {"4096: not trimmed", filled(4096), filled(4096)},
        {"4097: from 2048", filled(4097), filled(4097).mid(2047)},
        {"5000 without CR LF: 2953 kept", filled(5000), filled(2953)},
        {"CR LF at 2100: kept from it", at2100, at2100.mid(2099)},
        {"CR LF starting at 2047 is before 2048", straddle, straddle.mid(2499)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        w->txtView->SetText(c.before);
        w->ShowMsg(QStringLiteral("AutoScan OK"));
        EXPECT_EQ(w->txtView->Text(), c.kept + line);
    }
    // The last case keeps its text from a CR LF, so the log now starts with one.
    EXPECT_TRUE(w->txtView->Text().startsWith(QLatin1String("\r\n")));

    // Minutes and seconds with leading zeros; the hour is not written.
    w->SetLogClock([] { return QTime(23, 0, 5); });
    w->txtView->SetText(QString());
    w->ShowMsg(std::string("x\xE9"));
    // Hour 23 is not written; 23:00:05 is stamped as "00", the separator, "05". The byte E9
    // becomes U+00E9.
    EXPECT_EQ(w->txtView->Text(), QStringLiteral("00") + sep + QStringLiteral("05 - x\u00E9\r\n"));
    // The view shows the same text, with plain line breaks.
    EXPECT_EQ(w->txtView->toPlainText(), QStringLiteral("00") + sep + QStringLiteral("05 - x\u00E9\n"));

    // Any byte from the line is kept as one character, NUL and CR included.
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    w->txtView->SetText(QString());
    w->ShowMsg(all);
    const QString text = w->txtView->Text();
    // 8 stamp characters, the 256 bytes, each kept as one character, and the closing CR LF.
    ASSERT_EQ(text.size(), 8 + 256 + 2);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(text[8 + b].unicode(), b);
}

TEST_F(WindowTest, DoubleClickEmptiesTheLog)
{
    Create();
    w->SetLogClock([] { return QTime(10, 7, 42); });
    w->ShowMsg(QStringLiteral("one"));
    w->ShowMsg(QStringLiteral("two"));
    // A double click in the view empties the log, and the next message starts a fresh one with no
    // leading line break.
    QTest::mouseDClick(w->txtView->viewport(), Qt::LeftButton);
    EXPECT_TRUE(w->txtView->Text().isEmpty());
    w->ShowMsg(QStringLiteral("three"));
    EXPECT_EQ(w->txtView->Text(), QStringLiteral("07") + w->TimeSeparator() + QStringLiteral("42 - three\r\n"));
}

TEST(TimeSeparator, FoundBetweenHoursAndMinutes)
{
    // The separator is the text between the hour and minute fields, a quoted literal included.
    // Formats with nothing between them, with no hour field, or empty fall back to ':'. Example:
    // "HH.mm.ss" gives '.', "HHmm" gives ':'.
    const std::pair<const char*, char> cases[] = {
        {"HH:mm", ':'},
        {"h:mm AP", ':'},
        {"HH.mm.ss", '.'},
        {"HH'h'mm", 'h'},
        {"mm:ss", ':'},
        {"", ':'},
        {"HHmm", ':'},
        {"'at' H.mm", '.'},
    };
    for (const auto& [fmt, sep] : cases)
        EXPECT_EQ(frmMain::TimeSeparatorOf(QString::fromLatin1(fmt)), QLatin1Char(sep)) << fmt;
}

} // namespace
