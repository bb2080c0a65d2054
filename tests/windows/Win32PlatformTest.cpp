// SPDX-License-Identifier: MIT
// The Win32 platform under Wine: the registry's port list, the error table,
// timers and the pump, device notifications through the message-only window,
// and, when a pseudo-terminal emulator is mapped as a COM port
// (TKR740_TEST_COM=n), the control talking to it.
#include <gtest/gtest.h>

// clang-format off
#include "platform/win32/Win32Platform.h"
#include "platform/win32/Win32Comm.h"
#include "platform/win32/Win32Error.h"
#include "control/link/ucTKR740.h"
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tkr740::win32_platform {
namespace {

// The values under this key list the serial ports: each value's name is a device and its data is a
// port name such as COM3.
constexpr char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// Values added to SERIALCOMM for one test, removed again at its end.
class SerialCommValues {
public:
    // RegCreateKeyA opens the key, or creates it when it is missing, so the test can add values
    // either way.
    SerialCommValues() { EXPECT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kSerialComm, &m_key), ERROR_SUCCESS); }
    // Only the names passed to Add are deleted, so values that were there before the test are left
    // in place.
    ~SerialCommValues()
    {
        for (const std::string& name : m_names)
            RegDeleteValueA(m_key, name.c_str());
        RegCloseKey(m_key);
    }
    // bTerminated false stores the data without its NUL, as some drivers do.
    void Add(const std::string& name, const std::string& data, bool bTerminated = true)
    {
        // With bTerminated the count takes in the NUL that c_str() supplies: "COM3" is stored as 5
        // bytes, or as 4 without it.
        const DWORD n = static_cast<DWORD>(data.size() + (bTerminated ? 1 : 0));
        ASSERT_EQ(RegSetValueExA(m_key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), n),
            ERROR_SUCCESS);
        // A name is recorded only after the write succeeded, because ASSERT_EQ returns before this
        // line when it fails.
        m_names.push_back(name);
    }
    // The name stays in m_names, so the destructor deletes it a second time; that call's result is
    // ignored.
    void Remove(const std::string& name) { RegDeleteValueA(m_key, name.c_str()); }

private:
    HKEY m_key = nullptr;
    std::vector<std::string> m_names;
};

// Reduces the entries to their names so whole lists can be compared with one EXPECT_EQ.
std::vector<std::string> Names(const std::vector<PortEntry>& ports)
{
    std::vector<std::string> v;
    for (const PortEntry& e : ports)
        v.push_back(e.szName);
    return v;
}

// Pumps for up to ms, or until done() holds.
template <class Done> bool PumpUntil(Win32Platform& platform, uint32_t ms, Done done)
{
    // GetTickCount64 is used so the deadline does not wrap; each wait is capped at 50 ms, so
    // done() is checked again at least that often even when no message arrives.
    const ULONGLONG end = GetTickCount64() + ms;
    while (!done()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= end)
            return false;
        platform.Win32MessagePump().WaitEvents(static_cast<uint32_t>(std::min<ULONGLONG>(end - now, 50)));
    }
    return true;
}

// As Windows delivers it: sent, not posted (the block is the sender's).
void SendPortChange(HWND hwnd, bool bArrival, const std::string& szName)
{
    // The 32 spare bytes after the structure give dbcp_name room for the name, and block{} zeroes
    // everything, so a name of up to 32 characters ends in a NUL.
    struct {
        DEV_BROADCAST_PORT_A port;
        char more[32];
    } block{};
    // sizeof already counts the one char of dbcp_name, so adding the name's length covers its
    // terminator as well: "COM7" gives sizeof plus 4.
    block.port.dbcp_size = static_cast<DWORD>(sizeof(DEV_BROADCAST_PORT_A) + szName.size());
    block.port.dbcp_devicetype = DBT_DEVTYP_PORT;
    std::memcpy(block.port.dbcp_name, szName.c_str(), std::min<std::size_t>(szName.size(), 32));
    // SendMessageA runs the window procedure before it returns, so the block on this stack stays
    // valid for the whole handling.
    SendMessageA(hwnd, WM_DEVICECHANGE, bArrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE,
        reinterpret_cast<LPARAM>(&block));
}

