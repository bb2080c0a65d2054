// SPDX-License-Identifier: MIT
#pragma once
// The far end of one simulated serial port, and the wire to it: bytes the
// device sends arrive one by one at the line's speed, in virtual time.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tkr740::sim {

class SimPlatform;
class SimComm;

class SimSerialDevice {
public:
    // Bytes the control wrote, in order, and their virtual write times.
    const std::vector<uint8_t>& Written() const { return m_written; }
    std::string WrittenText() const { return std::string(m_written.begin(), m_written.end()); }
    const std::vector<uint32_t>& WriteTimes() const { return m_writeTimes; }
    void ClearWritten()
    {
        m_written.clear();
        m_writeTimes.clear();
    }
    // Called for each write of the control, at the virtual time of the write.
    std::function<void(const uint8_t* pData, std::size_t nLen)> OnWrite;

    // Sends bytes to the control. They go on the wire at atMs (default: now)
    // or when the bytes queued before them are through, each taking
    // 10 bits at the line's rate; the pump delivers them as they arrive.
    void Send(std::string_view bytes, std::optional<uint32_t> atMs = std::nullopt);
    void Send(const std::vector<uint8_t>& bytes, std::optional<uint32_t> atMs = std::nullopt);
    // Bytes queued but not yet delivered.
    std::size_t Pending() const;

    // The next opens fail with this errno (0: open normally). EBUSY and
    // EACCES are the usual ones.
    void RefuseOpen(int sysErrno) { m_refuseErrno = sysErrno; }
    // Unplugged: an open port loses its device (reads find nothing, writes
    // fail), later opens fail as not found. Plug() brings it back.
    void Disappear();
    void Plug() { m_present = true; }
    // Writes to the open line fail (a device that opens but takes nothing).
    void FailWrites(bool bFail) { m_failWrites = bFail; }
    bool Present() const { return m_present; }

    bool IsOpen() const { return m_open; }
    uint32_t Baud() const { return m_baud; } // rate of the open line
    std::string Settings() const { return m_settings; } // settings text of the last opening
    bool Dtr() const { return m_dtr; }
    bool Rts() const { return m_rts; }
    int OpenCount() const { return m_openCount; }

private:
    friend class SimPlatform;
    friend class SimComm;
    // Byte i of a chunk arrives at start + (i + 1) * byteMs.
    struct Chunk {
        std::vector<uint8_t> bytes;
        double start = 0;
        double byteMs = 0;
        std::size_t delivered = 0;
        double ArrivalOf(std::size_t i) const { return start + byteMs * static_cast<double>(i + 1); }
    };
    double Now() const;
    // Takes the bytes whose wire time has passed, appending them to pInto;
    // with no pInto nobody listens and they are lost. Returns how many.
    std::size_t TakeArrived(std::vector<uint8_t>* pInto);
    // The virtual millisecond at which the next queued byte has arrived.
    std::optional<uint64_t> NextArrival() const;

    SimPlatform* m_platform = nullptr;
    std::vector<uint8_t> m_written;
    std::vector<uint32_t> m_writeTimes;
    std::vector<Chunk> m_queue; // queued for the wire, in order
    double m_wireFreeAt = 0; // when the wire is free for the next byte
    int m_refuseErrno = 0;
    bool m_present = true;
    bool m_failWrites = false;
    bool m_open = false;
    bool m_dtr = false, m_rts = false;
    uint32_t m_baud = 9600;
    std::string m_settings;
    int m_openCount = 0;
    SimComm* m_comm = nullptr; // the open component, if any
};

} // namespace tkr740::sim
