// A condition variable for support::Mutex whose timed waits end by a
// steady-clock deadline, whatever the wall clock does meanwhile.
//
// std::condition_variable(_any)::wait_until with a steady_clock deadline
// does not promise that everywhere: libc++ on macOS turns the deadline into
// a wall-clock time for pthread_cond_timedwait, so a wall clock set back
// (by hand or by time synchronisation) while a thread waits lengthens the
// wait by as much, and one set forward cuts it short. Here Linux waits on a
// condition bound to CLOCK_MONOTONIC, and macOS waits relative to now,
// which no setting of the clock moves.
//
//   support::MutexLock lock(mu_);
//   while (!done_) {
//     if (changed_.waitUntil(mu_, deadline) == std::cv_status::timeout) break;
//   }
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>

#include "thread_annotations.h"

namespace support {

class CondVar {
 public:
  CondVar();
  ~CondVar();
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, waits until notified and takes `mu` again. May also
  // return without a notification: callers check their condition in a loop.
  void wait(Mutex& mu) REQUIRES(mu);

  // As wait(), but no later than `deadline`: returns timeout once the
  // steady clock has reached it, no_timeout otherwise (notified, or woken
  // early for nothing).
  std::cv_status waitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu);

  void notifyOne();
  void notifyAll();

 private:
  pthread_cond_t cond_;
};

}  // namespace support
