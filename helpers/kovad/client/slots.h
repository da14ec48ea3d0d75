// A counting semaphore whose wait gives up when the caller's context ends.
#pragma once

#include <cassert>

#include "cond_var.h"
#include "context.h"
#include "error.h"
#include "thread_annotations.h"

namespace kovad {

class slotCounter {
 public:
  explicit slotCounter(int slots) : slots_(slots), free_(slots) {}
  slotCounter(const slotCounter&) = delete;
  slotCounter& operator=(const slotCounter&) = delete;

  // Takes a slot, waiting while none is free. Fails with the context's error
  // ("context deadline exceeded", "context canceled") when the context ends
  // first; no slot is held then. Holds no lock while the caller works.
  support::Status acquire(const support::ContextPtr& ctx) EXCLUDES(mu_);

  // Gives a slot back and wakes one waiter. Only for a slot that acquire()
  // handed out: giving back more than were taken is a bug.
  void release() EXCLUDES(mu_);

  int available() const EXCLUDES(mu_);

 private:
  [[maybe_unused]] const int slots_;  // read by an assertion only
  mutable support::Mutex mu_;
  support::CondVar freed_;
  int free_ GUARDED_BY(mu_);
};

// A taken slot, given back when the holder goes out of scope. A holder
// that never took one gives back nothing.
class slotHold {
 public:
  slotHold() = default;
  // Records that the caller took a slot of `counter`; at most once per
  // holder, which gives back only one.
  void hold(slotCounter* counter) {
    assert(counter_ == nullptr);
    counter_ = counter;
  }
  slotHold(const slotHold&) = delete;
  slotHold& operator=(const slotHold&) = delete;
  ~slotHold() {
    if (counter_ != nullptr) counter_->release();
  }

 private:
  slotCounter* counter_ = nullptr;
};

}  // namespace kovad
