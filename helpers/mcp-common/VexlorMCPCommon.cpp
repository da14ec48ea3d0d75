#include "VexlorMCPCommon.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace VexlorMCPTransportPaths {
namespace {

// Appends `component` after exactly one "/", whatever `base` ends with.
std::string join(std::string_view base, std::string_view component) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string path(base);
  path += '/';
  path += component;
  return path;
}

std::string homeDirectory() {
  // A relative $HOME would make every location relative to whatever the
  // working directory happens to be.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;

  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      return found->pw_dir;
    }
    return "/";
  }
}

}  // namespace

std::string root() { return join(homeDirectory(), ".vexlor"); }

std::string helper() { return join(root(), "vexlor-macos-mcp"); }

std::string bridgeScript() { return join(root(), "vexlor-mcp-bridge.sh"); }

std::string socket() { return socketForUser(getuid()); }

std::string socketForUser(uint32_t userID) {
  return join("/tmp", "vexlor-mcp-" + std::to_string(userID) + ".sock");
}

}  // namespace VexlorMCPTransportPaths