TEST(Win32PortList, RegistryOrderNumbersAndDataWithoutItsNul)
{
    Win32PortList list;
    // The machine may already have ports; the checks below look only at the three entries expected
    // after these.
    const std::size_t before = list.Ports().size();
    SerialCommValues values;
    values.Add("\\Device\\TestSerialA", "COM21");
    // Data stored without a NUL must still read back as "COM3", with no trailing byte.
    values.Add("\\Device\\TestSerialB", "COM3", false);
    // Lower case keeps its spelling in the name and still yields the number 9.
    values.Add("\\Device\\TestSerialC", "com9");
    const std::vector<PortEntry> ports = list.Ports();
    ASSERT_EQ(ports.size(), before + 3);
    const std::vector<std::string> names = Names(ports);
    const std::vector<std::string> added(names.end() - 3, names.end());
    EXPECT_EQ(added, (std::vector<std::string>{"COM21", "COM3", "com9"})) << "the registry's order, not sorted";
    EXPECT_EQ(ports[before + 0].nNumber, 21);
    EXPECT_EQ(ports[before + 1].nNumber, 3);
    EXPECT_EQ(ports[before + 2].nNumber, 9);
    EXPECT_EQ(ports[before + 1].szDevice, "\\\\.\\COM3");
}

TEST(Win32PortList, TheControlEnumeratesTheRegistry)
{
    Win32Platform platform;
    SerialCommValues values;
    // The count taken before the new value is added is the index where COM14 is expected to land,
    // last in the list.
    const int16_t first = static_cast<int16_t>(platform.PortList().Ports().size());
    values.Add("\\Device\\TestSerialD", "COM14");
    ucTKR740 ctl(platform);
    EXPECT_EQ(ctl.EnumCommPort(first), "COM14");
    const int16_t past = static_cast<int16_t>(first + 1);
    // One past the new last entry gives an empty name.
    EXPECT_EQ(ctl.EnumCommPort(past), "");
}

TEST(Win32Error, OneTableForEveryStep)
{
    struct Case {
        DWORD err;
        PortStep step;
        CommErrc want;
    };
    // The same system error maps to different codes depending on the step: ERROR_ACCESS_DENIED is
    // PortBusy when opening but DeviceRemoved when writing, and ERROR_GEN_FAILURE is OpenFailed or
    // WriteFailed.
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, PortStep::Open, CommErrc::PortNotFound},
        {ERROR_ACCESS_DENIED, PortStep::Open, CommErrc::PortBusy},
        {ERROR_SHARING_VIOLATION, PortStep::Open, CommErrc::PortBusy},
        {ERROR_GEN_FAILURE, PortStep::Open, CommErrc::OpenFailed},
        {ERROR_INVALID_PARAMETER, PortStep::Configure, CommErrc::SetStateFailed},
        {ERROR_ACCESS_DENIED, PortStep::Write, CommErrc::DeviceRemoved},
        {ERROR_DEVICE_NOT_CONNECTED, PortStep::Read, CommErrc::DeviceRemoved},
        {ERROR_GEN_FAILURE, PortStep::Write, CommErrc::WriteFailed},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommErrcFromSystem(c.err, c.step), c.want) << "error " << c.err;
    EXPECT_FALSE(SystemErrorText(ERROR_FILE_NOT_FOUND).empty());
    // The system's message must come back as a single line with no newline.
    EXPECT_EQ(SystemErrorText(ERROR_FILE_NOT_FOUND).find('\n'), std::string::npos);
}

TEST(Win32Comm, AMissingPortFailsWithTheSystemsReason)
{
    Win32Platform platform;
    auto comm = platform.CreateComm();
    // This is the bare comm object, not the control: its failures are thrown as CommError instead
    // of being passed to an event.
    comm->CommPort(201);
    try {
        comm->PortOpen(true);
        FAIL() << "COM201 opened";
    } catch (const CommError& e) {
        EXPECT_EQ(e.Code(), CommErrc::PortNotFound) << e.what();
    }
    EXPECT_FALSE(comm->PortOpen());
    // After a failed open the line has no id, and -1 stands for that.
    EXPECT_EQ(comm->CommID(), -1);
    // The platform keeps the last open failure for each port number; its reason names the device
    // path that was tried.
    auto failure = platform.LastOpenFailure(201);
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->szReason.find("\\\\.\\COM201"), std::string::npos) << failure->szReason;
    // Port 0 and output on a closed line both throw here, where the control reports the same cases
    // through OnError.
    EXPECT_THROW(comm->CommPort(0), CommError);
    EXPECT_THROW(comm->Output(std::vector<uint8_t>{'N'}), CommError);
    // The rate calls take no handle that is not an open line of ours.
    DCB dcb;
    // The console handle is a real handle, but it is not a line this platform opened, so
    // GetCommState must refuse it.
    EXPECT_FALSE(platform.LineRate().GetCommState(CommIdOf(GetStdHandle(STD_OUTPUT_HANDLE)), dcb));
}

