/*
 * Starts kovad behind a local CONNECT proxy and exchanges single JSON lines with it over stdin and
 * stdout. The constructor builds in dependency order: the server supplies the proxy's port and
 * kovad's CA file, then the proxy supplies kovad's URL. Delivery counts come from the server's own
 * records, not from kovad's replies.
 */
#include "kovad_api.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>

namespace fixtures {

ProcessOptions kovadAPIOptions(const std::string& proxyURL, const std::string& caFile,
                               const KeyPtr& key) {
  ProcessOptions options;
  options.path = std::string(VEXLOR_BIN_DIR) + "/kovad";
  for (const char* name :
       {"https_proxy", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
        "SSL_CERT_DIR", "ASC_PRIVATE_KEY_B64", "ASC_PRIVATE_KEY_PATH"}) {
    options.env[name] = std::nullopt;
  }
  options.env["HTTPS_PROXY"] = proxyURL;
  options.env["SSL_CERT_FILE"] = caFile;
  options.env["ASC_KEY_ID"] = "KEY123";
  options.env["ASC_ISSUER_ID"] = "issuer-1";
  options.env["ASC_PRIVATE_KEY"] = privateKeyPKCS8PEM(key);
  return options;
}

std::string callKovad(Process& kovad, const std::string& line) {
  EXPECT_TRUE(kovad.writeStdin(line + "\n"));
  auto out = kovad.readStdoutLine(std::chrono::seconds(15));
  EXPECT_TRUE(out) << "no response; stderr: " << kovad.stderrSoFar();
  return out.value_or("");
}

std::vector<std::string> tokenTraces(const std::string& token) {
  DecodedJWT parts;
  if (!decodeJWT(token, parts)) return {};
  const std::string signature = token.substr(token.rfind('.') + 1);
  // Both tails skip 32 units of their own form: a 64-byte signature is 86 base64url characters,
  // leaving 54 characters and 32 bytes. A signature shorter than 32 makes substr throw.
  return {token, signature.substr(32), parts.signature.substr(32)};
}

APIStandIn::APIStandIn(Server server, std::chrono::milliseconds delay) {
  std::string caFile;
  int port = 0;
  switch (server) {
    case Server::http2:
      h2_ = std::make_unique<H2Server>(H2Server::Options{.dnsNames = {kAPIHost}});
      caFile = h2_->caFile();
      port = h2_->port();
      break;
    case Server::http11:
      h1_ = std::make_unique<TLSServer>(TLSServer::Options{.dnsNames = {kAPIHost}});
      h1_->onAny([](const RecordedRequest& req) {
        return replyWith(req.method == "GET" ? 200 : 201, "{}");
      });
      caFile = h1_->caFile();
      port = h1_->port();
      break;
    case Server::mute:
      // A CA nobody is ever asked to trust: no handshake gets that far.
      h2_ = std::make_unique<H2Server>();
      caFile = h2_->caFile();
      mute_ = std::make_unique<LoopbackServer>([](int fd, int) {
        char buffer[4096];
        // Swallows what the client sends until it closes or recv fails, so a TLS handshake gets no
        // reply and the caller's timeout has to end it.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
      });
      mute_->start();
      port = mute_->port();
      break;
  }
  proxy_ = std::make_unique<ConnectProxy>(port, delay);
  key_ = makeECKey();
  kovad_ = std::make_unique<Process>(kovadAPIOptions(proxy_->url(), caFile, key_));
}

APIStandIn::~APIStandIn() = default;

// Compares the reply byte for byte, so an extra field or another key order also yields false.
bool APIStandIn::opened() {
  return kovad_->started() && call(R"({"id":"o","method":"session.open"})") ==
                                  R"({"id":"o","result":{"session":{"usesInMemoryKey":true}}})";
}

std::string APIStandIn::request(const std::string& method, const std::string& path, int timeoutMs,
                                const std::string& headers) {
  const bool body = method != "GET";
  // Method, path and headers are spliced in unescaped, so they must already be valid inside JSON.
  // GET, "/v1/apps" and 500 give params {"method":"GET","path":"/v1/apps","timeoutMs":500}.
  return call(R"({"id":"r","method":"session.request","params":{"method":")" + method +
              R"(","path":")" + path + "\"" + (body ? R"(,"body":{"a":1})" : "") +
              (headers.empty() ? "" : ",\"headers\":" + headers) +
              ",\"timeoutMs\":" + std::to_string(timeoutMs) + "}}");
}

size_t APIStandIn::deliveries(const std::string& path) const {
  if (h1_) {
    size_t n = 0;
    // A request whose expectation the server refused was recorded without
    // its body, unperformed.
    for (const auto& req : h1_->requests()) {
      n += req.path() == path && (req.method == "GET" || !req.body.empty()) ? 1 : 0;
    }
    return n;
  }
  // Mute mode sets h2_ too, for its CA file alone, so mute_ is tested first.
  return mute_ ? 0 : h2_->deliveries(path);
}

}  // namespace fixtures
