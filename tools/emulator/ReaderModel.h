// SPDX-License-Identifier: MIT
#pragma once
// A TKR740 reader as the control sees it: bytes in, bytes out. No I/O and no
// clock; a transport (SimReader in virtual time, tkr740-sim on a pty) feeds
// it what the control writes and carries what it emits, pacing the bytes.
//
// What it understands:
//   "N"  -> module name + CR LF          "V" -> version text + CR LF
//   "R"  -> scrambled card data + CR LF, nothing when no card is present
//   "A", "B" -> alarm / beep: counted, no reply
//   STX text [checksum] CR -> the text echoed back as a reply line, with a
//        reply checksum when configured; a frame whose expected checksum is
//        missing or wrong is answered with NAK alone.
// Every other byte outside a frame is ignored. A frame ends at its first CR;
// an STX inside a frame starts it again.
// Lines may carry a leading STX (bStx) and end in CR LF (or CR alone).
// Unsolicited: Present() sends a card line, Key() BEL, RemoveCard() ESC.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace tkr740::emulator {

inline constexpr const char* kDefaultModuleName = "TKR740-02";
inline constexpr const char* kDefaultVersion = "V1.0R12 2026-12";
inline constexpr const char* kOtherProductName = "ACME-99";

enum class ReplyChecksum {
    None, // no line carries a checksum
    Framed, // replies to framed commands end with two hex digits of their sum
    All // every line does, card lines and one-byte command replies included
};

struct ReaderConfig {
    std::string szModuleName = kDefaultModuleName;
    std::string szVersion = kDefaultVersion;
    bool bStx = false; // an STX before every line
    bool bLineFeed = true; // CR LF after a line (else CR alone)
    bool bExpectTxChkSum = false; // framed commands end with a checksum: verify and strip it
    ReplyChecksum eReplyChkSum = ReplyChecksum::None;

    // Faults.
    bool bSilent = false; // answers no command (unsolicited reports still go out)
    uint32_t lSlowByteMs = 0; // transports send one byte every that many ms (0: wire speed)
    bool bEndless = false; // a query starts a data stream that never ends a line
    bool bBadChkSum = false; // reply checksums are wrong (implies framed reply checksums)
};

// Scrambled card data for the hex digits of a card number: two hex digits of
// key ^ seed, then one pair per digit carrying it in bits 2..5 of (pair ^ key).
// The bits the decoding ignores come from rng. Empty when digits holds a
// non-hex character.
std::string EncodeCardID(std::string_view digits, uint8_t key, std::mt19937_64& rng, uint8_t seed = 0);
// A card number the reader can report: 8, 10 or 14 hex digits.
bool IsCardNumber(std::string_view digits);
// The two characters the control appends to a framed command for the sum:
// low-order digit first, 0x00 in place of a missing high-order digit.
std::string TxChecksumChars(uint8_t sum);
// The two characters of a reply checksum: upper-case hex, high-order first.
std::string RxChecksumChars(uint8_t sum);
uint8_t SumOf(std::string_view bytes);

class ReaderModel {
public:
    // Seedless models draw their seed from std::random_device.
    explicit ReaderModel(ReaderConfig config = {}, std::optional<uint64_t> seed = std::nullopt);

    // Bytes for the line, in order. Transports pace them.
    std::function<void(std::string_view bytes)> OnOutput;
    // A short note on what the reader did ("N", "beep", "frame \"AB\"", ...), for logs.
    std::function<void(const std::string& szWhat)> OnLog;

    // May be changed at any time; applies from the next byte or report.
    ReaderConfig& Config() { return m_config; }
    const ReaderConfig& Config() const { return m_config; }

    // Bytes the control wrote.
    void Receive(std::string_view bytes);

    // Puts a card on the reader and reports it at once (card line). False,
    // and nothing changes, when card is not 8, 10 or 14 hex digits.
    bool Present(std::string_view card);
    // Takes the card off and reports it (ESC); ESC is sent even without a card.
    void RemoveCard();
    // The hot key (BEL).
    void Key();

    bool HasCard() const { return !m_card.empty(); }
    const std::string& Card() const { return m_card; } // upper-case digits

    // Endless mode: after a query the reader streams data bytes without a CR.
    // Transports call ContinueStream for more while they want to carry them.
    bool Streaming() const { return m_streaming; }
    void ContinueStream(std::size_t nBytes);
    void StopStream() { m_streaming = false; }

    // Counters.
    int AlarmCount() const { return m_alarms; }
    int BeepCount() const { return m_beeps; }
    int QueryCount() const { return m_queries; } // N, V, R received
    int FrameCount() const { return m_frames; } // frames accepted
    int BadFrameCount() const { return m_badFrames; } // frames refused for their checksum
    const std::string& LastFrame() const { return m_lastFrame; } // text of the last accepted frame

private:
    void Byte(uint8_t b);
    void Query(char c);
    void Frame(std::string szBody);
    void StartStream();
    std::string BuildLine(std::string_view data, bool bChkSum) const;
    void SendLine(std::string_view data, bool bChkSum);
    std::string ScrambledCard(); // a fresh random key every time
    void Emit(std::string_view bytes);
    void Log(const std::string& szWhat);
    bool LineChkSum(bool bFramedReply) const;

    static constexpr std::size_t kMaxFrame = 4096;

    ReaderConfig m_config;
    std::mt19937_64 m_rng;
    std::string m_card;
    bool m_inFrame = false;
    bool m_frameOverflow = false;
    std::string m_frame;
    bool m_streaming = false;
    std::size_t m_streamPos = 0;
    int m_alarms = 0, m_beeps = 0, m_queries = 0, m_frames = 0, m_badFrames = 0;
    std::string m_lastFrame;
};

} // namespace tkr740::emulator
