// Looks for byte strings in the memory of another process, as someone
// holding a core image of it would: every readable, writable mapping (heap,
// anonymous memory, stacks, data segments), freed blocks included.
//
//   auto hits = fixtures::findInMemory(kovad.pid(), {token});
//   if (!hits) GTEST_SKIP() << hits.error().text();
//   EXPECT_TRUE(hits->empty());
//
// Reading /proc/<pid>/mem needs ptrace access to the process: root, or its
// parent where Yama restricts ptrace to descendants. The process keeps
// running while it is read, so it should be idle (waiting for input).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace fixtures {

struct MemoryHit {
  size_t needle = 0;  // index into the needles searched for
  uintptr_t address = 0;
  std::string mapping;  // the line of /proc/<pid>/maps it lies in
  std::string around;   // up to 32 bytes before and after, non-printable bytes as "."
};

// Every place where one of `needles` (none empty) lies in the readable,
// writable mappings of `pid`. Fails when the process's memory cannot be
// read at all; a mapping that goes away or refuses a read while it is
// scanned is passed over. Mappings of 1 GiB and more are passed over too:
// they are the reservations of sanitizer shadow memory, which holds no
// program data, and reading them would take hours.
support::Result<std::vector<MemoryHit>> findInMemory(pid_t pid,
                                                     const std::vector<std::string>& needles);

}  // namespace fixtures
