// kova-tool runs: in-process through service::execCLI for what a tool sees
// and returns, and through the kovad program for how the tool is found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "cli.h"
#include "process.h"
#include "service.h"
#include "subprocess.h"

namespace kovad {
namespace {

using fixtures::Process;
using fixtures::TempDir;
using fixtures::writeScript;

struct CliFixture : ::testing::Test {
  TempDir dir;
  std::string toolPath = dir.file("kova-tool");
  service svc{"test", [] { return support::Result<credentials>(support::Error("unused")); },
              [](const credentials&) { return std::shared_ptr<requester>(); },
              [this] { return support::Result<std::string>(toolPath); }};

  support::Result<wire::cliExecResult> runTool(const std::string& body,
                                               const std::vector<std::string>& args = {}) {
    EXPECT_TRUE(writeScript(toolPath, "#!/bin/sh\n" + body));
    return svc.execCLI(args);
  }
};

TEST_F(CliFixture, ExitCodesAndOutput) {
  struct Case {
    const char* body;
    int64_t exitCode;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo ok\n", 0, "ok\n", ""},
      {"echo line\nexit 3\n", 3, "line\n", ""},
      {"echo usage >&2\nexit 2\n", 2, "", "usage\n"},
      {"exit 255\n", 255, "", ""},
      {"printf partial\nkill -KILL $$\n", -1, "partial", ""},
      {"cat; echo \"eof:$?\"\n", 0, "eof:0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = runTool(c.body);
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(result->ExitCode, c.exitCode);
    EXPECT_EQ(result->Stdout, c.out);
    EXPECT_EQ(result->Stderr, c.err);
  }
}

TEST_F(CliFixture, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"a b", "\"q\"", "it's", "x;rm -rf /", "$HOME", "", "*"};
  auto result = runTool("for a in \"$0\" \"$@\"; do printf '[%s]' \"$a\"; done\n", args);
  ASSERT_TRUE(result.ok()) << result.error().text();
  std::string want = "[" + toolPath + "]";
  for (const auto& a : args) want += "[" + a + "]";
  EXPECT_EQ(result->Stdout, want);
}

TEST_F(CliFixture, BigOutputOnBothStreamsDoesNotBlock) {
  auto result = runTool(
      "head -c 4194304 /dev/zero | tr '\\000' o &\n"
      "head -c 3145728 /dev/zero | tr '\\000' e >&2\n"
      "wait\n");
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->Stdout, std::string(4 << 20, 'o'));
  EXPECT_EQ(result->Stderr, std::string(3 << 20, 'e'));
}

TEST_F(CliFixture, ToolSeesOnlyTheStandardDescriptors) {
  // A socket left open without close-on-exec, as an API connection might be.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(::dup2(sock, 57), 57);
  ::close(sock);
  // ls runs as a child of the shell and lists the shell's descriptors.
  auto result = runTool("exec 2>&1\nls -l /proc/$$/fd\n");
  ::close(57);
  ASSERT_TRUE(result.ok()) << result.error().text();
  std::set<std::string> fds;
  std::istringstream lines(result->Stdout.str());
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t name = line.rfind(' ', arrow - 1) + 1;
    std::string fd = line.substr(name, arrow - name);
    std::string target = line.substr(arrow + 4);
    fds.insert(fd);
    // Besides the standard three, the shell keeps only its script open.
    if (fd != "0" && fd != "1" && fd != "2") {
      EXPECT_EQ(target, toolPath) << line;
    }
  }
  EXPECT_EQ(fds.count("0") + fds.count("1") + fds.count("2"), 3u) << result->Stdout;
  EXPECT_EQ(fds.count("57"), 0u);
}

TEST_F(CliFixture, FailuresToStartAreErrors) {
  toolPath = dir.file("missing");
  auto result = svc.execCLI({});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text().rfind("run kova-tool: ", 0), 0u) << result.error().text();
  EXPECT_EQ(result.error().text(), "run kova-tool: " + toolPath + ": " + std::strerror(ENOENT));
}

TEST_F(CliFixture, FailedCollectionStillEndsTheChild) {
  // More than a pipe holds: the tool blocks until its output is read.
  ASSERT_TRUE(writeScript(toolPath, "#!/bin/sh\nexec head -c 4194304 /dev/zero\n"));
  auto out = support::makePipe();
  ASSERT_TRUE(out.ok()) << out.error().text();
  auto pid = support::spawn(toolPath, {},
                            {.stdio = {support::kNullDevice, out->write.get(), STDERR_FILENO}});
  out->write.reset();
  ASSERT_TRUE(pid.ok()) << pid.error().text();
  // A directory polls as readable but fails to read: collection fails while
  // the tool still waits on its full output pipe.
  support::UniqueFd unreadable(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(unreadable.valid());
  auto finished = std::async(std::launch::async, [&] {
    return finishProcess(*pid, std::move(out->read), std::move(unreadable));
  });
  if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the tool was left blocked on its output";
    ::kill(*pid, SIGKILL);
  }
  auto outcome = finished.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().text(), std::string("read: ") + std::strerror(EISDIR));
}

// How kovad finds the tool, through the real program and its environment.
struct CliLookup : ::testing::Test {
  TempDir dir;

