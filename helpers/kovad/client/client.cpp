/*
 * Turns a host's method, path, headers and body into one authenticated call. do_ resolves the
 * path, waits for a slot if the method mutates, obtains a token and merges the headers before
 * httpClient_ sends anything. A step that fails returns its error at once, so a refused request
 * never reaches the transport. Calls on one client share its slots, token cache and transport.
 */
#include "client.h"

#include <map>
#include <utility>

#include "http_header.h"
#include "text.h"
#include "url.h"

namespace kovad {

bool isMutating(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Members initialise in the order the class declares them, so creds_ and now_ must stay declared
// before tokens_, which is built from them.
client::client(credentials creds, clientOptions options)
    : creds_(std::move(creds)),
      baseURL_(options.baseURL.empty() ? std::string(kAPIBaseURL) : std::move(options.baseURL)),
      httpClient_(std::make_unique<httpTransport>(std::move(options.transport))),
      now_(options.now ? std::move(options.now) : clock(&systemNow)),
      tokens_(creds_, now_) {}

support::Result<secretString> client::bearerToken() { return tokens_.bearerToken(); }

support::Result<std::string> client::resolveURL(std::string_view path) const {
  return kovad::resolveURL(baseURL_, path);
}

support::Result<std::unique_ptr<rawResponse>> client::do_(const support::ContextPtr& ctx,
                                                          const rawRequest& req) {
  // isMutating compares exactly, so " post " has to become "POST" here or it would bypass the slot
  // limit.
  std::string method = support::toUpperSimple(support::trimSpace(req.Method));
  if (method.empty()) return support::Error("HTTP method is required");

  auto url = resolveURL(req.Path);
  if (!url) return url.error();

  // Declared before everything else of the call so that the slot is given
  // back last, after the response body is closed.
  slotHold slot;
  if (isMutating(method)) {
    if (auto st = mutating_.acquire(ctx); !st) {
      return st.error().wrap("wait for mutating request slot");
    }
    // Held only after acquire succeeds, so a cancelled wait gives back no slot.
    slot.hold(&mutating_);
  }

  if (!isHTTPToken(method)) {
    return support::Error("invalid method " + support::quote(method)).wrap("create request");
  }
  auto parsed = parseURL(*url);
  if (!parsed) return parsed.error().wrap("create request");

  // Obtained after the wait for a slot, so queuing doesn't use up the token's lifetime.
  auto token = bearerToken();
  if (!token) return token.error();

  // One value per canonical name; a later entry replaces an earlier one.
  std::map<std::string, secretString> headers = {
      {"Authorization", "Bearer " + *token},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
  };
  for (const auto& [rawName, value] : req.Headers) {
    std::string_view name = support::trimSpace(rawName);
    if (name.empty()) continue;
    if (support::equalFold(name, "Authorization")) {
      return support::Error("Authorization header is managed by kovad");
    }
    if (support::hasControlCharacter(name) || support::hasControlCharacter(value)) {
      return support::Error("header " + support::quote(name) + " contains control characters");
    }
    // A host's "content-type" lands on the Content-Type key and replaces the JSON default instead
    // of adding a second header.
    headers[canonicalHeaderKey(name)] = value;
  }

  httpRequest out;
  out.method = method;
  // The URL handle and the body are borrowed, so parsed and req must outlive the send below.
  out.url = parsed->get();
  out.body = &req.Body;
  out.headers.reserve(headers.size());
  for (auto& [name, value] : headers) out.headers.push_back({name, std::move(value)});
  return httpClient_->send(ctx, out);
}

std::shared_ptr<client> newClientWithOptions(credentials creds, clientOptions options) {
  return std::make_shared<client>(std::move(creds), std::move(options));
}

std::shared_ptr<requester> newClient(credentials creds) {
  clientOptions options;
  options.baseURL = std::string(kAPIBaseURL);
  options.transport = transportSettingsFromEnvironment();
  options.now = &systemNow;
  return newClientWithOptions(std::move(creds), std::move(options));
}

}  // namespace kovad
