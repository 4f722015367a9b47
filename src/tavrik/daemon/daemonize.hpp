// Turning the started process into a background daemon.
//
// `tavrikd_main` calls `daemonize()` once, without "-n", after the logging
// set-up and before the runner opens any connection. On return the caller is
// the daemon:
//   - detached: fork, a new session (no controlling terminal, not in its
//     starter's process group), fork again (it can never reacquire a
//     terminal); the process that was started ends with status 0 at once;
//   - working directory "/", so it holds no mount busy (a relative path such
//     as the default forecast file now names a file in "/");
//   - file-creation mask 022;
//   - every inherited descriptor above 2 closed, except those in `keep`;
//   - standard input, output and error bound to /dev/null: the log handler
//     keeps writing to standard error, so a daemon shows no log output;
//   - SIGTSTP, SIGTTIN and SIGTTOU ignored (no terminal to stop for).
// No PID file is written and no user or group is changed. Standard streams
// are flushed before the first fork, so nothing buffered is written twice.
//
// A failure throws std::system_error; the starter has then not exited yet, or
// the failing step runs in the detached process, whose status is 1 as for any
// other error.
#pragma once

#include <vector>

namespace tavrik {

void daemonize(const std::vector<int>& keep = {});

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. A
// supervisor may start the daemon so; the first descriptors it opened itself
// (the interrupt pipe) would otherwise take those numbers, and its log lines
// or the inspection shell's reads would land in them. Called first thing by
// the process entry. False when /dev/null cannot be opened.
bool open_closed_standard_descriptors();

}  // namespace tavrik
