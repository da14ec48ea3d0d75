#include "error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

TEST(Error, TextJoinsTheChainOutermostFirst) {
  const Error inner("connection refused");
  const Error outer = inner.wrap("request failed").wrap("session request");
  EXPECT_EQ(outer.text(), "session request: request failed: connection refused");
  EXPECT_EQ(outer.message(), "session request");
  EXPECT_EQ(inner.text(), "connection refused");
}

TEST(Error, CausesStayRetrievable) {
  const Error outer = Error("no such file").wrap("read private key").wrap("load credentials");
  std::vector<std::string> messages;
  for (const Error* e = &outer; e != nullptr; e = e->cause()) messages.push_back(e->message());
  EXPECT_EQ(messages,
            (std::vector<std::string>{"load credentials", "read private key", "no such file"}));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "read private key: no such file");
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

TEST(Error, WrappingLeavesTheOriginalAndCopiesIntact) {
  const Error base("timeout");
  // The copy is the subject here.
  const Error copy = base;  // NOLINT(performance-unnecessary-copy-initialization)
  const Error a = base.wrap("a");
  const Error b = copy.wrap("b");
  EXPECT_EQ(a.text(), "a: timeout");
  EXPECT_EQ(b.text(), "b: timeout");
  EXPECT_EQ(base.cause(), nullptr);
  EXPECT_EQ(copy.text(), "timeout");
}

TEST(Result, HoldsAValueOrAnError) {
  Result<std::string> good = std::string("token");
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(static_cast<bool>(good));
  EXPECT_EQ(*good, "token");
  EXPECT_EQ(good->size(), 5u);

  Result<std::string> bad = Error("bad key").wrap("sign JWT");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "sign JWT: bad key");
  EXPECT_EQ(bad.error().cause()->message(), "bad key");
}

TEST(Result, MovesTheValueOut) {
  Result<std::vector<int>> r = std::vector<int>{1, 2, 3};
  std::vector<int> v = std::move(r).value();
  EXPECT_EQ(v, (std::vector<int>{1, 2, 3}));
}

TEST(Status, IsOkUnlessItCarriesAnError) {
  const Status ok;
  EXPECT_TRUE(ok.ok());
  const Status failed = Error("closed").wrap("write response");
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(static_cast<bool>(failed));
  EXPECT_EQ(failed.error().text(), "write response: closed");
}

TEST(StatusDeathTest, AskingASuccessForItsErrorIsCaught) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out of this build";
#else
  const Status ok;
  EXPECT_DEATH((void)ok.error(), "");
  const Result<int> value = 1;
  EXPECT_DEATH((void)value.error(), "");
#endif
}

}  // namespace
}  // namespace support
