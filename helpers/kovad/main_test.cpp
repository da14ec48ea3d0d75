// The kovad program through its pipes: framing, ordering, the three ways to
// end, interrupts and a closed standard output.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "json_escape.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using fixtures::Process;
using fixtures::ProcessOptions;

const std::string kKovad = std::string(VEXLOR_BIN_DIR) + "/kovad";
const std::string kPingResult = std::string(R"("result":{"protocolVersion":"1","version":")") +
                                KOVAD_VERSION + R"(","sessionOpen":false}})";

// `text` as it stands inside a JSON string, for texts without control
// characters.
std::string jsonEscaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string pong(const std::string& id) { return "{\"id\":\"" + id + "\"," + kPingResult; }

struct Kovad : ::testing::Test {
  Process kovad{ProcessOptions{.path = kKovad}};

  void SetUp() override { ASSERT_TRUE(kovad.started()) << kovad.startError(); }

  // Feeds `input`, closes it, and returns everything written to stdout.
  std::string run(const std::string& input) {
    EXPECT_TRUE(kovad.writeStdin(input));
    kovad.closeStdin();
    return kovad.readAllStdout().value_or("<timeout>");
  }
};

TEST_F(Kovad, EndsCleanlyWhenInputEndsBetweenValues) {
  for (const char* input : {"", " \n\t\r\n "}) {
    SCOPED_TRACE(testing::PrintToString(input));
    Process p({.path = kKovad});
    p.writeStdin(input);
    p.closeStdin();
    EXPECT_EQ(p.readAllStdout(), "");
    EXPECT_EQ(p.readAllStderr(), "");
    EXPECT_EQ(p.waitExit(), 0);
  }
}

TEST_F(Kovad, AnswersEachValueInOrderWhateverTheFraming) {
  std::string input = R"({"id":"1","method":"ping"}{"id":"2","method":"ping"} {"id":"3",)"
                      "\n"
                      R"(  "method":
  "ping"}
null
{"id":"4","method":"ping"})";  // no newline at the end
  EXPECT_EQ(run(input), pong("1") + "\n" + pong("2") + "\n" + pong("3") + "\n" +
                            R"({"error":{"code":-32600,"message":"method is required"}})" + "\n" +
                            pong("4") + "\n");
  EXPECT_EQ(kovad.waitExit(), 0);
}

TEST_F(Kovad, AnswersBeforeInputEndsAndAcrossSplitWrites) {
  ASSERT_TRUE(kovad.writeStdin(R"({"id":"1","method":"ping"})"));
  EXPECT_EQ(kovad.readStdoutLine(), pong("1")) << "no newline or next value needed";
  ASSERT_TRUE(kovad.writeStdin(R"({"id":"2","me)"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(kovad.writeStdin(R"(thod":"pi)"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(kovad.writeStdin(R"(ng"})"));
  EXPECT_EQ(kovad.readStdoutLine(), pong("2"));
  kovad.closeStdin();
  EXPECT_EQ(kovad.waitExit(), 0);
}

TEST_F(Kovad, RequestShapes) {
  struct Case {
    const char* request;
    std::string response;
  };
  const Case cases[] = {
      {R"({"id":"","method":"ping"})", "{" + kPingResult},
      {R"({"ID":"2","METHOD":"ping"})", pong("2")},
      {R"({"id":"a","id":"b","method":"ping"})", pong("b")},
      // The last occurrence counts, a null one too.
      {R"({"id":"a","id":null,"method":"ping"})", "{" + kPingResult},
      {R"({"id":"1","method":"ping","method":null})",
       R"({"id":"1","error":{"code":-32600,"message":"method is required"}})"},
      {R"({"id":"6","method":"ping","params":[1,2]})", pong("6")},
      {R"({"id":"3"})", R"({"id":"3","error":{"code":-32600,"message":"method is required"}})"},
      {R"({"id":"3","method":null})",
       R"({"id":"3","error":{"code":-32600,"message":"method is required"}})"},
      {R"({"id":"3","method":"","params":{"x":1}})",
       R"({"id":"3","error":{"code":-32600,"message":"method is required"}})"},
      {R"({"id":"<&>","method":"<&>"})",
       R"({"id":"<&>","error":{"code":-32601,"message":"unknown method \"<&>\""}})"},
      {"{\"id\":\"\xff\",\"method\":\"\\u2028\"}",
       "{\"id\":\"\xEF\xBF\xBD\",\"error\":{\"code\":-32601,\"message\":\"unknown method "
       "\\\"\\\\u2028\\\"\"}}"},
      {R"({"id":"n\u0000","method":"ping"})", R"({"id":"n\u0000",)" + kPingResult},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(kovad.writeStdin(std::string(c.request) + "\n"));
    EXPECT_EQ(kovad.readStdoutLine(), c.response);
  }
}

