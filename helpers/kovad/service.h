// The service: the whole changeable state of kovad (the open session and the
// locks around it and around kova-tool runs) and the dispatch of the five
// methods. Also the wire records of the request channel and the two helpers
// every method uses, errorResponse and decodeParams.
//
// handle() is safe for concurrent callers; the request loop makes one call
// at a time all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "error.h"
#include "requester.h"

namespace kovad {

// One request read from standard input.
struct request {
  std::string ID;
  std::string Method;
  std::string Params;  // the exact JSON text of "params"; empty when absent
};

// The error codes of the request channel (borrowed from JSON-RPC 2.0).
constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInternalError = -32603;

struct responseError {
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // omitted when empty
};

// One response: exactly one of Result and Error is set.
struct response {
  std::string ID;                     // omitted when empty
  std::optional<std::string> Result;  // the result record, already compact JSON
  std::optional<responseError> Error;
};

// A response's JSON text cut in three so that a large result is written as
// it is, without being copied into one line first: head + result + tail.
struct encodedResponse {
  std::string head;
  const std::string* result = nullptr;  // points into the response; may be null
  std::string tail;                     // ends with the line feed
};
encodedResponse encodeResponse(const response& resp);

// Reads one request from a complete JSON value: an object whose members are
// drawn from "id", "method" and "params" (names matched exactly, else under
// case folding; the last of repeated members counts), or a bare null.
support::Result<request> decodeRequest(std::string_view value);

response errorResponse(std::string id, int64_t code, std::string message,
                       const support::Error* err);

// Params records.
struct cliExecParams {
  std::vector<std::string> Args;
};

struct sessionRequestParams {
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> Headers;
  std::string Body;  // the exact JSON text of "body"; empty when absent
  int64_t TimeoutMS = 0;
};

// Decodes a method's raw params leniently: undeclared members are ignored,
// names match exactly or else under case folding, the last of repeated
// members counts, null leaves a field empty ("body" then holds "null").
// Empty or "null" params leave `target` untouched. On error `target` may be
// partly filled and must not be used.
support::Status decodeParams(std::string_view raw, cliExecParams& target);
support::Status decodeParams(std::string_view raw, sessionRequestParams& target);

struct cliExecResult {
  int64_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

struct sessionInfo {
  std::string Profile;
  bool UsesInMemoryKey = false;
};

struct sessionOpenResult {
  sessionInfo Session;
};

struct sessionRequestResult {
  int64_t StatusCode = 0;
  HeaderMap Headers;
  std::string ContentType;
  std::string Body;
};

// The first value of the first entry named `name` under case folding whose
// list is not empty; empty when there is none.
std::string headerValue(const HeaderMap& headers, std::string_view name);

// Finds the kova-tool executable: VEXLOR_KOVA_TOOL_PATH when set, else the
// file beside kovad's own (symlink-resolved) executable. Looks afresh on
// every call.
support::Result<std::string> resolveCLIPath();

class service {
 public:
  using LoadCredentialsFn = std::function<support::Result<credentials>()>;
  using NewRequesterFn = std::function<std::shared_ptr<requester>(const credentials&)>;
  using CLIPathFn = std::function<support::Result<std::string>()>;

  service(std::string version, LoadCredentialsFn loadCredentials, NewRequesterFn newRequester,
          CLIPathFn cliPath);

  // The response for `req`, whose Method is not empty. Never fails.
  response handle(const support::ContextPtr& ctx, const struct request& req);

  bool hasSession();
  support::Result<sessionOpenResult> openSession();
  support::Result<sessionRequestResult> request(const support::ContextPtr& ctx,
                                                const sessionRequestParams& params);
  // Runs kova-tool to its end; one run at a time. A non-zero exit status or
  // a signal is a result, not an error.
  support::Result<cliExecResult> execCLI(const std::vector<std::string>& args);

 private:
  const std::string version_;
  const LoadCredentialsFn loadCredentials_;
  const NewRequesterFn newRequester_;
  const CLIPathFn cliPath_;
  std::string pingPrefix_;

  std::mutex mu_;  // guards session_ and info_
  std::shared_ptr<requester> session_;
  sessionInfo info_;

  std::mutex cliMu_;  // one kova-tool run at a time
};

// The service with the real collaborators: the process environment, the
// API client and the kova-tool lookup.
std::unique_ptr<service> newService(std::string version);

}  // namespace kovad
