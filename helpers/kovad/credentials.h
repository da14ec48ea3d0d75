// Loading the API key of a session from the environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"
#include "requester.h"

namespace kovad {

// Looks up an environment variable; empty when unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The lookup of the process environment.
std::string processEnv(std::string_view name);

support::Result<credentials> loadCredentials(const EnvLookup& env);

}  // namespace kovad
