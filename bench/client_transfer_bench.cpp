// Throughput of one 100 MiB GET in process: do_ of a client against a plain
// libcurl easy transfer of the same URL into a growing string (the floor
// for any libcurl-based client), both against the local TLS server.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "test_keys.h"
#include "tls_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBodySize = 100u * 1024 * 1024;
constexpr int kRuns = 5;

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

double plainCurl(const fixtures::TLSServer& server) {
  std::string body;
  CURL* easy = curl_easy_init();
  std::string url = server.url() + "/big";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, server.caFile().c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  auto start = Clock::now();
  CURLcode rc = curl_easy_perform(easy);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  curl_easy_cleanup(easy);
  return rc == CURLE_OK && body.size() == kBodySize ? s : -1;
}

double kovadClient(const fixtures::TLSServer& server, const fixtures::KeyPtr& key) {
  kovad::clientOptions options;
  options.baseURL = server.url();
  options.transport.caFiles = {server.caFile()};
  auto client = kovad::newClientWithOptions(kovad::credentials{"K", "I", key, true}, options);
  auto start = Clock::now();
  auto r =
      client->do_(support::Context::withTimeout(support::Context::root(), std::chrono::minutes(1)),
                  kovad::rawRequest{"GET", "/big", {}, std::nullopt});
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  return r && r.value()->Body.size() == kBodySize ? s : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  fixtures::TLSServer server;
  const std::string big(kBodySize, 'b');
  server.on("/big",
            [&](const fixtures::RecordedRequest&) { return fixtures::replyWith(200, big); });
  auto key = fixtures::makeECKey();
  std::vector<double> floor, client;
  for (int i = 0; i < kRuns; ++i) {
    floor.push_back(plainCurl(server));
    client.push_back(kovadClient(server, key));
    if (floor.back() < 0 || client.back() < 0) return 1;
  }
  double f = median(floor), c = median(client);
  std::printf("plain libcurl: %6.0f ms (%4.0f MiB/s)\n", f * 1000, 100 / f);
  std::printf("do_:           %6.0f ms (%4.0f MiB/s), %.2fx the plain transfer's time\n", c * 1000,
              100 / c, c / f);
  return 0;
}
