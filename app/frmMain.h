// SPDX-License-Identifier: MIT
#pragma once
// The program's only window: drives one reader control from five buttons and
// keeps a time-stamped log of what happens.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QTime>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "control/link/ucTKR740.h"
#include "platform/IPlatform.h"

class QCloseEvent;

namespace tkr740 {

// A read-only log box that keeps its text exactly as given (CR LF included);
// the view shows it with plain line breaks.
class LogBox : public QPlainTextEdit {
public:
    explicit LogBox(QWidget* parent = nullptr);
    const QString& Text() const { return m_szText; }
    void SetText(const QString& szText);
    void Append(const QString& szText);
    // Puts the caret at the end and brings the end into view.
    void ScrollToEnd();
    std::function<void()> OnDblClick;

protected:
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    QString m_szText;
};

class frmMain : public QWidget {
public:
    // Hosts the control on the given platform, which must outlive the window.
    explicit frmMain(IPlatform& platform, QWidget* parent = nullptr);
    // On the default (Linux) platform.
    explicit frmMain(QWidget* parent = nullptr);
    ~frmMain() override;

    // Appends one time-stamped line to the log, trimming it first when long.
    void ShowMsg(const QString& szMsg);
    void ShowMsg(const std::string& szMsg);
    void cmdTKR740_Click(int16_t Index);
    void txtView_DblClick();
    void Form_Unload(bool& Cancel);

    // Where the log's time stamps come from (local time unless replaced).
    void SetLogClock(std::function<QTime()> fnNow) { m_fnNow = std::move(fnNow); }
    QChar TimeSeparator() const { return m_cTimeSep; }
    // The separator between hours and minutes in a QLocale time format; ':'
    // when it has none.
    static QChar TimeSeparatorOf(const QString& szTimeFormat);
    // Text of the control (single-byte) as the window shows it, and back.
    static QString FromControl(const std::string& sz);

    // Its controls, by the names and indices the handlers use.
    std::array<QPushButton*, 5> cmdTKR740{};
    std::array<QLineEdit*, 2> txtInfo{};
    std::array<QLabel*, 2> labInfo{};
    LogBox* txtView = nullptr;
    QLabel* Image1 = nullptr;
    tkr740::ucTKR740 ucTKR740;

    // Layout: client size and positions are in twips.
    static constexpr int kClientWidthTwips = 7770;
    static constexpr int kClientHeightTwips = 2520;
    static QString DesignCaption() { return QStringLiteral("TKR740-02 Test"); }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void Form_Load();
    void ucTKR740_OnError(const std::string& szError);
    void ucTKR740_OnCard(const std::string& szCardID);
    void ucTKR740_OnCardRemove();
    void ucTKR740_OnKeyPress();
    void ucTKR740_OnPort(const std::string& szPort, const std::string& szStatus);
    void AutoScanSequence();
    // Runs fn; an exception that escapes a call on the control is logged
    // instead of ending the program. Returns false when one did.
    bool Guarded(const std::function<void()>& fn);
    void Pause(uint32_t ms);
    void BuildControls();
    QRect Twips(int left, int top, int width, int height) const;

    IPlatform& m_platform;
    QString m_szCaption; // the caption as designed
    QChar m_cTimeSep = QLatin1Char(':');
    std::function<QTime()> m_fnNow;
    std::function<void(const std::string&)> m_fnPrevUnhandled;
};

} // namespace tkr740
