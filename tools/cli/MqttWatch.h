// SPDX-License-Identifier: MIT
#pragma once
// `watch --mqtt`: the watch's events to P/event, the reader's state to the
// retained P/status, and P/command run on the reader with the result on P/reply.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "CliArgs.h"
#include "MqttLink.h"

namespace tkr740 {
class ucTKR740;
}

namespace tkr740::cli {

class Output;

class MqttWatch {
public:
    // reportError: the watch's own error path (standard error and an error event).
    MqttWatch(const Invocation& inv, ucTKR740& ctl, Output& out, std::function<void(const std::string&)> reportError);
    ~MqttWatch();
    MqttWatch(const MqttWatch&) = delete;
    MqttWatch& operator=(const MqttWatch&) = delete;

    // Starts connecting and takes every watch event from out. Error text, empty when fine.
    std::string Start();
    // The reader has been taken up or the search begun: status and commands may run.
    void Run();
    // Offline status, the queue drained for a moment, disconnected.
    void Finish();

private:
    void OnEvent(std::string_view event, const std::string& json);
    void Schedule(std::function<void()> job);
    void RunJobs();
    void RefreshStatus();
    void RunCommand(const std::string& payload);

    const Invocation& m_inv;
    ucTKR740& m_ctl;
    Output& m_out;
    std::function<void(const std::string&)> m_reportError;
    std::unique_ptr<MqttLink> m_link;
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false; // jobs may pump events: never two at once
    bool m_started = false;
    bool m_scheduled = false;
    std::string m_statusPort; // the port whose module and version P/status shows
    std::string m_openModule; // the module name of the "open" event, as JSON
};

// The default topic prefix: tkr740/<hostname>/<COMn or scan>.
std::string DefaultMqttPrefix(int port);

} // namespace tkr740::cli
