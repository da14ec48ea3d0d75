// A cancellation context: a deadline plus a cancellation signal.
//
// The root context has no deadline and ends only when cancel() is called.
// A derived context ends when its own deadline passes, when it is cancelled,
// or when its parent ends, whichever comes first. Once ended, a context stays
// ended. All members are safe to call from any thread.
//
// Waiters that block on their own condition variable can still be woken by
// cancellation: register a callback with onCancel() that notifies it, and wait
// no longer than deadline().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "cond_var.h"
#include "error.h"
#include "thread_annotations.h"

namespace support {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;

  // A context without deadline that ends only by cancel().
  static std::shared_ptr<Context> root();

  // A child of `parent` that also ends at `deadline`.
  static std::shared_ptr<Context> withDeadline(const std::shared_ptr<Context>& parent,
                                               Clock::time_point deadline);
  static std::shared_ptr<Context> withTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and every context derived from it. Idempotent.
  void cancel() EXCLUDES(mu_);

  // True once the context has ended, by cancellation or deadline.
  bool done() const EXCLUDES(mu_);

  // Why the context ended: "context canceled" or "context deadline exceeded";
  // nullopt while it has not.
  std::optional<Error> err() const EXCLUDES(mu_);

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Blocks until the context ends or `timeout` passes; returns done().
  bool waitFor(Clock::duration timeout) const EXCLUDES(mu_);

  // Keeps a callback registered for as long as it lives.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<Context> ctx_;
    std::list<Callback>::iterator it_;
    bool active_ = false;
  };

  // Runs `f` once when the context is cancelled (directly or through an
  // ancestor), on the cancelling thread; runs it at once if that already
  // happened. Deadlines do not trigger it: compare against deadline().
  // Destroying the Registration waits for a callback that is running on
  // another thread, so `f` may safely refer to the registrant's locals.
  [[nodiscard]] Registration onCancel(Callback f) EXCLUDES(mu_);

 private:
  explicit Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  void unregister(std::list<Callback>::iterator it) EXCLUDES(mu_);

  const std::optional<Clock::time_point> deadline_;
  std::shared_ptr<Context> parent_;
  Registration parentLink_;

  mutable Mutex mu_;
  mutable CondVar cv_;
  bool cancelled_ GUARDED_BY(mu_) = false;
  // err() keeps the reason it ended first.
  bool cancelledAfterDeadline_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;  // cancel() is running callbacks outside mu_
  std::thread::id runner_ GUARDED_BY(mu_);
  std::list<Callback> callbacks_ GUARDED_BY(mu_);
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace support
