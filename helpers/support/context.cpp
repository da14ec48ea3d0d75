#include "context.h"

#include <algorithm>
#include <utility>

namespace support {

std::shared_ptr<Context> Context::root() {
  return std::shared_ptr<Context>(new Context(std::nullopt));
}

std::shared_ptr<Context> Context::withDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline) {
  std::optional<Clock::time_point> effective = deadline;
  if (parent->deadline_) effective = std::min(*parent->deadline_, deadline);
  std::shared_ptr<Context> child(new Context(effective));
  child->parent_ = parent;
  // The child holds only a weak reference in the callback: the parent may
  // outlive it, and the registration is undone in the child's destructor.
  std::weak_ptr<Context> weak = child;
  child->parentLink_ = parent->onCancel([weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  return child;
}

std::shared_ptr<Context> Context::withTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context::~Context() = default;

void Context::cancel() {
  std::list<Callback> run;
  {
    MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    cancelledAfterDeadline_ = deadline_ && Clock::now() >= *deadline_;
    running_ = true;
    runner_ = std::this_thread::get_id();
    run.swap(callbacks_);
  }
  cv_.notifyAll();
  for (auto& f : run) f();
  {
    MutexLock lock(mu_);
    running_ = false;
  }
  cv_.notifyAll();
}

bool Context::done() const {
  {
    MutexLock lock(mu_);
    if (cancelled_) return true;
  }
  return deadline_ && Clock::now() >= *deadline_;
}

std::optional<Error> Context::err() const {
  {
    MutexLock lock(mu_);
    if (cancelledAfterDeadline_) return Error("context deadline exceeded");
    if (cancelled_) return Error("context canceled");
  }
  if (deadline_ && Clock::now() >= *deadline_) return Error("context deadline exceeded");
  return std::nullopt;
}

bool Context::waitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (deadline_) until = std::min(until, *deadline_);
  {
    MutexLock lock(mu_);
    while (!cancelled_) {
      if (cv_.waitUntil(mu_, until) == std::cv_status::timeout) break;
    }
  }
  return done();
}

Context::Registration Context::onCancel(Callback f) {
  Registration reg;
  {
    MutexLock lock(mu_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(f));
      reg.ctx_ = shared_from_this();
      reg.it_ = std::prev(callbacks_.end());
      reg.active_ = true;
      return reg;
    }
  }
  f();
  return reg;
}

void Context::unregister(std::list<Callback>::iterator it) {
  MutexLock lock(mu_);
  if (!cancelled_) {
    callbacks_.erase(it);
    return;
  }
  // cancel() took the list and runs it outside the lock; the callback may
  // still be using what it captured, so wait for it unless this thread is
  // the one running it.
  if (runner_ == std::this_thread::get_id()) return;
  while (running_) cv_.wait(mu_);
}

Context::Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), it_(other.it_), active_(std::exchange(other.active_, false)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (active_) ctx_->unregister(it_);
    ctx_ = std::move(other.ctx_);
    it_ = other.it_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (active_) ctx_->unregister(it_);
}

}  // namespace support
