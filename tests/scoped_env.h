// Changes to this process's environment for the length of a scope.
//
//   fixtures::ScopedEnv env({{"HTTPS_PROXY", "http://proxy.test:1"}, {"NO_PROXY", std::nullopt}});
//
// A value sets the variable, nullopt removes it. The destructor puts every
// named variable back as it was before: set to its old value, or removed.
// Scopes nest: an inner one restores what the outer one made. A change the
// C library refuses (a name holding "=", say) fails the running test.
//
// The environment is shared by the whole process and setenv is not
// thread-safe: make changes while no other thread of the test reads it.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace fixtures {

class ScopedEnv {
 public:
  using Change = std::pair<std::string, std::optional<std::string>>;

  // An initializer list rather than a map: with one pair, `({{"A", "x"}})`
  // would otherwise also read as a copy of a ScopedEnv made from it.
  explicit ScopedEnv(std::initializer_list<Change> changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Each changed variable with its value before the first change.
  std::map<std::string, std::optional<std::string>> previous_;
};

}  // namespace fixtures
