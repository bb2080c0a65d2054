// SPDX-License-Identifier: MIT
#include "ReaderModel.h"

#include <cctype>

#include "control/link/Codec.h"

namespace tkr740::emulator {

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t BEL = 0x07;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t ESC = 0x1B;

// The reader's encoding is written here, not taken from the control's codec:
// the tests check one against the other, so a fault must not be shared.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// High nibble first: 0x3A gives "3A".
void AppendHexByte(std::string& out, uint8_t v)
{
    out += kHexDigits[v >> 4];
    out += kHexDigits[v & 0x0F];
}

} // namespace

std::string EncodeCardID(std::string_view digits, uint8_t key, std::mt19937_64& rng, uint8_t seed)
{
    std::string out;
    out.reserve(2 + 2 * digits.size());
    // The first pair is key XOR seed, which lets a decoder that knows seed recover the key.
    AppendHexByte(out, static_cast<uint8_t>(key ^ seed));
    for (char c : digits) {
        // Any character that is not hex makes the whole result empty.
        int d = codec::HexDigit(c);
        if (d < 0)
            return {};
        // Bits 0-1 and 6-7 are noise the decoding masks away.
        auto noise = static_cast<uint8_t>(rng() & 0xC3);
        // The digit sits in bits 2-5, the noise in the others, and the result is XORed with the
        // key. For example, d 0xA gives 0x28; with noise 0x41 that is 0x69, and key 0x0F turns it
        // into 0x66, written "66". Eight digits give 18 characters.
        auto pair = static_cast<uint8_t>((static_cast<uint8_t>(d << 2) | noise) ^ key);
        AppendHexByte(out, pair);
    }
    return out;
}

bool IsCardNumber(std::string_view digits)
{
    // Only lengths 8, 10 and 14 are accepted.
    if (digits.size() != 8 && digits.size() != 10 && digits.size() != 14)
        return false;
    for (char c : digits)
        if (codec::HexDigit(c) < 0)
            return false;
    return true;
}

std::string TxChecksumChars(uint8_t sum)
{
    std::string out;
    // Below 0x10 the first character is a NUL byte, not '0'; otherwise the low nibble comes first,
    // so 0x3A gives "A3" and 0x05 gives NUL then '5'.
    if (sum < 0x10) {
        out += '\0';
        out += kHexDigits[sum];
    } else {
        out += kHexDigits[sum & 0x0F];
        out += kHexDigits[sum >> 4];
    }
    return out;
}

std::string RxChecksumChars(uint8_t sum)
{
    std::string out;
    // Replies carry the high nibble first, unlike TxChecksumChars.
    AppendHexByte(out, sum);
    return out;
}

uint8_t SumOf(std::string_view bytes)
{
    // The sum wraps at 256: bytes 0xFF and 0x02 give 0x01.
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(sum & 0xFF);
}

ReaderModel::ReaderModel(ReaderConfig config, std::optional<uint64_t> seed)
    : m_config(std::move(config))
    , m_rng(seed ? *seed : (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}())
{
}

void ReaderModel::Receive(std::string_view bytes)
{
    for (char c : bytes)
        Byte(static_cast<uint8_t>(c));
}

void ReaderModel::Byte(uint8_t b)
{
    // STX always starts a new frame, dropping any partial one.
    if (b == STX) {
        m_inFrame = true;
        m_frameOverflow = false;
        m_frame.clear();
        return;
    }
    if (m_inFrame) {
        if (b == CR) {
            m_inFrame = false;
            // An overlong frame is answered with NAK only once its CR arrives; its bytes are never
            // processed.
            if (m_frameOverflow) {
                ++m_badFrames;
                Log("frame too long");
                if (!m_config.bSilent)
                    Emit(std::string(1, static_cast<char>(NAK)));
                return;
            }
            // m_frame is cleared after the move so that it is left in a known empty state.
            Frame(std::move(m_frame));
            m_frame.clear();
        } else if (m_frame.size() < kMaxFrame) {
            m_frame += static_cast<char>(b);
        } else {
            m_frameOverflow = true;
        }
        return;
    }
    // Outside a frame, each byte is a one-letter command.
    switch (b) {
    case 'N':
    case 'V':
    case 'R':
        Query(static_cast<char>(b));
        break;
    case 'A':
        ++m_alarms;
        Log("alarm");
        break;
    case 'B':
        ++m_beeps;
        Log("beep");
        break;
    default:
        break; // the reader ignores what it does not know
    }
}

