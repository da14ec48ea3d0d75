// Starting a child process: the one way the project runs another program,
// for kovad's tool runner and for the process-level tests alike.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace support {

// In SpawnOptions::stdio: the null device, which the child opens itself
// (for reading as standard input, for writing otherwise).
inline constexpr int kNullDevice = -2;

struct SpawnOptions {
  // The descriptors of this process that the child gets as its standard
  // input, output and error. They stay open here for the caller to close.
  std::array<int, 3> stdio = {kNullDevice, kNullDevice, kNullDevice};
  // The child's environment as "NAME=value" entries; nullopt: this
  // process's own.
  std::optional<std::vector<std::string>> environment{};
  // Where the child starts; empty: this process's working directory.
  std::string workingDirectory{};
  // Starts the child as the leader of a new process group, which a caller
  // can then signal as a whole.
  bool newProcessGroup = false;
  // Gives every signal its default action back. Without it only SIGINT and
  // SIGPIPE get theirs (the two this program blocks or ignores), and any
  // other signal this process was started ignoring stays ignored.
  bool resetAllSignals = false;
  // Tries again for up to a second while the system refuses to run the
  // program as busy (ETXTBSY): a file just written stays open for writing in
  // any child that another thread started before that child's exec closed
  // the descriptor.
  bool retryWhileBusy = false;
};

// Starts `path` with `args` after it (argument zero is `path` itself; a path
// without "/" is looked up in PATH, as a shell would) and returns the
// child's process ID, which the caller must reap. The child gets the three
// descriptors of `options.stdio` as 0, 1 and 2 and no other descriptor of
// this process, an empty signal mask and the signal dispositions described
// at SpawnOptions.
//
// Starts nothing, and returns why, when `path` or an argument holds a NUL
// byte (it could not reach the child whole: "path holds a NUL byte: %w",
// "argument <n> holds a NUL byte: %w", counting `args` from 1), when a step
// of preparing the start fails ("prepare start: %w", e.g. for a descriptor
// in `stdio` that is not open), or when the program cannot be run
// ("<path>: %w"). The environment entries and the working directory are
// taken as they are.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args,
                    const SpawnOptions& options = {});

// Adds to `actions` a close action for every descriptor from `lowest` up that
// is open without close-on-exec at the time of the call, found through the
// system's list of this process's descriptors. It is how spawn() keeps those
// descriptors from the child where the C library has no single action for a
// whole range; a descriptor that another thread opens between this call and
// the start is not covered. Returns 0 or an error number.
int addCloseActionsForOpenDescriptors(posix_spawn_file_actions_t* actions, int lowest);

}  // namespace support
