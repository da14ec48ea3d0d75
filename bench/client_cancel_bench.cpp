// How quickly a request in flight ends once its deadline passes or it is
// cancelled: in process (do_ of a client) and through the kovad program
// (SIGINT and "timeoutMs"), against a server that stalls mid-body.
// Prints median and maximum of each, in milliseconds.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "client.h"
#include "connect_proxy.h"
#include "process.h"
#include "test_keys.h"
#include "tls_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 9;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-44s median %7.2f ms   max %7.2f ms   (%zu runs)\n", what, v[v.size() / 2],
              v.back(), v.size());
}

fixtures::TLSReply stall() {
  fixtures::TLSReply reply = fixtures::replyWith(200, std::string(100, 'x'));
  reply.then = fixtures::TLSReply::Then::stall;
  reply.bodyBytes = 10;
  return reply;
}

}  // namespace

int main() {
  fixtures::TLSServer server(fixtures::TLSServer::Options{{"api.appstoreconnect.apple.com"}});
  fixtures::ConnectProxy proxy(server.port());
  server.onAny([](const fixtures::RecordedRequest&) { return stall(); });
  auto key = fixtures::makeECKey();

  kovad::clientOptions options;
  options.baseURL = server.url();
  options.transport.caFiles = {server.caFile()};
  auto client = kovad::newClientWithOptions(kovad::credentials{"K", "I", key, true}, options);
  const kovad::rawRequest req{"GET", "/stall", {}, std::nullopt};

  std::vector<double> deadline, cancel;
  for (int i = 0; i < kRuns; ++i) {
    auto at = Clock::now() + 100ms;
    auto r = client->do_(support::Context::withDeadline(support::Context::root(), at), req);
    deadline.push_back(ms(Clock::now() - at));
    if (r) return 1;
  }
  for (int i = 0; i < kRuns; ++i) {
    auto root = support::Context::root();
    Clock::time_point at;
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      at = Clock::now();
      root->cancel();
    });
    auto r = client->do_(support::Context::withTimeout(root, 10s), req);
    auto returned = Clock::now();
    canceller.join();
    cancel.push_back(ms(returned - at));
    if (r) return 1;
  }
  report("do_: deadline passed -> do_ returned", deadline);
  report("do_: context cancelled -> do_ returned", cancel);

  std::vector<double> sigint, timeout;
  for (int i = 0; i < kRuns; ++i) {
    fixtures::ProcessOptions po;
    po.path = std::string(VEXLOR_BIN_DIR) + "/kovad";
    for (const char* name :
         {"https_proxy", "no_proxy", "NO_PROXY", "ASC_PRIVATE_KEY_B64", "ASC_PRIVATE_KEY_PATH"}) {
      po.env[name] = std::nullopt;
    }
    po.env["HTTPS_PROXY"] = proxy.url();
    po.env["SSL_CERT_FILE"] = server.caFile();
    // Whole strings, not literals: GCC 12 at -O3 warns falsely (-Wrestrict)
    // on assigning a short literal here.
    po.env["ASC_KEY_ID"] = std::string("K");
    po.env["ASC_ISSUER_ID"] = std::string("I");
    po.env["ASC_PRIVATE_KEY"] = fixtures::privateKeyPKCS8PEM(key);
    fixtures::Process kovad(po);
    kovad.writeStdin("{\"id\":\"o\",\"method\":\"session.open\"}\n");
    kovad.readStdoutLine();
    // Deadline: the line arrives timeoutMs after it was written, plus this.
    auto written = Clock::now();
    kovad.writeStdin(
        "{\"id\":\"1\",\"method\":\"session.request\",\"params\":{\"method\":\"GET\","
        "\"path\":\"/stall\",\"timeoutMs\":200}}\n");
    kovad.readStdoutLine();
    timeout.push_back(ms(Clock::now() - written - 200ms));
    // SIGINT: once the request is stalled mid-body.
    size_t seen = server.requests().size();
    kovad.writeStdin(
        "{\"id\":\"2\",\"method\":\"session.request\",\"params\":{\"method\":\"GET\","
        "\"path\":\"/stall\"}}\n");
    server.waitForRequests(seen + 1, 10s);
    std::this_thread::sleep_for(50ms);
    auto signalled = Clock::now();
    kovad.sendSignal(SIGINT);
    auto line = kovad.readStdoutLine();
    sigint.push_back(ms(Clock::now() - signalled));
    if (!line || line->find("context canceled") == std::string::npos) {
      std::cerr << "unexpected: " << line.value_or("<none>") << "\n";
      return 1;
    }
  }
  report("kovad: timeoutMs passed -> response line", timeout);
  report("kovad: SIGINT -> response line", sigint);
  return 0;
}
