// SPDX-License-Identifier: MIT
#pragma once

namespace tkr740::cli {

// Whether standard error is the systemd journal's stream: $JOURNAL_STREAM
// ("DEVICE:INODE") names the very file that descriptor 2 is.
bool StderrIsJournal();

} // namespace tkr740::cli