TEST(KovadEnd, UnreadableValueIsAnsweredThenEndsTheProcess) {
  struct Case {
    const char* bad;
    const char* error;  // offsets count the ping request sent before it
  };
  const Case cases[] = {
      {R"({"id":"4","method":"ping","jsonrpc":"2.0"})", R"(unknown field "jsonrpc")"},
      {R"({"id":5,"method":"ping"})", R"(cannot decode number into "id" of type string)"},
      {R"({"id":"5","method":["ping"]})", R"(cannot decode array into "method" of type string)"},
      {"[]", "cannot decode array into request object"},
      {R"("ping")", "cannot decode string into request object"},
      {"42 ", "cannot decode number into request object"},
      {"{\"id\":\"1\",\"method\":\"ping\"",
       "invalid character '{' after object key:value pair at offset 52"},
      {"{\"id\":\"1\" \"method\":\"ping\"}",
       "invalid character '\"' after object key:value pair at offset 36"},
      {"\x00", "invalid character '\\x00' looking for beginning of value at offset 26"},
      {"{\"id\":\"\x01\"}", "invalid character '\\x01' in string literal at offset 33"},
  };
  for (const auto& [bad, error] : cases) {
    SCOPED_TRACE(bad);
    Process p({.path = kKovad});
    p.writeStdin(R"({"id":"0","method":"ping"})" + std::string(bad, bad[0] ? strlen(bad) : 1) +
                 "\n" + R"({"id":"9","method":"ping"})" + "\n");
    p.closeStdin();
    std::string out = p.readAllStdout().value_or("<timeout>");
    EXPECT_EQ(out.substr(0, out.find('\n')), pong("0"));
    std::string second = out.substr(out.find('\n') + 1);
    EXPECT_EQ(
        second.rfind(R"({"error":{"code":-32700,"message":"failed to decode request","data":")", 0),
        0u)
        << second;
    EXPECT_EQ(second, R"({"error":{"code":-32700,"message":"failed to decode request","data":")" +
                          jsonEscaped(error) + "\"}}\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2)
        << "the request after it is never answered";
    std::string err = p.readAllStderr().value_or("<timeout>");
    EXPECT_EQ(err.rfind("kovad: decode request: ", 0), 0u) << err;
    EXPECT_EQ(err, std::string("kovad: decode request: ") + error + "\n");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(p.waitExit(), 1);
  }
}

TEST(KovadEnd, DeepNestingAndHugeValuesAreHandled) {
  struct Case {
    std::string params;
    bool answered;
  };
  const Case cases[] = {
      {std::string(9999, '[') + std::string(9999, ']'), true},
      {std::string(200000, '['), false},
      {"\"" + std::string(8 << 20, 'x') + "\"", true},
  };
  for (const auto& c : cases) {
    Process p({.path = kKovad});
    p.writeStdin(R"({"id":"1","method":"ping","params":)" + c.params + "}\n");
    p.closeStdin();
    std::string out = p.readAllStdout().value_or("<timeout>");
    EXPECT_EQ(out == pong("1") + "\n", c.answered) << out.substr(0, 200);
    EXPECT_EQ(p.waitExit(), c.answered ? 0 : 1);
  }
}

TEST_F(Kovad, InterruptCancelsButKeepsServing) {
  // One exchange first: the signal must not arrive before kovad takes it over.
  ASSERT_TRUE(kovad.writeStdin(R"({"id":"0","method":"ping"})"));
  EXPECT_EQ(kovad.readStdoutLine(), pong("0"));
  ASSERT_TRUE(kovad.sendSignal(SIGINT));
  ASSERT_TRUE(kovad.sendSignal(SIGINT));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(kovad.writeStdin(R"({"id":"1","method":"ping"})"));
  EXPECT_EQ(kovad.readStdoutLine(), pong("1"));
  ASSERT_TRUE(
      kovad.writeStdin(R"({"id":"2","method":"session.request","params":{"path":"/v1/apps"}})"));
  EXPECT_EQ(
      kovad.readStdoutLine(),
      R"({"id":"2","error":{"code":-32603,"message":"session request failed","data":"session is not open"}})");
  kovad.closeStdin();
  EXPECT_EQ(kovad.waitExit(), 0);
}

