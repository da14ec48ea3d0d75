// The callbacks that libcurl and OpenSSL call must not let an exception
// unwind through their frames. Here every allocation of one request, in
// turn, throws std::bad_alloc: this program's operator new fails on the
// thread that asks it to.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <tuple>

#include "http_transport.h"
#include "tls_server.h"
#include "url.h"

namespace {

// Allocations this thread makes before one fails; -1 for none.
thread_local long tAllocationsBeforeFailure = -1;

void* allocate(std::size_t size) {
  if (tAllocationsBeforeFailure == 0) {
    tAllocationsBeforeFailure = -1;
    throw std::bad_alloc();
  }
  if (tAllocationsBeforeFailure > 0) --tAllocationsBeforeFailure;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace kovad {
namespace {

// How one request ended when the allocation that failed was the n-th.
struct outcome {
  std::string error;  // "" when the request was answered
  bool handshaken;    // the server completed a TLS handshake
  bool received;      // the server read the request
  bool operator<(const outcome& o) const {
    return std::tie(error, handshaken, received) < std::tie(o.error, o.handshaken, o.received);
  }
};

// Sends a GET of `url` on a transport and a trust store of its own, so that
// the socket, the handshake and the store are all new to it; the error, or
// "" for an answer.
std::string sendAlone(const fixtures::TLSServer& server, const CURLU* url, long failAfter) {
  trustStores stores;
  transportSettings settings;
  settings.systemCABundle = "";
  settings.systemCADir = "";
  settings.caFiles = {server.caFile()};
  settings.stores = &stores;
  httpTransport transport(settings);
  httpRequest req;
  req.method = "GET";
  req.url = url;
  const support::ContextPtr ctx = support::Context::root();
  tAllocationsBeforeFailure = failAfter;
  std::string error;
  try {
    auto resp = transport.send(ctx, req);
    if (!resp) error = resp.error().text();
  } catch (const std::bad_alloc&) {
    // Thrown by the transport's own frames, outside every callback.
    error = "bad_alloc";
  }
  return error;
}

TEST(CallbackGuard, AFailedAllocationInACallbackFailsTheRequestCleanly) {
  fixtures::TLSServer server;
  // Larger than the first chunk of a response body.
  server.onAny([](const fixtures::RecordedRequest&) {
    return fixtures::replyWith(200, std::string(1 << 20, 'x'));
  });
  // One address: a connect that fails is not tried again on another.
  auto url = parseURL("https://127.0.0.1:" + std::to_string(server.port()) + "/v1/apps");
  ASSERT_TRUE(url);
  // What is made once per process is made now, so that the n-th allocation
  // is the same one in every request below.
  ASSERT_EQ(sendAlone(server, url.value().get(), -1), "");
  std::set<outcome> seen;
  long failed = 0;
  for (long n = 0;; ++n) {
    ASSERT_LT(n, 100000) << "the request never stopped allocating";
    const size_t received = server.requests().size();
    const int handshakes = server.handshakes();
    std::string error = sendAlone(server, url.value().get(), n);
    const bool failedNow = tAllocationsBeforeFailure < 0;
    tAllocationsBeforeFailure = -1;
    if (!failedNow) break;
    ++failed;
    // The server counts a handshake before it reads the request, and
    // records the request before it answers.
    seen.insert({error, server.handshakes() > handshakes, server.requests().size() > received});
  }
  // 21 with libcurl 7.88, for a GET and an answer of 1 MiB.
  EXPECT_GT(failed, 10);

  // What each callback's failure looks like to the caller and to the
  // server. A socket the registry could not take fails the connect, in
  // libcurl's words.
  const std::string aborted = curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK);
  const std::string notPerformed = " (the request was not performed)";
  const std::string mayHaveBeenPerformed = " (the request may have been performed)";
  auto inLibcurlsWords = [&](const std::string& error) {
    const std::string tail = aborted + notPerformed;
    return error.rfind("request failed: ", 0) == 0 && error.size() >= tail.size() &&
           error.compare(error.size() - tail.size(), tail.size(), tail) == 0;
  };
  struct Case {
    const char* callback;
    std::function<bool(const std::string&)> error;
    bool handshaken, received;
  };
  auto is = [](const std::string& want) {
    return [want](const std::string& e) { return e == want; };
  };
  const Case cases[] = {
      {"socket opened", inLibcurlsWords, false, false},
      {"SSL context", is("request failed: out of memory" + notPerformed), false, false},
      {"header line", is("request failed: out of memory" + mayHaveBeenPerformed), true, true},
      {"body data", is("read response body: out of memory" + mayHaveBeenPerformed), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const outcome& o) {
      return c.error(o.error) && o.handshaken == c.handshaken && o.received == c.received;
    }));
  }
  // Whatever failed, the request ended with an error or an exception of
  // the transport's own frames.
  for (const auto& o : seen) {
    SCOPED_TRACE(o.error);
    EXPECT_NE(o.error, "");
  }
}

}  // namespace
}  // namespace kovad
