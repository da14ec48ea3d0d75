// A counting semaphore whose wait gives up when the caller's context ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "context.h"
#include "error.h"

namespace kovad {

class slotCounter {
 public:
  explicit slotCounter(int slots) : free_(slots) {}
  slotCounter(const slotCounter&) = delete;
  slotCounter& operator=(const slotCounter&) = delete;

  // Takes a slot, waiting while none is free. Fails with the context's error
  // ("context deadline exceeded", "context canceled") when the context ends
  // first; no slot is held then. Holds no lock while the caller works.
  support::Status acquire(const support::ContextPtr& ctx);

  // Gives a slot back and wakes one waiter.
  void release();

  int available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int free_;
};

// A taken slot, given back when the holder goes out of scope. A holder
// that never took one gives back nothing.
class slotHold {
 public:
  slotHold() = default;
  // Records that the caller took a slot of `counter`.
  void hold(slotCounter* counter) { counter_ = counter; }
  slotHold(const slotHold&) = delete;
  slotHold& operator=(const slotHold&) = delete;
  ~slotHold() {
    if (counter_ != nullptr) counter_->release();
  }

 private:
  slotCounter* counter_ = nullptr;
};

}  // namespace kovad
