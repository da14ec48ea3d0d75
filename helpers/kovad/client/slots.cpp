#include "slots.h"

namespace kovad {

support::Status slotCounter::acquire(const support::ContextPtr& ctx) {
  // The callback takes mu_ before notifying, so a cancellation between the
  // check of done() and the wait cannot be missed. The registration is
  // declared before the lock so that it is undone after the lock is
  // released: undoing waits for a running callback, which needs mu_.
  support::Context::Registration wake = ctx->onCancel([this] {
    std::lock_guard<std::mutex> lock(mu_);
    freed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  while (free_ == 0) {
    if (auto err = ctx->err()) return *err;
    if (auto deadline = ctx->deadline()) {
      freed_.wait_until(lock, *deadline);
    } else {
      freed_.wait(lock);
    }
  }
  --free_;
  return {};
}

void slotCounter::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

int slotCounter::available() const {
  std::lock_guard<std::mutex> lock(mu_);
  return free_;
}

}  // namespace kovad
