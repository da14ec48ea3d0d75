#include "cond_var.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CondVar, ATimedWaitEndsByItsDeadlineAndNotBefore) {
  Mutex mu;
  CondVar cv;
  struct Case {
    const char* what;
    Clock::duration ahead;
  };
  for (const Case& c :
       {Case{"deadline passed", -1s}, Case{"deadline now", 0s}, Case{"deadline ahead", 200ms}}) {
    SCOPED_TRACE(c.what);
    const auto deadline = Clock::now() + c.ahead;
    MutexLock lock(mu);
    // Nobody notifies: any early return is a spurious one, and the loop
    // goes on to the deadline.
    while (cv.waitUntil(mu, deadline) != std::cv_status::timeout) {
    }
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_LT(Clock::now() - deadline, 5s);
  }
}

// A deadline as far as the clock goes included: a wait for the
// notification, not an overflow.
TEST(CondVar, ANotificationEndsTheWait) {
  struct Case {
    const char* what;
    Clock::time_point deadline;
  };
  for (const Case& c : {Case{"a minute ahead", Clock::now() + 60s},
                        Case{"time_point::max()", Clock::time_point::max()}}) {
    SCOPED_TRACE(c.what);
    Mutex mu;
    CondVar cv;
    bool ready = false;
    std::thread notifier([&] {
      std::this_thread::sleep_for(50ms);
      MutexLock lock(mu);
      ready = true;
      cv.notifyAll();
    });
    {
      MutexLock lock(mu);
      while (!ready) {
        ASSERT_EQ(cv.waitUntil(mu, c.deadline), std::cv_status::no_timeout);
      }
    }
    notifier.join();
    EXPECT_LT(Clock::now(), c.deadline);
  }
}

TEST(CondVar, AnUntimedWaitEndsOnNotification) {
  Mutex mu;
  CondVar cv;
  int stage = 0;
  std::thread other([&] {
    MutexLock lock(mu);
    stage = 1;
    cv.notifyOne();
  });
  {
    MutexLock lock(mu);
    while (stage == 0) cv.wait(mu);
  }
  other.join();
  EXPECT_EQ(stage, 1);
}

}  // namespace
}  // namespace support
