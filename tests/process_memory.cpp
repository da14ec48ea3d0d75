#include "process_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "posix.h"

namespace fixtures {
namespace {

constexpr uintptr_t kLargestMapping = uintptr_t(1) << 30;
constexpr size_t kChunk = size_t(1) << 20;

struct mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string line;
};

std::vector<mapping> writableMappings(pid_t pid) {
  std::vector<mapping> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // "start-end perms offset dev inode [path]", addresses in hex.
    size_t dash = line.find('-');
    size_t space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || space + 2 >= line.size()) {
      continue;
    }
    if (line[space + 1] != 'r' || line[space + 2] != 'w') continue;
    mapping m;
    m.start = std::stoull(line.substr(0, dash), nullptr, 16);
    m.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    m.line = line;
    if (m.end - m.start >= kLargestMapping) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::string printable(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '.';
  }
  return out;
}

}  // namespace

support::Result<std::vector<MemoryHit>> findInMemory(pid_t pid,
                                                     const std::vector<std::string>& needles) {
  const std::string memPath = "/proc/" + std::to_string(pid) + "/mem";
  const support::UniqueFd mem(::open(memPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) {
    const int error = errno;
    return support::errnoError("open " + memPath, error);
  }
  size_t longest = 1;
  for (const auto& needle : needles) longest = std::max(longest, needle.size());

  std::vector<MemoryHit> hits;
  bool readAny = false;
  std::string window;
  for (const auto& m : writableMappings(pid)) {
    // Each chunk is searched together with the tail of the one before, so
    // a needle that straddles two chunks is found once, in the later one.
    window.clear();
    for (uintptr_t at = m.start; at < m.end;) {
      const size_t carried = window.size();
      const size_t want = std::min<uintptr_t>(kChunk, m.end - at);
      window.resize(carried + want);
      ssize_t n = ::pread(mem.get(), window.data() + carried, want, off_t(at));
      if (n <= 0) break;
      readAny = true;
      window.resize(carried + size_t(n));
      const uintptr_t base = at - carried;
      for (size_t i = 0; i < needles.size(); i++) {
        const std::string& needle = needles[i];
        for (size_t p = window.find(needle); p != std::string::npos;
             p = window.find(needle, p + 1)) {
          if (p + needle.size() <= carried) continue;  // reported with the chunk before
          const size_t from = p >= 32 ? p - 32 : 0;
          hits.push_back(
              {i, base + p, m.line,
               printable(std::string_view(window).substr(from, p - from + needle.size() + 32))});
        }
      }
      at += size_t(n);
      const size_t keep = std::min(window.size(), longest - 1);
      window.erase(0, window.size() - keep);
    }
  }
  if (!readAny) return support::Error("no mapping of " + memPath + " could be read");
  return hits;
}

}  // namespace fixtures
