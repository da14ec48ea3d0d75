#include "scoped_env.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace fixtures {

namespace {

// Sets or removes `name`; false (and a failure of the running test) when the
// C library refuses.
bool apply(const std::string& name, const std::optional<std::string>& value) {
  int rc = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (rc != 0) {
    ADD_FAILURE() << (value ? "setenv " : "unsetenv ") << name << ": " << std::strerror(errno);
  }
  return rc == 0;
}

}  // namespace

ScopedEnv::ScopedEnv(std::initializer_list<Change> changes) {
  for (const auto& [name, value] : changes) {
    const char* old = ::getenv(name.c_str());
    std::optional<std::string> before =
        old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    // A variable left unchanged has nothing to put back.
    if (apply(name, value)) previous_.emplace(name, std::move(before));
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : previous_) apply(name, value);
}

}  // namespace fixtures
