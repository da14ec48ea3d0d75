// A handshake waits for the platform's trust evaluation no longer than its
// call lasts: kovad_stalled_trust (kovad with an evaluation that answers
// only once abandoned) against a server whose CA kovad does not trust, so
// that every handshake asks the platform.
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "connect_proxy.h"
#include "kovad_api.h"
#include "libcurl_words.h"
#include "process.h"
#include "system_trust.h"
#include "test_keys.h"
#include "tls_server.h"

namespace kovad {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Entries of a folder of /proc/<pid>, or -1.
int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

class StalledPlatformTrustTest : public ::testing::Test {
 protected:
  StalledPlatformTrustTest()
      : server_(fixtures::TLSServer::Options{.identity = otherCA_.issue({fixtures::kAPIHost}, {})}),
        proxy_(server_.port()),
        key_(fixtures::makeECKey()) {
    server_.on("/v1/apps",
               [](const fixtures::RecordedRequest&) { return fixtures::replyWith(200, "{}"); });
  }

  void SetUp() override { start(false); }

  // `holds`: abandoned evaluations run on all the same, without end.
  void start(bool holds) {
    // server_.caFile() names a CA that did not issue the server's
    // certificate: OpenSSL refuses every chain and the platform is asked.
    fixtures::ProcessOptions options =
        fixtures::kovadAPIOptions(proxy_.url(), server_.caFile(), key_);
    options.path = STALLED_KOVAD;
    if (holds) options.env["STALLED_TRUST_HOLDS"] = "1";
    kovad_ = std::make_unique<fixtures::Process>(options);
    ASSERT_TRUE(kovad_->started()) << kovad_->startError();
    ASSERT_EQ(call(R"({"id":"o","method":"session.open"})"),
              R"({"id":"o","result":{"session":{"usesInMemoryKey":true}}})");
  }

  std::string call(const std::string& line) { return fixtures::callKovad(*kovad_, line); }

  static std::string request(int timeoutMs) {
    std::string params = R"({"method":"GET","path":"/v1/apps")";
    if (timeoutMs > 0) params += ",\"timeoutMs\":" + std::to_string(timeoutMs);
    return R"({"id":"r","method":"session.request","params":)" + params + "}}";
  }

  // Every failure here comes before the request went out.
  static std::string failure(const std::string& cause) {
    return R"({"id":"r","error":{"code":-32603,"message":"session request failed","data":"request failed: )" +
           cause + R"x( (the request was not performed)"}})x";
  }

  // How many lines `line` kovad's standard error holds so far.
  size_t linesSoFar(const std::string& line) {
    const std::string err = kovad_->stderrSoFar();
    size_t seen = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++seen;
    return seen;
  }

  // Waits until kovad's standard error holds `count` lines `line`.
  bool waitForLines(const std::string& line, size_t count, Clock::duration timeout) {
    const auto until = Clock::now() + timeout;
    while (linesSoFar(line) < count) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fixtures::TestCA otherCA_{"a CA kovad does not trust"};
  fixtures::TLSServer server_;
  fixtures::ConnectProxy proxy_;
  fixtures::KeyPtr key_;
  std::unique_ptr<fixtures::Process> kovad_;
};