void ReaderModel::Query(char c)
{
    ++m_queries;
    Log(std::string(1, c));
    // In silent mode a query is counted and logged but gets no reply.
    if (m_config.bSilent)
        return;
    // In endless mode any query starts the stream instead of its answer.
    if (m_config.bEndless) {
        StartStream();
        return;
    }
    switch (c) {
    case 'N':
        SendLine(m_config.szModuleName, LineChkSum(false));
        break;
    case 'V':
        SendLine(m_config.szVersion, LineChkSum(false));
        break;
    case 'R':
        // With no card, R gets no reply.
        if (HasCard())
            SendLine(ScrambledCard(), LineChkSum(false));
        break;
    default:
        break;
    }
}

void ReaderModel::Frame(std::string szBody)
{
    // The last two characters must equal the checksum of the rest, in TxChecksumChars order; a
    // body shorter than two characters counts as bad.
    if (m_config.bExpectTxChkSum) {
        bool ok = szBody.size() >= 2;
        if (ok) {
            std::string_view text(szBody.data(), szBody.size() - 2);
            ok = szBody.substr(szBody.size() - 2) == TxChecksumChars(SumOf(text));
        }
        if (!ok) {
            ++m_badFrames;
            Log("frame with a bad checksum");
            if (!m_config.bSilent)
                Emit(std::string(1, static_cast<char>(NAK)));
            return;
        }
        // The checksum is stripped before the body is stored and echoed.
        szBody.resize(szBody.size() - 2);
    }
    ++m_frames;
    m_lastFrame = szBody;
    Log("frame \"" + szBody + "\"");
    if (m_config.bSilent)
        return;
    if (m_config.bEndless) {
        StartStream();
        return;
    }
    // A good frame is echoed back as the reply.
    SendLine(szBody, LineChkSum(true));
}

bool ReaderModel::LineChkSum(bool bFramedReply) const
{
    switch (m_config.eReplyChkSum) {
    case ReplyChecksum::All:
        return true;
    case ReplyChecksum::Framed:
        return bFramedReply;
    case ReplyChecksum::None:
        break;
    }
    // All always adds a checksum and Framed only on framed replies. None adds one only on framed
    // replies when bBadChkSum is set, so a wrong checksum can still be sent.
    return bFramedReply && m_config.bBadChkSum;
}

std::string ReaderModel::BuildLine(std::string_view data, bool bChkSum) const
{
    std::string line;
    line.reserve(data.size() + 5);
    // The line is [STX] data [two checksum characters] CR [LF].
    if (m_config.bStx)
        line += static_cast<char>(STX);
    line += data;
    if (bChkSum) {
        uint8_t sum = SumOf(data);
        if (m_config.bBadChkSum)
            sum = static_cast<uint8_t>(sum + 1);
        line += RxChecksumChars(sum);
    }
    line += static_cast<char>(CR);
    if (m_config.bLineFeed)
        line += '\n';
    return line;
}

void ReaderModel::SendLine(std::string_view data, bool bChkSum)
{
    Emit(BuildLine(data, bChkSum));
}

std::string ReaderModel::ScrambledCard()
{
    // Each call draws a fresh key, so the same card gives a different line every time.
    return EncodeCardID(m_card, static_cast<uint8_t>(m_rng()), m_rng);
}

bool ReaderModel::Present(std::string_view card)
{
    // An invalid number returns false with the card unchanged and nothing sent.
    if (!IsCardNumber(card))
        return false;
    m_card.assign(card);
    for (char& c : m_card)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Log("card " + m_card);
    // The card line is sent unasked, even in silent mode.
    SendLine(ScrambledCard(), LineChkSum(false));
    return true;
}

void ReaderModel::RemoveCard()
{
    m_card.clear();
    Log("card removed");
    // ESC here and BEL below are sent even in silent mode.
    Emit(std::string(1, static_cast<char>(ESC)));
}

void ReaderModel::Key()
{
    Log("key");
    Emit(std::string(1, static_cast<char>(BEL)));
}

void ReaderModel::StartStream()
{
    // A second start does nothing and does not reset the stream position.
    if (m_streaming)
        return;
    m_streaming = true;
    // The first chunk is 16 bytes; further chunks come only from later ContinueStream calls.
    ContinueStream(16);
}

void ReaderModel::ContinueStream(std::size_t nBytes)
{
    if (!m_streaming || nBytes == 0)
        return;
    // Hex digits only: no byte of the stream ends, restarts or breaks a line.
    std::string chunk(nBytes, '0');
    for (char& c : chunk) {
        // The digits cycle 0 to F and carry on across chunks: after 16 bytes, a request for 5
        // gives "01234".
        c = kHexDigits[m_streamPos & 0x0F];
        ++m_streamPos;
    }
    Emit(chunk);
}

void ReaderModel::Emit(std::string_view bytes)
{
    // With no callback set, or nothing to send, nothing is emitted.
    if (OnOutput && !bytes.empty())
        OnOutput(bytes);
}

void ReaderModel::Log(const std::string& szWhat)
{
    if (OnLog)
        OnLog(szWhat);
}

} // namespace tkr740::emulator
