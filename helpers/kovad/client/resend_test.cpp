#include "resend.h"

#include <gtest/gtest.h>

namespace kovad {
namespace {

TEST(Resend, OnlySafeMethodsGoOutAgainAfterALostConnection) {
  struct Case {
    const char* method;
    bool afterLoss;
  };
  const Case cases[] = {
      {"GET", true},      {"HEAD", true},   {"OPTIONS", true}, {"TRACE", true},
      {"POST", false},    {"PUT", false},   {"PATCH", false},  {"DELETE", false},
      {"CONNECT", false}, {"PURGE", false}, {"get", false},    {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(isSafeToRepeat(c.method), c.afterLoss);
    EXPECT_EQ(mayResend(c.method, attemptEnd::connectionLost), c.afterLoss);
    // A stream the server refused, or a request whose expectation it
    // refused, was not acted on, whatever its method.
    EXPECT_TRUE(mayResend(c.method, attemptEnd::streamRefused));
    EXPECT_TRUE(mayResend(c.method, attemptEnd::expectationFailed));
  }
}

TEST(Resend, APooledHTTP1ConnectionWithBytesWaitingIsUnfit) {
  struct Case {
    bool reused, multiplexed, readable, fit;
  };
  const Case cases[] = {
      {false, false, false, true},  // fresh: nothing can be stale yet
      {false, false, true, true},   // a server that speaks first is its own business
      {true, false, false, true},   // idle and quiet
      {true, false, true, false},   // a stray answer or the peer's close is waiting
      {true, true, true, true},     // HTTP/2 frames every answer by stream
      {true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reused << c.multiplexed << c.readable);
    EXPECT_EQ(fitForRequest({c.reused, c.multiplexed, c.readable}), c.fit);
  }
}

// None before the first resend, then about 1 s, 2 s and 4 s, and no
// longer however many refusals came; the jitter keeps each within a fifth.
TEST(Resend, RefusalsAreAnsweredWithGrowingPauses) {
  using std::chrono::milliseconds;
  const struct {
    int refusals;
    double jitter;
    milliseconds pause;
  } cases[] = {
      {1, 0.0, milliseconds(0)},    {1, 0.99, milliseconds(0)},    {2, 0.0, milliseconds(800)},
      {2, 0.5, milliseconds(1000)}, {2, 0.99, milliseconds(1196)}, {3, 0.5, milliseconds(2000)},
      {4, 0.0, milliseconds(3200)}, {4, 0.5, milliseconds(4000)},  {9, 0.5, milliseconds(4000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.refusals << " refusals, jitter " << c.jitter);
    EXPECT_EQ(pauseAfterRefusal(c.refusals, c.jitter), c.pause);
  }
}

}  // namespace
}  // namespace kovad