TEST(KovadNonBlocking, WaitsOnNonBlockingStandardStreams) {
  // Each "cli.exec" answer is far bigger than a pipe holds.
  fixtures::TempDir dir;
  ASSERT_TRUE(fixtures::writeScript(dir.file("tool"),
                                    "#!/bin/sh\nhead -c 4194304 /dev/zero | tr '\\000' o\n"));
  Process p({.path = kKovad,
             .env = {{"VEXLOR_KOVA_TOOL_PATH", dir.file("tool")}},
             .nonBlockingStdio = true});
  ASSERT_TRUE(p.started()) << p.startError();
  // kovad meets an empty input first, and later a full output.
  std::this_thread::sleep_for(200ms);
  auto exec = [](const std::string& id) { return R"({"id":")" + id + R"(","method":"cli.exec"})"; };
  auto output = [](const std::string& id) {
    return R"({"id":")" + id + R"(","result":{"exitCode":0,"stdout":")" +
           std::string(4 << 20, 'o') + "\"}}";
  };
  ASSERT_TRUE(p.writeStdin(R"({"id":"1","method":"ping"})" + exec("2") +
                           R"({"id":"3","method":"ping"})" + exec("4") +
                           R"({"id":"5","method":"ping"})"));
  p.closeStdin();
  // The pauses leave kovad facing a full output, in the middle of a line too.
  for (const std::string& want : {pong("1"), output("2"), pong("3"), output("4"), pong("5")}) {
    std::this_thread::sleep_for(100ms);
    auto line = p.readStdoutLine();
    ASSERT_TRUE(line.has_value()) << p.stderrSoFar();
    EXPECT_EQ(line->size(), want.size());
    EXPECT_TRUE(*line == want) << line->substr(0, 100);
  }
  EXPECT_EQ(p.readAllStdout(), "");
  EXPECT_EQ(p.readAllStderr(), "");
  EXPECT_EQ(p.waitExit(), 0);
}

TEST(KovadOutput, LongLinesArriveWholeWhateverTheSizeOfTheirPieces) {
  // The line is gathered in batches from pieces of every size: escapes a
  // few bytes long, runs of plain text short and long, runs longer than
  // half a batch that go out from where they lie. Every byte must arrive
  // once and in order, across every batch boundary.
  std::string text;
  for (int i = 0; text.size() < (3 << 20); ++i) {
    text += std::string(static_cast<size_t>(i * 37 % 900), 'a');
    text += "\"\\\t\xc3\xa9\xff\xe2\x80\xa8<\n";
    if (i % 211 == 0) text += std::string(size_t{150} << 10, 'b');
  }
  fixtures::TempDir dir;
  std::ofstream(dir.file("text"), std::ios::binary) << text;
  ASSERT_TRUE(
      fixtures::writeScript(dir.file("tool"), "#!/bin/sh\nexec cat '" + dir.file("text") + "'\n"));
  std::string want = R"({"id":"1","result":{"exitCode":0,"stdout":)";
  support::json::appendString(want, text, false);
  want += "}}";

  Process p({.path = kKovad, .env = {{"VEXLOR_KOVA_TOOL_PATH", dir.file("tool")}}});
  ASSERT_TRUE(p.started()) << p.startError();
  ASSERT_TRUE(p.writeStdin(R"({"id":"1","method":"cli.exec"}{"id":"2","method":"ping"})"));
  p.closeStdin();
  auto line = p.readStdoutLine();
  ASSERT_TRUE(line.has_value()) << p.stderrSoFar();
  EXPECT_EQ(line->size(), want.size());
  EXPECT_TRUE(*line == want)
      << "first difference at "
      << std::mismatch(line->begin(), line->end(), want.begin(), want.end()).first - line->begin();
  EXPECT_EQ(p.readStdoutLine(), pong("2"));
  EXPECT_EQ(p.waitExit(), 0);
}

TEST_F(Kovad, ClosedStandardOutputEndsWithStatusOne) {
  ASSERT_TRUE(kovad.writeStdin(R"({"id":"1","method":"ping"})"));
  EXPECT_EQ(kovad.readStdoutLine(), pong("1"));
  kovad.closeStdout();
  ASSERT_TRUE(kovad.writeStdin(R"({"id":"2","method":"ping"})"));
  EXPECT_EQ(kovad.waitExit(), 1) << "not killed by SIGPIPE";
  EXPECT_EQ(kovad.readAllStderr(), "kovad: encode response: Broken pipe\n");
}

}  // namespace
