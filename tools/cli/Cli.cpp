// SPDX-License-Identifier: MIT
#include "Cli.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliHost.h"
#include "CliOutput.h"
#include "CliPlatform.h"
#include "Journal.h"
#include "Session.h"

namespace tkr740::cli {

int RunCli(int argc, char** argv)
{
    std::vector<std::string> args;
    // argv[0] is skipped here and is passed on later only to MakeHost.
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    ParseResult parsed = ParseCommandLine(args);
    Output out(parsed.inv.json);
    out.SetJournalPrefixes(StderrIsJournal());
    if (!parsed.error.empty()) {
        out.Error(parsed.error + " (see tkr740 --help)");
        return kUsage;
    }
    const Invocation& inv = parsed.inv;
    if (inv.help || inv.version) {
        const std::string text = inv.help ? HelpText(inv.command) : VersionText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The exit status also depends on the flush, so a failed write to standard output ends
        // with kSystem rather than kDone.
        return std::fflush(stdout) == 0 ? kDone : kSystem;
    }

    std::unique_ptr<CliHost> host = MakeHost(argv[0]);
    // The host can refuse an invocation that parsed correctly; that is reported as bad usage, like
    // a parse error.
    if (std::string refusal = host->Refusal(inv); !refusal.empty()) {
        out.Error(refusal + " (see tkr740 --help)");
        return kUsage;
    }
    try {
        int rc;
        {
            // Platform notes go to the same Output as the session's results; the braces destroy
            // session and platform before the EPIPE check that follows.
            CliPlatform platform = host->MakePlatform(inv, [&out](const std::string& text) { out.Note(text); });
            Session session(inv, *host, platform, out);
            rc = session.Run();
        }
        // The port is closed by now; end as a pipe's writer ends when its reader is gone.
        if (out.Failed() && out.FailureErrno() == EPIPE)
            host->EndAsClosedPipeWriter();
        return rc;
    } catch (const std::exception& e) {
        out.Error(e.what());
        return kSystem;
    }
}

} // namespace tkr740::cli
