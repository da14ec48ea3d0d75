#include "scoped_env.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

namespace fixtures {
namespace {

const char* const kWasSet = "SCOPED_ENV_TEST_WAS_SET";
const char* const kWasUnset = "SCOPED_ENV_TEST_WAS_UNSET";

std::optional<std::string> value(const char* name) {
  const char* v = ::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, ChangesForTheScopeAndPutsBackWhatWasThere) {
  ASSERT_EQ(::setenv(kWasSet, "before", 1), 0);
  ASSERT_EQ(::unsetenv(kWasUnset), 0);
  {
    ScopedEnv outer({{kWasSet, std::nullopt}, {kWasUnset, "outer"}});
    EXPECT_EQ(value(kWasSet), std::nullopt);
    EXPECT_EQ(value(kWasUnset), "outer");
    {
      ScopedEnv inner({{kWasSet, ""}, {kWasUnset, "inner"}});
      EXPECT_EQ(value(kWasSet), "");
      EXPECT_EQ(value(kWasUnset), "inner");
    }
    EXPECT_EQ(value(kWasSet), std::nullopt);
    EXPECT_EQ(value(kWasUnset), "outer");
  }
  EXPECT_EQ(value(kWasSet), "before");
  EXPECT_EQ(value(kWasUnset), std::nullopt);
  ::unsetenv(kWasSet);
}

TEST(ScopedEnv, ARefusedChangeFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        ScopedEnv env({{"SCOPED=ENV", "x"}});
      },
      std::string("setenv SCOPED=ENV: ") + std::strerror(EINVAL));
}

}  // namespace
}  // namespace fixtures
