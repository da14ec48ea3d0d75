#include "credentials.h"

#include <cstdlib>

namespace kovad {

std::string processEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

support::Result<credentials> loadCredentials(const EnvLookup&) {
  return support::Error("API client is not available in this build");
}

}  // namespace kovad
