// SPDX-License-Identifier: MIT
#include "Codec.h"
#include "ScopeExit.h"
#include "platform/IPlatform.h"
#include "ucTKR740.h"

namespace tkr740 {

namespace {

constexpr int kAttempts = 3;
constexpr uint32_t kRetryPauseMs = 50;

} // namespace

std::string ucTKR740::SendNovaCmd(const std::string& szCMD, int32_t lTimeout, bool bTxChkSum, bool bRxChkSum)
{
    std::string szResult;
    // Text is held as bytes of the single-byte code page already.
    const std::size_t L = szCMD.size();
    if (!MSComm->PortOpen() || L == 0 || m_bCmdBusy)
        return szResult;

    m_bCmdBusy = true;
    ScopeExit done([this] { m_bCmdBusy = false; }); // a write error must not leave the control busy

    std::vector<uint8_t> frame(bTxChkSum ? L + 4 : L + 2);
    frame.back() = 0x0D;
    frame[0] = 0x02;
    for (std::size_t i = 0; i < L; ++i)
        frame[i + 1] = static_cast<uint8_t>(szCMD[i]);
    if (bTxChkSum) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        const uint8_t sum = codec::CalcChkSum(frame.data(), frame.size(), static_cast<int32_t>(L), 1);
        // The reader takes the digits low-order first; one digit goes after a 0x00.
        if (sum < 16) {
            frame[L + 1] = 0x00;
            frame[L + 2] = static_cast<uint8_t>(kHex[sum]);
        } else {
            frame[L + 1] = static_cast<uint8_t>(kHex[sum & 15]);
            frame[L + 2] = static_cast<uint8_t>(kHex[sum >> 4]);
        }
    }

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        ResetReceive();
        m_bRxChkSum = bRxChkSum;
        MSComm->Output(frame);
        if (lTimeout == 0) {
            m_bTimeout = false;
            break;
        }
        szResult = WaitReply(lTimeout);
        if (!szResult.empty())
            break;
        m_platform.Clock().Sleep(kRetryPauseMs);
        m_platform.Pump().DoEvents();
    }
    return szResult;
}

} // namespace tkr740
