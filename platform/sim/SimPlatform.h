#pragma once
// The simulated platform: virtual time, a pump that fires due timers and
// delivers bytes at the wire speed of the line, and serial devices whose far
// end the test drives. Nothing really sleeps.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../IPlatform.h"

namespace tkr740::sim {

class SimPlatform;

// The far end of one simulated serial port.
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
        uint32_t at;
        std::vector<uint8_t> bytes;
        double start = 0;
        double byteMs = 0;
        std::size_t delivered = 0;
    };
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
    class SimComm* m_comm = nullptr; // the open component, if any
};

class SimPlatform : public IPlatform {
public:
    explicit SimPlatform(uint32_t startTick = 1000);
    ~SimPlatform() override;

    // IPlatform
    IClock& Clock() override;
    IMessagePump& Pump() override;
    ILineRate& LineRate() override;
    IPortList& PortList() override;
    std::unique_ptr<ITimer> CreateTimer() override;
    std::unique_ptr<IMSComm> CreateComm() override;
    std::unique_ptr<ISysInfo> CreateSysInfo() override;
    std::optional<OpenFailure> LastOpenFailure(int16_t nPort) const override;

    // Virtual time in ms since construction, and the tick the clock shows.
    uint64_t Now() const { return m_now; }
    uint32_t Tick() const;

    // Serial ports. AddPort lists the port under szName (default "COM<n>")
    // and gives it a device.
    SimSerialDevice& AddPort(int16_t nPort, const std::string& szName = {});
    SimSerialDevice& Device(int16_t nPort); // creates an unlisted device when missing
    void RemoveFromList(int16_t nPort);
    // Replaces the whole list of names (entries need no device).
    void SetPortList(std::vector<std::string> aNames);

    // Device notifications to every SysInfo, delivered by the next pump.
    void Arrive(const std::string& szDevName, int32_t lDevType = DBT_DEVTYP_PORT);
    void Remove(const std::string& szDevName, int32_t lDevType = DBT_DEVTYP_PORT);

    // A host action (a click, a Cancel) run by the pump at virtual time atMs.
    void Post(uint32_t atMs, std::function<void()> fn);
    void PostAfter(uint32_t delayMs, std::function<void()> fn)
    {
        Post(static_cast<uint32_t>(m_now + delayMs), std::move(fn));
    }

    // The host's event loop: pump, advance one millisecond, repeat.
    void RunFor(uint32_t ms);
    // Runs until pred() holds or maxMs pass; returns whether it held.
    bool RunUntil(const std::function<bool()>& pred, uint32_t maxMs);

    // Counters for tests.
    uint64_t SleptMs() const { return m_sleptMs; } // total plain-sleep time
    uint64_t PumpCount() const { return m_pumps; }

    // Like Qt, a timer whose handler still runs is not fired again by a
    // nested pump. true lets it re-enter (to prove a handler's own guard).
    void SetTimerReentry(bool bReentry);
    // A loop that pumps without sleeping still sees the tick move, as on a
    // real machine: after this many pumps at one virtual instant the clock
    // advances 1 ms (default 100; 0 never advances).
    void SetSpinPumpsPerMs(uint32_t nPumps) { m_spinPumpsPerMs = nPumps; }
    // Errors that escaped a handler or a posted action, in order (they are
    // also passed to OnUnhandledError, or written to standard error).
    const std::vector<std::string>& UnhandledErrors() const;

    // Internals used by the sim's own components.
    void Advance(uint32_t ms);
    void DoEvents();

private:
    friend class SimComm;
    friend class SimTimer;
    friend class SimSysInfo;
    friend class SimSerialDevice;
    struct Impl;
    void DropDue(SimSerialDevice& dev);
    void Dispatch(const std::function<void()>& fn);
    std::unique_ptr<Impl> m_impl;
    uint64_t m_now = 0;
    uint32_t m_startTick;
    uint64_t m_sleptMs = 0;
    uint64_t m_pumps = 0;
    uint32_t m_spinPumpsPerMs = 100;
    uint64_t m_spinAt = UINT64_MAX;
    uint32_t m_spinCount = 0;
};

} // namespace tkr740::sim
