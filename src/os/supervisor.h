#pragma once
// The process's dealings with a supervisor that started it (systemd on Linux): telling it that the
// service is ready, and whether standard error is the journal.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::os {

// Tells the supervisor that start-up is complete ("READY=1" to $NOTIFY_SOCKET). Nothing when no
// supervisor asked for it (no NOTIFY_SOCKET) and on Windows; a failure is not the caller's concern.
void notifyReady();

// Sends `state` (lines of KEY=VALUE) as one datagram to the notification socket at `socketPath`
// (a leading "@" names an abstract socket). Linux only; an error elsewhere.
Result<void> notifyTo(const std::string& socketPath, std::string_view state);

// True when standard error is the journal's stream: $JOURNAL_STREAM names its device and inode.
// The journal stamps every line itself. Always false on Windows.
bool stderrIsJournal();

}  // namespace kavo::os
