#include "cond_var.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__APPLE__)
// The longest one relative wait lasts before the deadline is checked again.
// The system measures a relative wait on a clock that stops while the Mac
// sleeps, the steady clock does not: after a night asleep, a wait whose
// deadline passed in the night ends within this much of waking.
constexpr std::chrono::seconds kLongestRelativeWait{1};
#else
// The longest one absolute wait lasts: a deadline as far as
// time_point::max() would overflow the timespec it is turned into. Waking
// once a day for nothing is allowed (callers loop) and costs nothing.
constexpr std::chrono::hours kLongestAbsoluteWait{24};
#endif

timespec toTimespec(std::chrono::nanoseconds duration) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>((duration - seconds).count())};
}

// A failure here is a broken invariant (a mutex not held, a destroyed
// condition): nothing sensible can go on.
void check(int result) {
  if (result != 0) std::abort();
}

}  // namespace

CondVar::CondVar() {
#if defined(__APPLE__)
  check(pthread_cond_init(&cond_, nullptr));
#else
  pthread_condattr_t attributes;
  check(pthread_condattr_init(&attributes));
  check(pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC));
  check(pthread_cond_init(&cond_, &attributes));
  pthread_condattr_destroy(&attributes);
#endif
}

CondVar::~CondVar() { pthread_cond_destroy(&cond_); }

void CondVar::wait(Mutex& mu) { check(pthread_cond_wait(&cond_, mu.nativeHandle())); }

std::cv_status CondVar::waitUntil(Mutex& mu, Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::cv_status::timeout;
  int result = 0;
#if defined(__APPLE__)
  const timespec relative = toTimespec(std::min<Clock::duration>(left, kLongestRelativeWait));
  result = pthread_cond_timedwait_relative_np(&cond_, mu.nativeHandle(), &relative);
#else
  // The deadline in CLOCK_MONOTONIC's own terms, whatever epoch the
  // standard library gives the steady clock.
  timespec now{};
  check(clock_gettime(CLOCK_MONOTONIC, &now));
  const timespec until =
      toTimespec(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) +
                 std::chrono::ceil<std::chrono::nanoseconds>(
                     std::min<Clock::duration>(left, kLongestAbsoluteWait)));
  result = pthread_cond_timedwait(&cond_, mu.nativeHandle(), &until);
#endif
  if (result != ETIMEDOUT) check(result);
  return Clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

void CondVar::notifyOne() { pthread_cond_signal(&cond_); }

void CondVar::notifyAll() { pthread_cond_broadcast(&cond_); }

}  // namespace support
