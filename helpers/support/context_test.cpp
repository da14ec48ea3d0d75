#include "context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace support {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass while a test runs; the waits that use it end
// early when the code under test is right.
constexpr auto kLong = 30s;

std::string errText(const ContextPtr& ctx) {
  auto err = ctx->err();
  return err ? err->text() : "(none)";
}

TEST(Context, RootEndsOnlyByCancel) {
  auto root = Context::root();
  EXPECT_FALSE(root->done());
  EXPECT_EQ(root->err(), std::nullopt);
  EXPECT_EQ(root->deadline(), std::nullopt);
  EXPECT_FALSE(root->waitFor(10ms));

  root->cancel();
  EXPECT_TRUE(root->done());
  EXPECT_EQ(errText(root), "context canceled");
  root->cancel();
  EXPECT_EQ(errText(root), "context canceled");
}

TEST(Context, DerivedDeadlineEndsTheChildOnly) {
  auto root = Context::root();
  auto child = Context::withTimeout(root, 20ms);
  ASSERT_TRUE(child->deadline().has_value());
  EXPECT_TRUE(child->waitFor(kLong));
  EXPECT_EQ(errText(child), "context deadline exceeded");
  EXPECT_FALSE(root->done());
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  auto ctx = Context::withDeadline(Context::root(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx->done());
  EXPECT_EQ(errText(ctx), "context deadline exceeded");
}

TEST(Context, ChildKeepsTheEarlierDeadline) {
  const auto now = Context::Clock::now();
  auto parent = Context::withDeadline(Context::root(), now + 1h);
  auto later = Context::withDeadline(parent, now + 2h);
  auto sooner = Context::withDeadline(parent, now + 1min);
  EXPECT_EQ(later->deadline(), now + 1h);
  EXPECT_EQ(sooner->deadline(), now + 1min);
}

TEST(Context, CancelReachesEveryDescendantButNoAncestor) {
  auto root = Context::root();
  auto child = Context::withTimeout(root, 1h);
  auto grandchild = Context::withTimeout(child, 1h);
  auto sibling = Context::withTimeout(root, 1h);

  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(errText(grandchild), "context canceled");
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());

  root->cancel();
  EXPECT_EQ(errText(sibling), "context canceled");
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto root = Context::root();
  root->cancel();
  auto child = Context::withTimeout(root, 1h);
  EXPECT_EQ(errText(child), "context canceled");
}

TEST(Context, ErrKeepsTheFirstReason) {
  auto root = Context::root();
  auto child = Context::withDeadline(root, Context::Clock::now() - 1ms);
  EXPECT_EQ(errText(child), "context deadline exceeded");
  root->cancel();
  EXPECT_EQ(errText(child), "context deadline exceeded");
}

TEST(Context, OnCancelRunsOnce) {
  auto root = Context::root();
  auto child = Context::withTimeout(root, 1h);
  int rootCalls = 0;
  int childCalls = 0;
  auto rootReg = root->onCancel([&] { ++rootCalls; });
  auto childReg = child->onCancel([&] { ++childCalls; });
  root->cancel();
  root->cancel();
  child->cancel();
  EXPECT_EQ(rootCalls, 1);
  EXPECT_EQ(childCalls, 1);
}

TEST(Context, OnCancelRunsAtOnceWhenAlreadyCancelled) {
  auto root = Context::root();
  root->cancel();
  int calls = 0;
  {
    auto reg = root->onCancel([&] { ++calls; });
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(calls, 1);
}

TEST(Context, DeadlineDoesNotRunOnCancel) {
  auto ctx = Context::withTimeout(Context::root(), 1ms);
  bool called = false;
  auto reg = ctx->onCancel([&] { called = true; });
  EXPECT_TRUE(ctx->waitFor(kLong));
  EXPECT_FALSE(called);
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  auto root = Context::root();
  int dropped = 0;
  int kept = 0;
  {
    auto reg = root->onCancel([&] { ++dropped; });
  }
  auto reg = root->onCancel([&] { ++kept; });
  // Moving keeps the callback registered; assigning over it drops it.
  Context::Registration moved = std::move(reg);
  auto other = root->onCancel([&] { ++dropped; });
  other = Context::Registration();
  root->cancel();
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(kept, 1);
}

TEST(Context, DroppedChildLeavesNothingInItsParent) {
  auto root = Context::root();
  std::weak_ptr<Context> weak;
  {
    auto child = Context::withTimeout(root, 1h);
    weak = child;
  }
  EXPECT_TRUE(weak.expired());
  root->cancel();
}

TEST(Context, WaitForWakesOnCancel) {
  auto root = Context::root();
  auto child = Context::withTimeout(root, 1h);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    root->cancel();
  });
  EXPECT_TRUE(child->waitFor(kLong));
  EXPECT_EQ(errText(child), "context canceled");
  canceller.join();
}

// A registrant's callback may use its locals: dropping the registration
// waits for a callback that another thread is running.
TEST(Context, DroppingRegistrationWaitsForRunningCallback) {
  auto root = Context::root();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  std::optional<Context::Registration> reg = root->onCancel([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceller([&] { root->cancel(); });
  started.get_future().wait();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  auto root = Context::root();
  std::optional<Context::Registration> reg;
  bool called = false;
  reg = root->onCancel([&] {
    called = true;
    reg.reset();
  });
  root->cancel();
  EXPECT_TRUE(called);
  EXPECT_FALSE(reg.has_value());
}

TEST(Context, ConcurrentCancelRunsCallbacksOnce) {
  for (int round = 0; round < 50; ++round) {
    auto root = Context::root();
    auto child = Context::withTimeout(root, 1h);
    std::atomic<int> calls{0};
    auto reg = child->onCancel([&] { ++calls; });
    std::thread a([&] { root->cancel(); });
    std::thread b([&] { child->cancel(); });
    a.join();
    b.join();
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace support
