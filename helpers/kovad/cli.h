// The kova-tool runner: finding the executable and running it to its end.
//
// runCLI is what "cli.exec" does once the service has found the tool: it
// starts the child on two pipes through support::spawn, then reads both to
// their end and reaps it. That last step is declared apart so that tests can
// reach its failure paths. Nothing here keeps state; service::execCLI lets
// one run go at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "chunked_text.h"
#include "error.h"
#include "posix.h"
#include "wire.h"

namespace kovad {

// Finds the kova-tool executable: VEXLOR_KOVA_TOOL_PATH (trimmed) when set,
// else the file beside kovad's own (symlink-resolved) executable, which
// must exist. Looks afresh on every call.
support::Result<std::string> resolveCLIPath();

// Runs the tool at `path` with `args` to its end and returns its exit code
// (-1 when a signal ended it) and both output streams, or
// "run kova-tool: %w" when it could not be run. The tool reads the null
// device and gets this process's environment and working directory, started
// as support::spawn starts every child.
support::Result<wire::cliExecResult> runCLI(const std::string& path,
                                            const std::vector<std::string>& args);

// What a finished child wrote and how it ended.
struct processOutcome {
  int waitStatus = 0;
  support::ChunkedText out;
  support::ChunkedText err;
};

// Reads `out` and `err` side by side to their end, closes both and reaps
// `pid`, waiting as long as the child runs. When reading fails, both are
// closed before the wait: a child blocked writing to a full pipe then gets
// EPIPE instead of waiting forever for a reader. The child is reaped on every
// path; after a failure its outcome is not returned.
support::Result<processOutcome> finishProcess(pid_t pid, support::UniqueFd out,
                                              support::UniqueFd err);

}  // namespace kovad
