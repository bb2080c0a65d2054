// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliOutput.h"
#include "control/link/ucTKR740.h"

namespace tkr740 {
class IPlatform;
}

namespace tkr740::cli {

class CliHost;
struct CliPlatform;

enum Exit : int { kDone = 0, kNotFound = 1, kUsage = 2, kSystem = 3 };

// One run of the tool: the control on the host's platform, one command, its
// output. The reader's one-shot commands are in Session.cpp, watching and
// waiting for cards in SessionWatch.cpp.
class Session {
public:
    Session(const Invocation& inv, CliHost& host, CliPlatform& platform, Output& out);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int Run();

private:
    int Dispatch();
    std::string PortName() const;
    int TakeReader();
    bool ScanForReader(const std::string& szDefPort = {});
    std::string WithOpenFailure(const std::string& text);
    int NotFound();
    int NoAnswer(const std::string& text);
    int NoReply();
    void ReportError(const std::string& text);

    int Ports();
    int Scan();
    int Info();
    int Read();
    int Signal();
    int Send();

    std::string WaitForCard(int seconds);
    int Watch();
    void Stop();
    void StopIfOutputFailed();
    void Event(const std::string& human, const char* event, std::initializer_list<Field> fields);

    const Invocation& m_inv;
    CliHost& m_host;
    IPlatform& m_platform;
    std::function<std::optional<std::string>(int16_t)> m_lossReason;
    Output& m_out;
    std::unique_ptr<ucTKR740> m_ctl;
    bool m_scanning = false;
    std::set<int16_t> m_scanFailures; // ports whose failed open this scan has reported
    std::vector<std::string> m_refusals; // ports that refused the last scan, with why
    bool m_watching = false;
    bool m_stop = false;
};

} // namespace tkr740::cli