TEST(Win32Timer, TicksOnlyFromThePumpAndStopWhenDisabled)
{
    Win32Platform platform;
    auto timer = platform.CreateTimer();
    int ticks = 0;
    timer->OnTimer = [&] { ++ticks; };
    // Time passes and the pump runs, but a new timer starts disabled, so nothing may tick yet.
    timer->Interval(20);
    platform.Clock().Sleep(60);
    platform.Pump().DoEvents();
    EXPECT_EQ(ticks, 0) << "created disabled";

    timer->Enabled(true);
    // Sleep dispatches no messages, so even an enabled timer ticks only when the pump runs.
    platform.Clock().Sleep(100);
    EXPECT_EQ(ticks, 0) << "a plain sleep runs nothing";
    const uint32_t t0 = platform.Clock().GetTickCount();
    // At 20 ms, three ticks need about 60 ms; the 1500 ms bound checks that WaitEvents returns
    // when the timer is due instead of waiting out its full slice.
    EXPECT_TRUE(PumpUntil(platform, 2000, [&] { return ticks >= 3; }));
    EXPECT_LT(platform.Clock().GetTickCount() - t0, 1500u) << "WaitEvents wakes for a due timer";

    timer->Enabled(false);
    const int stopped = ticks;
    // The condition never holds, so the pump runs the whole 150 ms, and the count must stay where
    // it was when the timer was disabled.
    PumpUntil(platform, 150, [] { return false; });
    EXPECT_EQ(ticks, stopped);
}

TEST(Win32Pump, WaitEventsReturnsAtItsDeadlineWhenNothingHappens)
{
    Win32Platform platform;
    const uint32_t t0 = platform.Clock().GetTickCount();
    platform.Win32MessagePump().WaitEvents(120);
    const uint32_t took = platform.Clock().GetTickCount() - t0;
    // With nothing to wake it, the call should last about its full 120 ms; the lower bound of 100
    // allows for the tick counter's coarse steps.
    EXPECT_GE(took, 100u);
    EXPECT_LT(took, 2000u);
}

TEST(Win32DeviceChange, PortArrivalAndRemovalReachEverySysInfo)
{
    Win32Platform platform;
    auto info = platform.CreateSysInfo();
    std::vector<std::pair<std::string, std::string>> seen;
    info->DeviceArrival = [&](int32_t type, int32_t, const std::string& name, int32_t) {
        // The type is the broadcast's device type, and DBT_DEVTYP_PORT is 3 in dbt.h.
        seen.emplace_back("arrival " + std::to_string(type), name);
    };
    info->DeviceRemoveComplete = [&](int32_t type, int32_t, const std::string& name, int32_t) {
        seen.emplace_back("removal " + std::to_string(type), name);
    };
    SendPortChange(platform.Window(), true, "COM7");
    SendPortChange(platform.Window(), false, "COM7");
    // Another kind of device says nothing about ports.
    DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_VOLUME, 0};
    SendMessageA(platform.Window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
    // The events can follow the message later, so the test pumps until two arrive, then pumps once
    // more so that a stray third event would also show up before the comparison.
    PumpUntil(platform, 1000, [&] { return seen.size() >= 2; });
    platform.Pump().DoEvents();
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(seen, (std::vector<P>{P{"arrival 3", "COM7"}, P{"removal 3", "COM7"}}));
}

TEST(Win32DeviceChange, AnInterfaceNotificationIsResolvedThroughTheRegistry)
{
    Win32Platform platform;
    SerialCommValues values;
    auto info = platform.CreateSysInfo();
    std::vector<std::string> seen;
    info->DeviceArrival = [&](int32_t, int32_t, const std::string& name, int32_t) { seen.push_back("+" + name); };
    info->DeviceRemoveComplete
        = [&](int32_t, int32_t, const std::string& name, int32_t) { seen.push_back("-" + name); };

    // An interface broadcast carries no port name, so the port has to be found from the registry:
    // COM12 is added before the arrival and removed before the removal.
    DEV_BROADCAST_DEVICEINTERFACE_A iface{};
    iface.dbcc_size = sizeof iface;
    iface.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    values.Add("\\Device\\TestSerialE", "COM12");
    SendMessageA(platform.Window(), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&iface));
    values.Remove("\\Device\\TestSerialE");
    SendMessageA(platform.Window(), WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, reinterpret_cast<LPARAM>(&iface));
    // There is no pumping between SendMessageA and this check, so both events must be raised while
    // the message is being handled.
    EXPECT_EQ(seen, (std::vector<std::string>{"+COM12", "-COM12"}));
}

