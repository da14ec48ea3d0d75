#include "service.h"

#include <utility>

#include "cli.h"
#include "client.h"
#include "hot_path.h"
#include "json_writer.h"
#include "text.h"

namespace kovad {

using support::Error;
using support::Result;
using support::Status;
using namespace wire;  // the records of the channel this dispatches
namespace json = support::json;

namespace {

constexpr auto kDefaultRequestTimeout = std::chrono::seconds(30);

}  // namespace

std::string headerValue(const headerMap& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    if (!values.empty() && support::equalFold(key, name)) return values.front();
  }
  return "";
}

service::service(std::string version, loadCredentialsFn loadCredentials,
                 newRequesterFn newRequester, cliPathFn cliPath)
    : version_(std::move(version)),
      loadCredentials_(std::move(loadCredentials)),
      newRequester_(std::move(newRequester)),
      cliPath_(std::move(cliPath)) {
  // The two ping results, made once: a ping then allocates nothing.
  json::Writer w;
  w.beginObject().key("protocolVersion").string("1").key("version").string(version_);
  std::string prefix = w.take() + ",\"sessionOpen\":";
  pingOpen_ = prefix + "true}";
  pingClosed_ = prefix + "false}";
}

Result<sessionOpenResult> service::openSession() {
  // Loading may read a key file: never under mu_.
  auto creds = loadCredentials_();
  if (!creds) return creds.error();
  support::MutexLock lock(mu_);
  session_ = newRequester_(*creds);
  sessionOpen_.store(session_ != nullptr, std::memory_order_release);
  info_ = sessionInfo{"", creds->InMemory};
  return sessionOpenResult{info_};
}

Result<sessionRequestResult> service::request(const support::ContextPtr& ctx,
                                              const sessionRequestParams& params) {
  std::shared_ptr<requester> session;
  {
    support::MutexLock lock(mu_);
    session = session_;
  }
  if (session == nullptr) return Error("session is not open");

  // A timeout too large for the clock saturates instead of wrapping.
  auto timeout =
      std::chrono::duration_cast<support::Context::Clock::duration>(kDefaultRequestTimeout);
  if (params.TimeoutMS > 0) {
    constexpr int64_t kMaxMS = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   support::Context::Clock::duration::max() / 2)
                                   .count();
    timeout = std::chrono::milliseconds(std::min(params.TimeoutMS, kMaxMS));
  }
  auto derived = support::Context::withTimeout(ctx, timeout);

  rawRequest req;
  req.Method = params.Method;
  req.Path = params.Path;
  req.Headers = params.Headers;
  if (!params.Body.empty()) req.Body = params.Body;

  auto resp = session->do_(derived, req);
  derived->cancel();  // released as soon as do_ has returned
  if (!resp) return resp.error();

  sessionRequestResult result;
  result.StatusCode = (*resp)->StatusCode;
  result.Headers = std::move((*resp)->Headers);
  result.ContentType = headerValue(result.Headers, "Content-Type");
  result.Body = std::move((*resp)->Body);
  return result;
}

HOT_PATH response service::handle(const support::ContextPtr& ctx, const wire::request& req) {
  // The host pings often to see that kovad is alive: a ping is answered
  // here, from the texts made at the start, and the other methods out of
  // line.
  if (req.Method != "ping") return handleCall(ctx, req);
  return response{req.ID, resultText::borrowed(hasSession() ? pingOpen_ : pingClosed_), {}};
}

response service::handleCall(const support::ContextPtr& ctx, const wire::request& req) {
  response resp;
  resp.ID = req.ID;
  const std::string& method = req.Method;

  if (method == "cli.exec") {
    cliExecParams params;
    if (Status s = decodeParams(req.Params, params); !s) {
      return errorResponse(req.ID, kInvalidRequest, "invalid cli.exec params", &s.error());
    }
    auto result = execCLI(params.Args);
    if (!result) return errorResponse(req.ID, kInternalError, "cli exec failed", &result.error());
    resp.Result = encodeResult(std::move(*result));
    return resp;
  }
  if (method == "session.open") {
    auto result = openSession();
    if (!result) {
      return errorResponse(req.ID, kInternalError, "session open failed", &result.error());
    }
    resp.Result = encodeResult(*result);
    return resp;
  }
  if (method == "session.close") {
    {
      support::MutexLock lock(mu_);
      session_.reset();
      sessionOpen_.store(false, std::memory_order_release);
    }
    resp.Result = resultText::borrowed(R"({"closed":true})");
    return resp;
  }
  if (method == "session.request") {
    sessionRequestParams params;
    if (Status s = decodeParams(req.Params, params); !s) {
      return errorResponse(req.ID, kInvalidRequest, "invalid session.request params", &s.error());
    }
    auto result = request(ctx, params);
    if (!result) {
      return errorResponse(req.ID, kInternalError, "session request failed", &result.error());
    }
    resp.Result = encodeResult(std::move(*result));
    return resp;
  }
  return errorResponse(req.ID, kMethodNotFound, "unknown method " + support::quote(method),
                       nullptr);
}

Result<cliExecResult> service::execCLI(const std::vector<std::string>& args) {
  support::MutexLock lock(cliMu_);
  auto path = cliPath_();
  if (!path) return path.error();
  return runCLI(*path, args);
}

std::unique_ptr<service> newService(std::string version) {
  return std::make_unique<service>(
      std::move(version), [] { return loadCredentials(processEnv); },
      [](const credentials& creds) { return newClient(creds); }, resolveCLIPath);
}

}  // namespace kovad
