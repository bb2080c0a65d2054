// SPDX-License-Identifier: MIT
#include <string_view>

#include "Codec.h"
#include "platform/IPlatform.h"
#include "ucTKR740.h"

namespace tkr740 {

namespace {
constexpr uint8_t STX = 0x02, ACK = 0x06, BEL = 0x07, LF = 0x0A, CR = 0x0D, NAK = 0x15, ESC = 0x1B;
constexpr int16_t kEvCard = 1, kEvCardRemove = 2, kEvKeyPress = 3;
} // namespace

void ucTKR740::MSComm_OnComm()
{
    if (MSComm->CommEvent() == comEvReceive) {
        m_bRxEvent = true;
        TimerReceive->Enabled(true);
    }
}

void ucTKR740::TimerReceive_Timer()
{
    TimerReceive->Enabled(false);
    // A port closed since the notification has nothing left to read.
    if (!MSComm->PortOpen()) {
        m_nInputPos = m_abyInput.size();
        return;
    }
    if (m_nInputPos >= m_abyInput.size() && MSComm->InBufferCount() > 0) {
        MSComm->Input(m_abyInput); // one read per tick, into a buffer reused across ticks
        m_nInputPos = 0;
    }
    while (m_nInputPos < m_abyInput.size()) {
        const uint8_t b = m_abyInput[m_nInputPos++];
        ProcessRxByte(b);
        if (b == 0x0D && m_bCmdBusy) {
            // The reply is complete and waits for its command. What follows
            // it (a card presented meanwhile) must start a line of its own,
            // not join the reply: it waits for the next tick, by which time
            // the command has taken its line. The LF of the reply goes with it.
            if (m_nInputPos < m_abyInput.size() && m_abyInput[m_nInputPos] == 0x0A)
                ProcessRxByte(m_abyInput[m_nInputPos++]);
            break;
        }
    }
    if (m_nInputPos < m_abyInput.size() || MSComm->InBufferCount() > 0)
        TimerReceive->Enabled(true);
}

void ucTKR740::ProcessRxByte(uint8_t b)
{
    switch (b) {
    case STX:
        // A new line starts; bytes already waiting in the port belong to it
        // or to later lines, so only the line so far is dropped.
        ResetLine();
        m_bSkipLF = false;
        m_bReplyLF = false;
        m_bRxOverflow = false;
        return;
    case ACK:
    case NAK:
        return;
    case BEL:
        QueueEvent(kEvKeyPress);
        return;
    case ESC:
        QueueEvent(kEvCardRemove);
        m_bEscape = true;
        return;
    case CR:
        break;
    case LF:
        if (m_bSkipLF || m_bReplyLF) {
            m_bSkipLF = false;
            m_bReplyLF = false;
            return;
        }
        AddRxByte(b);
        return;
    default:
        AddRxByte(b);
        return;
    }

    // CR: the line ends.
    m_bSkipLF = true;
    if (m_bRxOverflow) {
        // The end of a line too long to keep: nothing of it is a card or a reply.
        m_bRxOverflow = false;
        m_lRxLen = 0;
        return;
    }
    m_bRxDone = true;
    if (m_bRxChkSum && m_lRxLen > 2) {
        m_lRxLen -= 2;
        const uint8_t sum = codec::CalcChkSum(m_abyRxBuf.data(), m_abyRxBuf.size(), m_lRxLen, 0);
        const std::string_view digits(reinterpret_cast<const char*>(m_abyRxBuf.data()) + m_lRxLen, 2);
        m_bRxChkOK = codec::HexVal(digits) == sum;
    } else {
        m_bRxChkOK = true;
    }
    // A waiting command takes the line; a failed one stays until the next reset.
    if (m_bCmdBusy) {
        // The command clears m_bSkipLF when it takes the line, but an adapter
        // may deliver the LF in a later read: it must not start the next line.
        m_bReplyLF = true;
        return;
    }
    if (!m_bRxChkOK)
        return;

    const int32_t len = m_lRxLen;
    if (len == 0)
        return;
    m_lRxLen = 0;
    const std::string_view line(reinterpret_cast<const char*>(m_abyRxBuf.data()), static_cast<std::size_t>(len));
    QueueEvent(kEvCard, {codec::DecodeLine(line)});
}

void ucTKR740::ResetReceive()
{
    // Bytes read but held back for the next tick count as not yet received.
    m_nInputPos = m_abyInput.size();
    if (MSComm->PortOpen())
        MSComm->InBufferCount(0);
    ResetLine();
}

void ucTKR740::ResetLine()
{
    m_bRxDone = false;
    m_bEscape = false;
    m_bRxChkOK = false;
    m_lRxLen = 0;
}

void ucTKR740::AddRxByte(uint8_t b)
{
    // A line that never ends would grow without bound: at the cap the whole
    // line is dropped, up to its end, so that no tail of it passes for a line.
    if (m_bRxOverflow)
        return;
    if (m_lRxLen >= codec::kRxCap) {
        m_bRxOverflow = true;
        m_lRxLen = 0;
        return;
    }
    const auto index = static_cast<std::size_t>(m_lRxLen);
    if (index >= m_abyRxBuf.size())
        m_abyRxBuf.resize(index + 101);
    m_abyRxBuf[index] = b;
    ++m_lRxLen;
}

std::string ucTKR740::GetRxString() const
{
    if (m_lRxLen <= 0)
        return {};
    return std::string(m_abyRxBuf.begin(), m_abyRxBuf.begin() + m_lRxLen);
}

void ucTKR740::QueueEvent(int16_t nCode, std::vector<std::string> aValues)
{
    TimerEvent->Enabled(true);
    m_colEvents.push_back(EventItem{nCode, std::move(aValues)});
}

} // namespace tkr740
