#include "VexlorMCPCommon.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "scoped_env.h"

namespace {

using fixtures::ScopedEnv;

std::string userDatabaseHome() {
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
}

TEST(SocketPath, IsTheUserIDInDecimal) {
  EXPECT_EQ(VexlorMCPTransportPaths::socketForUser(0), "/tmp/vexlor-mcp-0.sock");
  EXPECT_EQ(VexlorMCPTransportPaths::socketForUser(501), "/tmp/vexlor-mcp-501.sock");
  EXPECT_EQ(VexlorMCPTransportPaths::socketForUser(4294967295u), "/tmp/vexlor-mcp-4294967295.sock");
  EXPECT_NE(VexlorMCPTransportPaths::socketForUser(501),
            VexlorMCPTransportPaths::socketForUser(502));
}

TEST(SocketPath, DependsOnTheRealUserIDAlone) {
  const std::string expected = VexlorMCPTransportPaths::socketForUser(getuid());
  EXPECT_EQ(VexlorMCPTransportPaths::socket(), expected);

  ScopedEnv env({{"HOME", "/nonexistent/elsewhere"}, {"TMPDIR", "/var/tmp"}});
  char* cwd = getcwd(nullptr, 0);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(VexlorMCPTransportPaths::socket(), expected);
  ASSERT_EQ(chdir(cwd), 0);
  free(cwd);
}

TEST(InstalledPaths, AreJoinedOntoTheHomeDirectory) {
  struct Case {
    const char* home;
    const char* root;
  };
  const Case cases[] = {
      {"/Users/someone", "/Users/someone/.vexlor"},
      {"/Users/someone/", "/Users/someone/.vexlor"},
      {"/", "/.vexlor"},
      {"/does/not/exist", "/does/not/exist/.vexlor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    ScopedEnv home({{"HOME", c.home}});
    EXPECT_EQ(VexlorMCPTransportPaths::root(), c.root);
    EXPECT_EQ(VexlorMCPTransportPaths::helper(), std::string(c.root) + "/vexlor-macos-mcp");
    EXPECT_EQ(VexlorMCPTransportPaths::bridgeScript(),
              std::string(c.root) + "/vexlor-mcp-bridge.sh");
  }
}

TEST(InstalledPaths, FallBackToTheUserDatabaseWithoutAnAbsoluteHome) {
  const std::string expected =
      userDatabaseHome() == "/" ? "/.vexlor" : userDatabaseHome() + "/.vexlor";
  const std::optional<std::string> homes[] = {std::nullopt, "", "relative/dir"};
  for (const auto& value : homes) {
    SCOPED_TRACE(value.value_or("(unset)"));
    ScopedEnv home({{"HOME", value}});
    EXPECT_EQ(VexlorMCPTransportPaths::root(), expected);
  }
}

TEST(InstalledPaths, AreComputedAfreshOnEachCall) {
  ScopedEnv first({{"HOME", "/first"}});
  EXPECT_EQ(VexlorMCPTransportPaths::root(), "/first/.vexlor");
  ScopedEnv second({{"HOME", "/second"}});
  EXPECT_EQ(VexlorMCPTransportPaths::root(), "/second/.vexlor");
}

}  // namespace
