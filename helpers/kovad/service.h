// The service: the whole changeable state of kovad (the open session and the
// locks around it and around kova-tool runs) and the dispatch of the five
// methods.
//
// handle() is safe for concurrent callers; the request loop makes one call
// at a time all the same.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "credentials.h"
#include "error.h"
#include "requester.h"
#include "thread_annotations.h"
#include "wire.h"

namespace kovad {

// The first value of the first entry named `name` under case folding whose
// list is not empty; empty when there is none.
std::string headerValue(const headerMap& headers, std::string_view name);

class service {
 public:
  using loadCredentialsFn = std::function<support::Result<credentials>()>;
  using newRequesterFn = std::function<std::shared_ptr<requester>(const credentials&)>;
  using cliPathFn = std::function<support::Result<std::string>()>;

  service(std::string version, loadCredentialsFn loadCredentials, newRequesterFn newRequester,
          cliPathFn cliPath);

  // The response for `req`, whose Method is not empty. Never fails.
  wire::response handle(const support::ContextPtr& ctx, const wire::request& req);

  bool hasSession() const { return sessionOpen_.load(std::memory_order_acquire); }
  support::Result<wire::sessionOpenResult> openSession() EXCLUDES(mu_);
  support::Result<wire::sessionRequestResult> request(const support::ContextPtr& ctx,
                                                      const wire::sessionRequestParams& params)
      EXCLUDES(mu_);
  // Runs kova-tool to its end; one run at a time. A non-zero exit status or
  // a signal is a result, not an error.
  support::Result<wire::cliExecResult> execCLI(const std::vector<std::string>& args)
      EXCLUDES(cliMu_);

 private:
  // handle() for every method but ping.
  [[gnu::noinline]] wire::response handleCall(const support::ContextPtr& ctx,
                                              const wire::request& req);

  const std::string version_;
  const loadCredentialsFn loadCredentials_;
  const newRequesterFn newRequester_;
  const cliPathFn cliPath_;
  std::string pingOpen_;
  std::string pingClosed_;

  support::Mutex mu_;
  std::shared_ptr<requester> session_ GUARDED_BY(mu_);
  // Whether session_ is set, written with it under mu_: a ping reads it
  // without taking the lock.
  std::atomic<bool> sessionOpen_{false};
  wire::sessionInfo info_ GUARDED_BY(mu_);

  // Held for a whole kova-tool run: one run at a time. It guards no field.
  support::Mutex cliMu_;
};

// The service with the real collaborators: the process environment, the
// API client and the kova-tool lookup.
std::unique_ptr<service> newService(std::string version);

}  // namespace kovad
