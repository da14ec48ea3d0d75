// The service: the whole changeable state of kovad (the open session and the
// locks around it and around kova-tool runs) and the dispatch of the five
// methods.
//
// handle() is safe for concurrent callers; the request loop makes one call
// at a time all the same.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "credentials.h"
#include "error.h"
#include "requester.h"
#include "wire.h"

namespace kovad {

// The first value of the first entry named `name` under case folding whose
// list is not empty; empty when there is none.
std::string headerValue(const HeaderMap& headers, std::string_view name);

class service {
 public:
  using LoadCredentialsFn = std::function<support::Result<credentials>()>;
  using NewRequesterFn = std::function<std::shared_ptr<requester>(const credentials&)>;
  using CLIPathFn = std::function<support::Result<std::string>()>;

  service(std::string version, LoadCredentialsFn loadCredentials, NewRequesterFn newRequester,
          CLIPathFn cliPath);

  // The response for `req`, whose Method is not empty. Never fails.
  wire::response handle(const support::ContextPtr& ctx, const wire::request& req);

  bool hasSession();
  support::Result<wire::sessionOpenResult> openSession();
  support::Result<wire::sessionRequestResult> request(const support::ContextPtr& ctx,
                                                      const wire::sessionRequestParams& params);
  // Runs kova-tool to its end; one run at a time. A non-zero exit status or
  // a signal is a result, not an error.
  support::Result<wire::cliExecResult> execCLI(const std::vector<std::string>& args);

 private:
  const std::string version_;
  const LoadCredentialsFn loadCredentials_;
  const NewRequesterFn newRequester_;
  const CLIPathFn cliPath_;
  std::string pingPrefix_;

  std::mutex mu_;  // guards session_ and info_
  std::shared_ptr<requester> session_;
  wire::sessionInfo info_;

  std::mutex cliMu_;  // one kova-tool run at a time
};

// The service with the real collaborators: the process environment, the
// API client and the kova-tool lookup.
std::unique_ptr<service> newService(std::string version);

}  // namespace kovad