  // Copies kovad into `dir` (the tool is looked for beside it).
  std::string installKovad(const std::string& subdir) {
    std::filesystem::create_directories(dir.file(subdir));
    std::string path = dir.file(subdir + "/kovad");
    std::filesystem::copy_file(std::string(VEXLOR_BIN_DIR) + "/kovad", path);
    return path;
  }

  std::string exec(const fixtures::ProcessOptions& options, const std::string& params = "") {
    Process p(options);
    EXPECT_TRUE(p.started()) << p.startError();
    p.writeStdin(R"({"id":"1","method":"cli.exec")" +
                 (params.empty() ? std::string() : ",\"params\":" + params) + "}\n");
    p.closeStdin();
    auto out = p.readStdoutLine();
    EXPECT_EQ(p.waitExit(), 0);
    return out.value_or("<timeout>");
  }
};

TEST_F(CliLookup, OverrideIsTrimmedAndNotCheckedForExistence) {
  ASSERT_TRUE(writeScript(dir.file("tool with space"), "#!/bin/sh\necho \"$#:$1\"\n"));
  EXPECT_EQ(exec({.path = installKovad("bin"),
                  .env = {{"VEXLOR_KOVA_TOOL_PATH", " \t" + dir.file("tool with space") + " \n"}}},
                 R"({"args":["x y"]})"),
            R"({"id":"1","result":{"exitCode":0,"stdout":"1:x y\n"}})");
  std::string out =
      exec({.path = installKovad("bin2"), .env = {{"VEXLOR_KOVA_TOOL_PATH", dir.file("nowhere")}}});
  EXPECT_EQ(
      out.rfind(
          R"({"id":"1","error":{"code":-32603,"message":"cli exec failed","data":"run kova-tool: )",
          0),
      0u)
      << out;
  const std::string data = "run kova-tool: " + dir.file("nowhere") + ": " + std::strerror(ENOENT);
  EXPECT_EQ(out, R"({"id":"1","error":{"code":-32603,"message":"cli exec failed","data":")" + data +
                     "\"}}");
}

TEST_F(CliLookup, MissingToolBesideKovad) {
  std::string kovad = installKovad("bin");
  std::string out = exec({.path = kovad, .env = {{"VEXLOR_KOVA_TOOL_PATH", std::nullopt}}});
  EXPECT_EQ(
      out,
      R"({"id":"1","error":{"code":-32603,"message":"cli exec failed","data":"kova-tool not found next to kovad: stat )" +
          dir.file("bin/kova-tool") + ": " + std::strerror(ENOENT) + "\"}}");
}

TEST_F(CliLookup, SymbolicLinkInAnotherDirectoryFindsToolBesideTarget) {
  std::string kovad = installKovad("real");
  ASSERT_TRUE(writeScript(dir.file("real/kova-tool"), "#!/bin/sh\necho real\n"));
  std::filesystem::create_directories(dir.file("links"));
  ASSERT_TRUE(writeScript(dir.file("links/kova-tool"), "#!/bin/sh\necho link\n"));
  std::filesystem::create_symlink(kovad, dir.file("links/kovad"));
  EXPECT_EQ(
      exec({.path = dir.file("links/kovad"), .env = {{"VEXLOR_KOVA_TOOL_PATH", std::nullopt}}}),
      R"({"id":"1","result":{"exitCode":0,"stdout":"real\n"}})");
  // Relative start path, resolved against the working directory at start.
  EXPECT_EQ(exec({.path = "./kovad",
                  .env = {{"VEXLOR_KOVA_TOOL_PATH", std::nullopt}},
                  .workingDir = dir.file("links")}),
            R"({"id":"1","result":{"exitCode":0,"stdout":"real\n"}})");
}

TEST_F(CliLookup, ArgumentWithNulByteIsRefusedBeforeAnythingStarts) {
  ASSERT_TRUE(writeScript(dir.file("tool"), "#!/bin/sh\ntouch " + dir.file("ran") + "\n"));
  struct Case {
    const char* params;
    const char* data;
  };
  const Case cases[] = {
      {R"({"args":["a\u0000b"]})", "run kova-tool: argument 1 holds a NUL byte: "},
      {R"({"args":["ok","\u0000"]})", "run kova-tool: argument 2 holds a NUL byte: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    std::filesystem::remove(dir.file("ran"));
    EXPECT_EQ(exec({.path = std::string(VEXLOR_BIN_DIR) + "/kovad",
                    .env = {{"VEXLOR_KOVA_TOOL_PATH", dir.file("tool")}}},
                   c.params),
              R"({"id":"1","error":{"code":-32603,"message":"cli exec failed","data":")" +
                  std::string(c.data) + std::strerror(EINVAL) + "\"}}");
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
  }
}

TEST_F(CliLookup, NoOutputMeansNoMembers) {
  ASSERT_TRUE(writeScript(dir.file("quiet"), "#!/bin/sh\nexit 0\n"));
  EXPECT_EQ(
      exec({.path = installKovad("bin"), .env = {{"VEXLOR_KOVA_TOOL_PATH", dir.file("quiet")}}},
           "null"),
      R"({"id":"1","result":{"exitCode":0}})");
}

}  // namespace
}  // namespace kovad
