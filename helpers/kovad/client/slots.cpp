#include "slots.h"

namespace kovad {

support::Status slotCounter::acquire(const support::ContextPtr& ctx) {
  // The callback takes mu_ before notifying, so a cancellation between the
  // check of done() and the wait cannot be missed. The registration is
  // declared before the lock so that it is undone after the lock is
  // released: undoing waits for a running callback, which needs mu_.
  support::Context::Registration wake = ctx->onCancel([this] {
    support::MutexLock lock(mu_);
    freed_.notifyAll();
  });
  support::MutexLock lock(mu_);
  while (free_ == 0) {
    if (auto err = ctx->err()) return *err;
    if (auto deadline = ctx->deadline()) {
      freed_.waitUntil(mu_, *deadline);
    } else {
      freed_.wait(mu_);
    }
  }
  --free_;
  return {};
}

void slotCounter::release() {
  {
    support::MutexLock lock(mu_);
    assert(free_ < slots_);
    ++free_;
  }
  freed_.notifyOne();
}

int slotCounter::available() const {
  support::MutexLock lock(mu_);
  return free_;
}

}  // namespace kovad
