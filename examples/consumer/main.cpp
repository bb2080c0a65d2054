// SPDX-License-Identifier: MIT
// Finds the reader, then prints every card presented until interrupted, with
// a beep for each.
//   read-cards [COMn...]   scan only the ports named (all of them when none)
//   read-cards --check     construct the control on both platforms and catch
//                          a port error, without touching any port
#include <tkr740/tkr740.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// A platform of the program's own: the default one, with its port list cut
// down to the ports named on the command line.
class ChosenPortsPlatform final : public tkr740::IPlatform {
public:
    ChosenPortsPlatform(tkr740::IPlatform& base, std::vector<int16_t> anPorts)
        : m_base(base)
        , m_ports(base.PortList(), std::move(anPorts))
    {
    }

    tkr740::IClock& Clock() override { return m_base.Clock(); }
    tkr740::IMessagePump& Pump() override { return m_base.Pump(); }
    tkr740::ILineRate& LineRate() override { return m_base.LineRate(); }
    tkr740::IPortList& PortList() override { return m_ports; }
    std::unique_ptr<tkr740::ITimer> CreateTimer() override { return m_base.CreateTimer(); }
    std::unique_ptr<tkr740::IMSComm> CreateComm() override { return m_base.CreateComm(); }
    std::unique_ptr<tkr740::ISysInfo> CreateSysInfo() override { return m_base.CreateSysInfo(); }
    std::optional<tkr740::OpenFailure> LastOpenFailure(int16_t nPort) const override
    {
        return m_base.LastOpenFailure(nPort);
    }

private:
    class ChosenPorts final : public tkr740::IPortList {
    public:
        ChosenPorts(tkr740::IPortList& base, std::vector<int16_t> anPorts)
            : m_base(base)
            , m_anPorts(std::move(anPorts))
        {
        }
        std::vector<tkr740::PortEntry> Ports() override
        {
            std::vector<tkr740::PortEntry> entries = m_base.Ports();
            if (!m_anPorts.empty())
                std::erase_if(entries, [this](const tkr740::PortEntry& e) {
                    return std::find(m_anPorts.begin(), m_anPorts.end(), e.nNumber) == m_anPorts.end();
                });
            return entries;
        }

    private:
        tkr740::IPortList& m_base;
        std::vector<int16_t> m_anPorts;
    };

    tkr740::IPlatform& m_base;
    ChosenPorts m_ports;
};

// "COM7" is 7; anything else 0.
int16_t PortNumber(const char* szArg)
{
    if (std::strncmp(szArg, "COM", 3) != 0)
        return 0;
    char* end = nullptr;
    long n = std::strtol(szArg + 3, &end, 10);
    return *end == '\0' && n >= 1 && n <= 255 ? static_cast<int16_t>(n) : 0;
}

int Check()
{
    tkr740::ucTKR740 onDefault;
    ChosenPortsPlatform platform(tkr740::DefaultPlatform(), {});
    tkr740::ucTKR740 onOwn(platform);
    onOwn.UserControl_ReadProperties(true);
    std::cout << "control ready, port open: " << (onOwn.PortOpen() || onDefault.PortOpen() ? "yes" : "no") << "\n";
    // Writing to a port that is not open: the library throws, we catch by type.
    try {
        platform.CreateComm()->Output({'B'});
    } catch (const tkr740::CommError& e) {
        std::cout << "caught CommError " << e.Number() << ": " << e.Description() << "\n";
        return 0;
    }
    std::cerr << "writing to a closed port raised no CommError\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the default platform runs on Qt's event loop
    std::vector<int16_t> anPorts;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--check") == 0)
            return Check();
        int16_t nPort = PortNumber(argv[i]);
        if (nPort == 0) {
            std::cerr << "usage: read-cards [--check | COMn...]\n";
            return 2;
        }
        anPorts.push_back(nPort);
    }

    ChosenPortsPlatform platform(tkr740::DefaultPlatform(), anPorts);
    tkr740::ucTKR740 reader(platform);
    reader.UserControl_ReadProperties(true);
    reader.OnError = [](const std::string& e) { std::cerr << "error: " << e << "\n"; };
    reader.OnCard = [&reader](const std::string& card) {
        std::cout << card << std::endl;
        try {
            reader.Beep();
        } catch (const tkr740::CommError& e) { // a write error reaches the caller
            std::cerr << "reader unreachable: " << e.what() << "\n";
        }
    };
    reader.OnPort
        = [](const std::string& port, const std::string& status) { std::cout << port << " " << status << std::endl; };
    if (!reader.AutoScan()) {
        std::cerr << "no reader found\n";
        return 1;
    }
    std::cout << "reader on COM" << reader.CommPort() << ": " << reader.GetModuleName() << std::endl;
    return app.exec();
}
