// SPDX-License-Identifier: MIT
#include "frmMain.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QIcon>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTextCursor>

#include <exception>

#ifndef TKR740_VERSION_MAJOR
#error "TKR740_VERSION_MAJOR/MINOR/PATCH come from the project version"
#endif

namespace tkr740 {

namespace {

// ShowMsg trims the log once its kept text is longer than this many characters; each CR LF counts
// as two.
constexpr qsizetype kLogTrimAbove = 4096; // characters
// The kept part starts at the first CR LF found at or after this 1-based position, which is index
// 2047. When there is none, it starts at that index.
constexpr qsizetype kLogTrimFrom = 2048; // 1-based position

// Draws the SVG into a pixmap of size times dpr device pixels, tagged with dpr so that it lays out
// at size. A file that does not load still yields a transparent pixmap of that size.
QPixmap RenderSvg(const QString& szPath, QSize size, qreal dpr)
{
    QPixmap pix(size * dpr);
    pix.setDevicePixelRatio(dpr);
    pix.fill(Qt::transparent);
    QSvgRenderer svg(szPath);
    if (svg.isValid()) {
        QPainter p(&pix);
        svg.render(&p, QRectF(QPointF(0, 0), QSizeF(size)));
    }
    return pix;
}

// Only the view's copy changes. Each CR LF becomes LF, so a logged line shows one line break and
// not two, while Text() keeps the CR LF pairs that ShowMsg's trimming searches for.
QString ForView(QString sz)
{
    sz.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return sz;
}

} // namespace

// ---- LogBox ----

LogBox::LogBox(QWidget* parent)
    : QPlainTextEdit(parent)
{
    // With undo off, the steady stream of appends builds no undo history in the document.
    setReadOnly(true);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setUndoRedoEnabled(false);
}

// Replaces both copies at once. The kept text stays exactly as given, and only the view gets the
// converted copy, so Text() and the view never drift apart.
void LogBox::SetText(const QString& szText)
{
    m_szText = szText;
    setPlainText(ForView(szText));
}

// Inserts through a cursor of its own at the document's end. The user's caret and selection stay
// where they were; ScrollToEnd is what moves the caret.
void LogBox::Append(const QString& szText)
{
    m_szText += szText;
    QTextCursor cur(document());
    cur.movePosition(QTextCursor::End);
    cur.insertText(ForView(szText));
}

void LogBox::ScrollToEnd()
{
    QTextCursor cur = textCursor();
    cur.movePosition(QTextCursor::End);
    setTextCursor(cur);
    ensureCursorVisible();
}

// The base handler runs first so the usual word selection still happens. Then the callback runs,
// which frmMain uses to clear the log.
void LogBox::mouseDoubleClickEvent(QMouseEvent* e)
{
    QPlainTextEdit::mouseDoubleClickEvent(e);
    if (OnDblClick)
        OnDblClick();
}

// ---- frmMain ----

frmMain::frmMain(IPlatform& platform, QWidget* parent)
    : QWidget(parent)
    , ucTKR740(platform)
    , m_platform(platform)
{
    // The controls must exist before the callbacks below can log to txtView, and before Form_Load
    // reads the caption that BuildControls sets.
    BuildControls();

    // Each control event is forwarded to the matching handler. All five are cleared again in the
    // destructor.
    ucTKR740.OnError = [this](const std::string& sz) { ucTKR740_OnError(sz); };
    ucTKR740.OnCard = [this](const std::string& sz) { ucTKR740_OnCard(sz); };
    ucTKR740.OnCardRemove = [this] { ucTKR740_OnCardRemove(); };
    ucTKR740.OnKeyPress = [this] { ucTKR740_OnKeyPress(); };
    ucTKR740.OnPort
        = [this](const std::string& szPort, const std::string& szStatus) { ucTKR740_OnPort(szPort, szStatus); };
    ucTKR740.UserControl_ReadProperties(true);

    // Errors from timer ticks and notifications have no caller to reach:
    // they go to the log, and the program carries on.
    m_fnPrevUnhandled = m_platform.OnUnhandledError;
    // The handler that was there before is kept in m_fnPrevUnhandled so the destructor can put it
    // back.
    m_platform.OnUnhandledError = [this](const std::string& sz) { ShowMsg(sz); };

    // Worked once from the system locale's short time format. For example, "HH:mm" gives ':' and
    // "H.mm" gives '.'.
    m_cTimeSep = TimeSeparatorOf(QLocale::system().timeFormat(QLocale::ShortFormat));
    Form_Load();
}

frmMain::~frmMain()
{
    // The platform outlives us; nothing may call back into a dead window.
    m_platform.OnUnhandledError = std::move(m_fnPrevUnhandled);
    // The control member is destroyed only after this body runs. Its handlers are therefore
    // emptied first, so nothing it raises while shutting down reaches a half-destroyed window.
    ucTKR740.OnError = nullptr;
    ucTKR740.OnCard = nullptr;
    ucTKR740.OnCardRemove = nullptr;
    ucTKR740.OnKeyPress = nullptr;
    ucTKR740.OnPort = nullptr;
}

// Converts twips at 1440 per inch using the logical DPI, rounding to the nearest pixel. At 96 DPI
// the factor is 1/15, so 7770 by 2520 twips gives 518 by 168 pixels, and 6420 gives 428.
QRect frmMain::Twips(int left, int top, int width, int height) const
{
    const double sx = logicalDpiX() / 1440.0;
    const double sy = logicalDpiY() / 1440.0;
    auto px = [](double v) { return static_cast<int>(v + 0.5); };
    return QRect(px(left * sx), px(top * sy), px(width * sx), px(height * sy));
}

void frmMain::BuildControls()
{
    setWindowTitle(DesignCaption());
    // The flag set has no maximize button, which suits the fixed size set just below.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    const QRect client = Twips(0, 0, kClientWidthTwips, kClientHeightTwips);
    setFixedSize(client.size());

    const qreal dpr = devicePixelRatioF();
    QIcon icon;
    // The window icon gets 16 and 32 pixel images rendered at ratio 1.0. The reader picture
    // further down uses the screen's ratio instead.
    for (int n : {16, 32})
        icon.addPixmap(RenderSvg(QStringLiteral(":/tkr740/tkr740-icon.svg"), QSize(n, n), 1.0));
    setWindowIcon(icon);

    static const char* const kCaptions[5] = {"AutoScan", "Read Card", "Alarm", "Beep", "Close"};
    // Five buttons are stacked 480 twips apart, and only AutoScan (index 0) starts enabled. Each
    // lambda captures its own index as int16_t, so cmdTKR740_Click receives 0 to 4.
    for (int i = 0; i < 5; ++i) {
        auto* cmd = new QPushButton(QString::fromLatin1(kCaptions[i]), this);
        cmd->setObjectName(QStringLiteral("cmdTKR740_%1").arg(i));
        cmd->setGeometry(Twips(6420, 60 + 480 * i, 1335, 495));
        cmd->setEnabled(i == 0);
        cmd->setAutoDefault(false);
        const auto nIndex = static_cast<int16_t>(i);
        connect(cmd, &QPushButton::clicked, this, [this, nIndex] { cmdTKR740_Click(nIndex); });
        cmdTKR740[i] = cmd;
    }
    for (int i = 0; i < 2; ++i) {
        auto* txt = new QLineEdit(this);
        txt->setObjectName(QStringLiteral("txtInfo_%1").arg(i));
        txt->setGeometry(Twips(3795, 60 + 390 * i, 2595, 315));
        txt->setReadOnly(true);
        txtInfo[i] = txt;
    }
    txtView = new LogBox(this);
    txtView->setObjectName(QStringLiteral("txtView"));
    txtView->setGeometry(Twips(2565, 810, 3825, 1665));
    QFont font;
    // Courier New is used when it is installed, otherwise the system's fixed font. The size, pitch
    // and type hint are set the same way in both cases.
    if (QFontDatabase::families().contains(QStringLiteral("Courier New")))
        font = QFont(QStringLiteral("Courier New"));
    else
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(8.25);
    font.setFixedPitch(true);
    font.setStyleHint(QFont::TypeWriter);
    txtView->setFont(font);
    txtView->OnDblClick = [this] { txtView_DblClick(); };

    static const char* const kLabels[2] = {"Information", "Version"};
    // Each label sits beside the line edit of the same index, 390 twips apart, and names that edit
    // as its buddy.
    for (int i = 0; i < 2; ++i) {
        auto* lab = new QLabel(QString::fromLatin1(kLabels[i]), this);
        lab->setObjectName(QStringLiteral("labInfo_%1").arg(i));
        lab->setGeometry(Twips(2580, 120 + 390 * i, 1185, 195));
        lab->setBuddy(txtInfo[i]);
        labInfo[i] = lab;
    }

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    const QRect img = Twips(45, 120, 2475, 2310);
    Image1->setGeometry(img);
    Image1->setPixmap(RenderSvg(QStringLiteral(":/tkr740/reader.svg"), img.size(), dpr));

    // Tab order follows the array: the five buttons, then the two info fields, then the log.
    QWidget* order[]
        = {cmdTKR740[0], cmdTKR740[1], cmdTKR740[2], cmdTKR740[3], cmdTKR740[4], txtInfo[0], txtInfo[1], txtView};
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void frmMain::Form_Load()
{
    // The caption is saved before the version is appended. For example, version 1.2.3 gives
    // "TKR740-02 Test - V1.2R3".
    m_szCaption = windowTitle();
    setWindowTitle(m_szCaption + QStringLiteral(" - V") + QString::number(TKR740_VERSION_MAJOR) + QLatin1Char('.')
        + QString::number(TKR740_VERSION_MINOR) + QLatin1Char('R') + QString::number(TKR740_VERSION_PATCH));
}

// For "HH:mm:ss", each H restarts the collection, ':' is collected, and the first m returns ':'.
// For "H'h'mm", the quoted h is collected and returned. An m with nothing collected, or an m
// before any hour field, stops the scan and gives ':'.
QChar frmMain::TimeSeparatorOf(const QString& szTimeFormat)
{
    // The literal text between the last hour field and the first minute field.
    QString szBetween;
    bool bQuoted = false, bAfterHour = false;
    for (qsizetype i = 0; i < szTimeFormat.size(); ++i) {
        const QChar c = szTimeFormat[i];
        if (c == QLatin1Char('\'')) {
            // Inside quotes, a doubled quote is one literal quote character. It is kept only after
            // an hour field, and the second quote is skipped.
            if (bQuoted && i + 1 < szTimeFormat.size() && szTimeFormat[i + 1] == QLatin1Char('\'')) {
                if (bAfterHour)
                    szBetween += c;
                ++i;
            } else {
                bQuoted = !bQuoted;
            }
            continue;
        }
        // A later hour field discards what was collected, so only the text after the last hour
        // field counts.
        if (!bQuoted && (c == QLatin1Char('h') || c == QLatin1Char('H'))) {
            bAfterHour = true;
            szBetween.clear();
            continue;
        }
        if (!bQuoted && c == QLatin1Char('m')) {
            if (bAfterHour && !szBetween.isEmpty())
                return szBetween.at(0);
            break;
        }
        if (bAfterHour)
            szBetween += c;
    }
    return QLatin1Char(':');
}

QString frmMain::FromControl(const std::string& sz)
{
    // The reader speaks single-byte text; Latin-1 maps every byte to one character.
    return QString::fromLatin1(sz.data(), static_cast<qsizetype>(sz.size()));
}

void frmMain::ShowMsg(const std::string& szMsg)
{
    ShowMsg(FromControl(szMsg));
}

void frmMain::ShowMsg(const QString& szMsg)
{
    // Trims before appending. For example, 5000 kept characters with the first CR LF from index
    // 2047 at index 2100 leave 2900 characters, starting with that CR LF.
    const QString& szText = txtView->Text();
    if (szText.size() > kLogTrimAbove) {
        const qsizetype nCrLf = szText.indexOf(QLatin1String("\r\n"), kLogTrimFrom - 1);
        txtView->SetText(szText.mid(nCrLf >= 0 ? nCrLf : kLogTrimFrom - 1));
    }
    // The stamp holds minutes and seconds only, zero-padded. With ':' as the separator, 10:07:40
    // gives "07:40 - msg" followed by CR LF. An invalid time from the replaced clock is stamped as
    // 00:00.
    QTime now = m_fnNow ? m_fnNow() : QTime::currentTime();
    if (!now.isValid())
        now = QTime(0, 0);
    const QString szLine = QStringLiteral("%1").arg(now.minute(), 2, 10, QLatin1Char('0')) + m_cTimeSep
        + QStringLiteral("%1").arg(now.second(), 2, 10, QLatin1Char('0')) + QLatin1String(" - ") + szMsg
        + QLatin1String("\r\n");
    txtView->Append(szLine);
    txtView->ScrollToEnd();
}

// A std::exception is logged through the Latin-1 overload using its what() text. Anything else is
// logged as "Unknown error". Either way the call returns false and nothing propagates.
bool frmMain::Guarded(const std::function<void()>& fn)
{
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        ShowMsg(std::string(e.what()));
    } catch (...) {
        ShowMsg(QStringLiteral("Unknown error"));
    }
    return false;
}

void frmMain::Pause(uint32_t ms)
{
    // Waits on the platform's clock, so a simulated platform can run the pause on its own time.
    m_platform.Clock().Sleep(ms);
}

void frmMain::cmdTKR740_Click(int16_t Index)
{
    // Index values outside 0 to 4 do nothing.
    switch (Index) {
    case 0:
        AutoScanSequence();
        break;
    case 1: {
        std::string szCard;
        bool bEscape = false;
        // If either call throws, only the error is logged. A card is shown only when Escape() is
        // false and the reply is non-empty.
        if (!Guarded([&] {
                szCard = ucTKR740.Request();
                bEscape = ucTKR740.Escape();
            }))
            break;
        if (!bEscape && !szCard.empty())
            ShowMsg(szCard);
        break;
    }
    case 2:
        Guarded([&] { ucTKR740.Alarm(); });
        break;
    case 3:
        Guarded([&] { ucTKR740.Beep(); });
        break;
    case 4:
        // Even if closing throws, the fields are still cleared and buttons 1 to 4 disabled.
        // AutoScan stays enabled, so the window can still close.
        Guarded([&] { ucTKR740.PortOpen(false); });
        txtInfo[0]->clear();
        txtInfo[1]->clear();
        for (int i = 1; i <= 4; ++i)
            cmdTKR740[i]->setEnabled(false);
        break;
    default:
        break;
    }
}

void frmMain::AutoScanSequence()
{
    txtInfo[0]->clear();
    txtInfo[1]->clear();
    // All five buttons are disabled, including 0. Form_Unload reads that state as a scan in
    // progress and refuses to close.
    for (int i = 4; i >= 0; --i)
        cmdTKR740[i]->setEnabled(false);

    // A call that throws counts as a failed one; the sequence still ends
    // with button 0 enabled, or the window could never be closed again.
    bool bFound = false;
    Guarded([&] { bFound = ucTKR740.AutoScan(); });
    // The result is logged as "AutoScan OK" or "AutoScan NG"; a call that threw counts as NG.
    ShowMsg(QStringLiteral("AutoScan ") + (bFound ? QStringLiteral("OK") : QStringLiteral("NG")));
    if (!bFound) {
        cmdTKR740[0]->setEnabled(true);
        return;
    }

    // Each query is guarded on its own. A failed query leaves its string empty, so the matching
    // field is cleared rather than left stale.
    Pause(150);
    std::string szName, szVersion;
    Guarded([&] { szName = ucTKR740.GetModuleName(); });
    Guarded([&] { szVersion = ucTKR740.GetVersion(); });
    txtInfo[0]->setText(FromControl(szName));
    txtInfo[1]->setText(FromControl(szVersion));
    Pause(150);
    Guarded([&] { ucTKR740.Beep(); });
    Pause(150);
    // Only a successful scan enables buttons 1 to 4.
    for (int i = 0; i <= 4; ++i)
        cmdTKR740[i]->setEnabled(true);
}

void frmMain::txtView_DblClick()
{
    // Clears both the kept text and the view.
    txtView->SetText(QString());
}

void frmMain::Form_Unload(bool& Cancel)
{
    // Button 0 is disabled only while a scan runs.
    if (!cmdTKR740[0]->isEnabled())
        Cancel = true;
}

// Form_Unload decides first. If it cancels, the event is ignored, the window stays open and the
// control is not terminated.
void frmMain::closeEvent(QCloseEvent* e)
{
    bool Cancel = false;
    Form_Unload(Cancel);
    if (Cancel) {
        e->ignore();
        return;
    }
    e->accept();
    // The close may come from inside one of the control's waits (a take-up,
    // a query run for an event): end it now, so that the window's handlers
    // say nothing more to the reader and the program can end.
    ucTKR740.UserControl_Terminate();
}

void frmMain::ucTKR740_OnError(const std::string& szError)
{
    ShowMsg(szError);
}

void frmMain::ucTKR740_OnCard(const std::string& szCardID)
{
    ShowMsg(szCardID);
}

void frmMain::ucTKR740_OnCardRemove()
{
    ShowMsg(QStringLiteral("Card Remove"));
}

void frmMain::ucTKR740_OnKeyPress()
{
    ShowMsg(QStringLiteral("Hot-Key Press"));
}

// Every port event is logged first. Only "Insert" and "Remove" change the window. Insert enables
// buttons 1 to 4 and leaves button 0 as it is.
void frmMain::ucTKR740_OnPort(const std::string& szPort, const std::string& szStatus)
{
    ShowMsg(szPort + " " + szStatus);
    if (szStatus == "Insert") {
        std::string szName, szVersion;
        // Each call is guarded on its own, so a failed name query still lets the version query,
        // the buttons and the beep go ahead.
        Guarded([&] { szName = ucTKR740.GetModuleName(); });
        txtInfo[0]->setText(FromControl(szName));
        Guarded([&] { szVersion = ucTKR740.GetVersion(); });
        txtInfo[1]->setText(FromControl(szVersion));
        for (int i = 1; i <= 4; ++i)
            cmdTKR740[i]->setEnabled(true);
        Guarded([&] { ucTKR740.Beep(); });
    } else if (szStatus == "Remove") {
        txtInfo[0]->clear();
        txtInfo[1]->clear();
        for (int i = 1; i <= 4; ++i)
            cmdTKR740[i]->setEnabled(false);
    }
}

} // namespace tkr740
