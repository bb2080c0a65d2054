// SPDX-License-Identifier: MIT
#pragma once
// What the tool needs of the system it runs on besides the platform: an
// event loop to run the platform on, and the user's stop requests (Ctrl-C,
// SIGTERM). One implementation per system, each in a file of its own.
#include <functional>
#include <memory>
#include <string>

#include "CliArgs.h"
#include "CliPlatform.h"

namespace tkr740::cli {

class CliHost {
public:
    virtual ~CliHost() = default;
    // Options this system cannot honour; empty when all is well.
    virtual std::string Refusal(const Invocation& inv) const = 0;
    // The platform the options ask for, on this host's event loop; notes for
    // people go to onNotice.
    virtual CliPlatform MakePlatform(const Invocation& inv, std::function<void(const std::string&)> onNotice) = 0;
    // From now on each stop request calls onStop on the loop's thread, until
    // UnwatchStopRequests. False, with the reason, when they cannot be caught.
    virtual bool WatchStopRequests(std::function<void()> onStop, std::string& szError) = 0;
    virtual void UnwatchStopRequests() = 0;
    // Runs the platform's events until Quit().
    virtual void Exec() = 0;
    virtual void Quit() = 0;
    // Standard output's reader went away: end the way a pipe's writer does
    // on this system (returns where there is no such way).
    virtual void EndAsClosedPipeWriter() = 0;
};

// This system's host; made once, before anything else runs.
std::unique_ptr<CliHost> MakeHost(char* argv0);

} // namespace tkr740::cli