TEST_F(StalledPlatformTrustTest, TheCallsDeadlineEndsTheWait) {
  // kovad may read the request and start its deadline before the write
  // returns here: the time counts from before the write.
  const auto sent = Clock::now();
  ASSERT_TRUE(kovad_->writeStdin(request(500) + "\n"));
  const auto line = kovad_->readStdoutLine(5s);
  const auto took = Clock::now() - sent;
  EXPECT_EQ(line, failure("context deadline exceeded"));
  EXPECT_GE(took, 500ms);
  // A machine busy building or running other tests may take its time to
  // schedule kovad once the deadline passed: half the deadline again.
  EXPECT_LT(took, 1000ms);
  EXPECT_TRUE(waitForLines("trust evaluation abandoned", 1, 5s)) << kovad_->stderrSoFar();
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(StalledPlatformTrustTest, AnInterruptEndsTheWait) {
  ASSERT_TRUE(kovad_->writeStdin(request(0) + "\n"));
  ASSERT_TRUE(waitForLines("trust evaluation started", 1, 10s)) << kovad_->stderrSoFar();
  const auto sent = Clock::now();
  ASSERT_TRUE(kovad_->sendSignal(SIGINT));
  const auto line = kovad_->readStdoutLine(5s);
  const auto took = Clock::now() - sent;
  EXPECT_EQ(line, failure("context canceled"));
  EXPECT_LT(took, 100ms);
  EXPECT_TRUE(waitForLines("trust evaluation abandoned", 1, 5s)) << kovad_->stderrSoFar();
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(StalledPlatformTrustTest, AbandonedEvaluationsLeaveNothingBehind) {
  const std::string proc = "/proc/" + std::to_string(kovad_->pid());
  if (countEntries(proc + "/task") < 0) GTEST_SKIP() << "no " << proc;
  // The first call sets up what every later one shares (the trust store,
  // which takes a while under a sanitizer): it has time to reach the
  // platform.
  EXPECT_EQ(call(request(3000)), failure("context deadline exceeded"));
  ASSERT_TRUE(waitForLines("trust evaluation abandoned", 1, 5s)) << kovad_->stderrSoFar();
  std::this_thread::sleep_for(50ms);
  const int threads = countEntries(proc + "/task");
  const int descriptors = countEntries(proc + "/fd");

  constexpr size_t kCalls = 100;
  for (size_t i = 0; i < kCalls; ++i) {
    ASSERT_EQ(call(request(250)), failure("context deadline exceeded")) << "call " << i;
  }
  // On a busy machine a call may end before its handshake reaches the
  // platform; most must reach it, and every evaluation begun is let go.
  const size_t asked = linesSoFar("trust evaluation started");
  EXPECT_GT(asked, 1 + kCalls / 2);
  EXPECT_TRUE(waitForLines("trust evaluation abandoned", asked, 10s)) << kovad_->stderrSoFar();
  // An evaluation's thread ends just after it says so.
  const auto until = Clock::now() + 5s;
  while (countEntries(proc + "/task") > threads && Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(countEntries(proc + "/task"), threads);
  EXPECT_LE(countEntries(proc + "/fd"), descriptors);
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Evaluations that nothing stops, as the Keychain's may be when each waits
// on the network for a chain a server (or someone in between) chose.
class HoldingPlatformTrustTest : public StalledPlatformTrustTest {
 protected:
  void SetUp() override { start(true); }
};

TEST_F(HoldingPlatformTrustTest, EvaluationsLeftRunningAreCapped) {
  const std::string proc = "/proc/" + std::to_string(kovad_->pid());
  if (countEntries(proc + "/task") < 0) GTEST_SKIP() << "no " << proc;
  const int threads = countEntries(proc + "/task");
  const std::string refused =
      failure(fixtures::certificateRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY));

  // The first call has time to build the trust store, even under a
  // sanitizer, before its handshake reaches the platform.
  size_t timedOut = 0;
  size_t refusedAtOnce = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string reply = call(request(i == 0 ? 3000 : 250));
    if (reply == failure("context deadline exceeded")) {
      ++timedOut;
    } else {
      ASSERT_EQ(reply, refused) << "call " << i;
      ++refusedAtOnce;
    }
  }
  const size_t started = linesSoFar("trust evaluation started");
  EXPECT_GE(started, 1u);
  EXPECT_LE(started, static_cast<size_t>(kMaxRunningTrustEvaluations));
  EXPECT_EQ(timedOut, started);
  EXPECT_EQ(refusedAtOnce, 50 - started);
  EXPECT_EQ(linesSoFar("trust evaluation abandoned"), 0u);
  EXPECT_LE(countEntries(proc + "/task"), threads + kMaxRunningTrustEvaluations);
  EXPECT_EQ(server_.requests().size(), 0u);
}

}  // namespace
}  // namespace kovad
