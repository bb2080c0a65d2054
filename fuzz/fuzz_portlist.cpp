// SPDX-License-Identifier: MIT
// The port list over a fake sysfs tree and port directory built from the
// input in a private temporary directory: odd names, odd attributes, links
// that loop or dangle. The list must come out well-formed, whatever it holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PortName.h"
#include "platform/linux/LinuxPortList.h"

using namespace tkr740;
using tkr740::linux_platform::LinuxPortList;

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_portlist: %s\n", what);
        std::abort();
    }
}

// A private directory under $TMPDIR for the whole run, removed when the
// fuzzer exits.
class RunDir {
public:
    RunDir()
    {
        std::error_code ec;
        std::string tmpl = (std::filesystem::temp_directory_path(ec) / "tkr740-fuzz-portlist-XXXXXX").string();
        if (ec || !mkdtemp(tmpl.data()))
            std::abort();
        m_path = tmpl;
    }
    ~RunDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    RunDir(const RunDir&) = delete;
    RunDir& operator=(const RunDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

const std::string& Root()
{
    static const RunDir dir;
    return dir.Path();
}

// A file name from the input: no '/', no NUL, not "." or "..".
std::string Name(FuzzedDataProvider& in)
{
    static const char* const kNames[] = {"ttyS0", "ttyS3", "ttyS4", "ttyUSB0", "ttyUSB5", "ttyUSB6", "ttyACM0",
        "ttyACM05", "ttyAMA0", "rfcomm1", "console", "COM1", "com7", "COM016", "COM255", "COM256", "COM", "COM0"};
    if (in.ConsumeBool())
        return kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
    std::string s = in.ConsumeRandomLengthString(24);
    for (char& c : s)
        if (c == '/' || c == '\0')
            c = '_';
    if (s.empty() || s == "." || s == "..")
        s = "x";
    return s;
}

void WriteFile(const std::string& path, const std::string& text)
{
    // An earlier step may have made this path a FIFO with no reader: an
    // ordinary open for writing would wait for one for ever.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    if (::write(fd, text.data(), text.size()) < 0) { }
    ::close(fd);
}

// An attribute: missing, text, a directory, a FIFO, unreadable, or a dangling link.
void Attribute(FuzzedDataProvider& in, const std::string& path)
{
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
        break;
    case 1:
    case 2:
        WriteFile(path, in.ConsumeRandomLengthString(300));
        break;
    case 3:
        ::mkdir(path.c_str(), 0700);
        break;
    case 4:
        ::mkfifo(path.c_str(), 0600);
        break;
    case 5:
        WriteFile(path, "1");
        ::chmod(path.c_str(), 0);
        break;
    default:
        (void)::symlink("missing", path.c_str());
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const std::string base = Root() + "/t";
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    const std::string sys = base + "/sys", classDir = sys + "/class/tty", ports = base + "/ports",
                      devices = sys + "/devices";
    std::filesystem::create_directories(classDir, ec);
    std::filesystem::create_directories(devices + "/usb1/1-1/1-1:1.0", ec);
    WriteFile(devices + "/usb1/1-1/idVendor", "0403\n");
    WriteFile(devices + "/usb1/1-1/product", in.ConsumeRandomLengthString(40));
    ::mkdir(ports.c_str(), 0700);
    Attribute(in, classDir + "/console/active");

    const int nTty = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < nTty; ++i) {
        const std::string dir = classDir + "/" + Name(in);
        ::mkdir(dir.c_str(), 0700);
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            break; // no device: not a port
        case 1:
            (void)::symlink((devices + "/usb1/1-1/1-1:1.0").c_str(), (dir + "/device").c_str());
            break;
        case 2:
            (void)::symlink((dir + "/device").c_str(), (dir + "/device").c_str());
            break; // a loop
        default:
            ::mkdir((dir + "/device").c_str(), 0700);
            break;
        }
        Attribute(in, dir + "/type");
        Attribute(in, dir + "/console");
    }

    // Port directory links; targets from a fixed set, never a real serial device.
    const int nLinks = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < nLinks; ++i) {
        const std::string link = ports + "/" + Name(in);
        static const char* const kTargets[] = {"/dev/null", "/dev/zero", "", "missing", "/", "/dev/full"};
        std::string target = kTargets[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTargets) - 1)];
        if (target.empty())
            target = link; // points to itself
        else if (target == "missing")
            target = base + "/missing";
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
            WriteFile(link, "not a link");
        else
            (void)::symlink(target.c_str(), link.c_str());
    }
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
        ::chmod(ports.c_str(), 0770); // writable by others: refused as a whole

    LinuxPortList::Config cfg;
    cfg.sysfsRoot = sys;
    cfg.portsDir = ports;
    cfg.systemPorts = in.ConsumeBool();
    cfg.onNotice = [](const std::string&) {};
    LinuxPortList list(cfg);
    const auto entries = list.Ports();
    std::size_t usable = 0;
    for (const PortEntry& e : list.Listing()) {
        Check(e.nNumber >= 1 && e.nNumber <= 255, "listed number out of range");
        usable += e.szRefused.empty() ? 1 : 0;
    }
    Check(usable == entries.size(), "the listing's usable entries differ from the list");

    std::set<int16_t> seen;
    int16_t last = 0;
    for (const PortEntry& e : entries) {
        Check(e.nNumber >= 1 && e.nNumber <= 255, "number out of range");
        Check(e.nNumber > last, "list not ordered by number, or a number twice");
        last = e.nNumber;
        Check(e.szName == "COM" + std::to_string(e.nNumber), "name does not match number");
        Check(!e.szDevice.empty() && e.szDevice[0] == '/', "device path not absolute");
        for (const std::string* s : {&e.szVendorId, &e.szProductId, &e.szManufacturer, &e.szProduct, &e.szSerial})
            for (char c : *s)
                Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "control character in an attribute");
        if (!cfg.systemPorts) {
            struct stat st { };
            Check(::stat(e.szDevice.c_str(), &st) == 0 && S_ISCHR(st.st_mode), "linked entry is no device");
            Check(linux_platform::LineRefusal(st, list.Guard()).empty(), "linked entry is no serial line");
        }
    }
    for (const std::string& name : {std::string(reinterpret_cast<const char*>(data), size)}) {
        const int16_t d = ComNumber(name);
        Check(d == 0 || (d >= 1 && d <= 255 && name.size() >= 4), "ComNumber");
        const int16_t f = LinuxPortList::FixedNumber(name);
        Check(f >= 0 && f <= 16, "FixedNumber");
    }
    std::filesystem::remove_all(base, ec);
    return 0;
}