TEST(Win32DeviceChange, TheControlReportsARemovedPortThatIsNotItsOwn)
{
    Win32Platform platform;
    ucTKR740 ctl(platform);
    ctl.UserControl_ReadProperties(true);
    // The control holds COM3 without opening it; the removal is sent as "com7" and must be
    // reported in upper case as some other port, with the current port noted.
    ctl.CommPort(3);
    std::vector<std::string> events;
    ctl.OnPort = [&](const std::string& port, const std::string& status) { events.push_back(port + " " + status); };
    SendPortChange(platform.Window(), false, "com7");
    EXPECT_TRUE(PumpUntil(platform, 2000, [&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"COM7 Remove without close (Current use COM3)"}));
}

// The rest needs the emulator on a mapped COM port.
int MappedPort()
{
    const char* s = std::getenv("TKR740_TEST_COM");
    return s ? std::atoi(s) : 0;
}

class OverEmulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_port = MappedPort();
        // GTEST_SKIP in SetUp keeps the test body from running.
        if (m_port <= 0)
            GTEST_SKIP() << "no emulator mapped (TKR740_TEST_COM)";
    }
    int m_port = 0;
};

TEST_F(OverEmulator, CommandsRateAndScanOverTheRealPort)
{
    Win32Platform platform;
    ucTKR740 ctl(platform);
    ctl.UserControl_ReadProperties(true);
    std::vector<std::string> errors;
    ctl.OnError = [&](const std::string& e) { errors.push_back(e); };
    ctl.CommPort(static_cast<int16_t>(m_port));
    ctl.PortOpen(true);
    // On failure, the last OnError text is shown to explain why the port did not open.
    ASSERT_TRUE(ctl.PortOpen()) << (errors.empty() ? "" : errors.back());
    EXPECT_NE(ctl.GetModuleName().find("TKR740"), std::string::npos);
    EXPECT_FALSE(ctl.Timeout());
    EXPECT_FALSE(ctl.GetVersion().empty());

    // The rate goes through GetCommState/SetCommState on the open handle.
    EXPECT_EQ(ctl.BaudRate(), 9600);
    ctl.BaudRate(19200);
    EXPECT_EQ(ctl.BaudRate(), 19200);
    // A rate that is refused leaves the previous rate of 19200 in effect.
    ctl.BaudRate(230400); // not a rate the driver offers
    EXPECT_EQ(ctl.BaudRate(), 19200);
    EXPECT_NE(ctl.GetModuleName().find("TKR740"), std::string::npos) << "still talking at the new rate";
    // The rate goes back to 9600, the rate the port had when it opened.
    ctl.BaudRate(9600);

    // The port is closed first; the scan must then find the emulator again on the same port
    // number.
    ctl.PortOpen(false);
    ASSERT_TRUE(ctl.AutoScan());
    EXPECT_EQ(ctl.CommPort(), m_port);
    EXPECT_NE(ctl.GetModuleName().find("TKR740"), std::string::npos);
}

TEST_F(OverEmulator, ANewPortIsTakenUpAndItsRemovalClosesIt)
{
    Win32Platform platform;
    ucTKR740 ctl(platform);
    ctl.UserControl_ReadProperties(true);
    std::vector<std::string> events;
    ctl.OnPort = [&](const std::string& port, const std::string& status) { events.push_back(port + " " + status); };
    const std::string name = "COM" + std::to_string(m_port);

    // An arrival that names the mapped port while the control holds no open port makes it open
    // that port and report "Insert".
    SendPortChange(platform.Window(), true, name);
    // The poller lets a new device settle for 4 s before it opens it.
    EXPECT_TRUE(PumpUntil(platform, 10000, [&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<std::string>{name + " Insert"}));
    EXPECT_TRUE(ctl.PortOpen());
    EXPECT_EQ(ctl.CommPort(), m_port);

    events.clear();
    // When the port in use is removed, the control closes it and reports a plain "Remove", unlike
    // the text it uses for another port.
    SendPortChange(platform.Window(), false, name);
    EXPECT_TRUE(PumpUntil(platform, 2000, [&] { return !events.empty(); }));
    EXPECT_EQ(events, (std::vector<std::string>{name + " Remove"}));
    EXPECT_FALSE(ctl.PortOpen());
}

} // namespace
} // namespace tkr740::win32_platform
