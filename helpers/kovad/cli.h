// The kova-tool runner: finding the executable and running it to its end.
//
// runCLI is what "cli.exec" does once the service has found the tool; its
// steps (start the child on two pipes, then read both to their end and
// reap it) are declared apart so that tests can reach the failure paths of
// each. Nothing here keeps state; service::execCLI lets one run go at a
// time.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "error.h"
#include "wire.h"

namespace kovad {

// Finds the kova-tool executable: VEXLOR_KOVA_TOOL_PATH (trimmed) when set,
// else the file beside kovad's own (symlink-resolved) executable, which
// must exist. Looks afresh on every call.
support::Result<std::string> resolveCLIPath();

// Runs the tool at `path` with `args` to its end and returns its exit code
// (-1 when a signal ended it) and both output streams, or
// "run kova-tool: %w" when it could not be run.
support::Result<wire::cliExecResult> runCLI(const std::string& path,
                                            const std::vector<std::string>& args);

// Starts `path` with `args` after it (argument zero is `path` itself; a path
// without "/" is looked up in PATH), standard input on the null device,
// standard output on `outFd` and standard error on `errFd`, the environment
// and working directory of this process, default signal dispositions and an
// empty signal mask. No other descriptor of this process reaches the child.
// Starts nothing, and returns why, when an argument holds a NUL byte (it
// could not reach the child whole) or when any step of preparing the start
// fails. The caller keeps `outFd` and `errFd` and reaps the child.
support::Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& args,
                                    int outFd, int errFd);

// What a finished child wrote and how it ended.
struct processOutcome {
  int waitStatus = 0;
  std::string out;
  std::string err;
};

// Reads `outFd` and `errFd` side by side to their end, closes both (it takes
// them over) and reaps `pid`, waiting as long as the child runs. When reading
// fails, both are closed before the wait: a child blocked writing to a full
// pipe then gets EPIPE instead of waiting forever for a reader. The child is
// reaped on every path; after a failure its outcome is not returned.
support::Result<processOutcome> finishProcess(pid_t pid, int outFd, int errFd);

// Adds to `actions` a close action for every descriptor from `lowest` up that
// is open without close-on-exec at the time of the call, found through the
// system's list of this process's descriptors. It is how startProcess keeps
// those descriptors from the child where the C library has no single action
// for a whole range; a descriptor that another thread opens between this call
// and the start is not covered. Returns 0 or an error number.
int addCloseActionsForOpenDescriptors(posix_spawn_file_actions_t* actions, int lowest);

}  // namespace kovad
