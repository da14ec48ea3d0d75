#include "http_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "attempt_guard.h"
#include "handle.h"
#include "http_header.h"
#include "libcurl_patches.h"
#include "redirect.h"
#include "resend.h"
#include "response_reader.h"
#include "secret.h"
#include "socket_registry.h"
#include "system_trust.h"
#include "text.h"
#include "trust_store.h"
#include "url.h"

namespace kovad {
namespace {

using support::Error;
using support::Result;
using support::Status;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdleHandles = 4;
// curl_multi_poll waits at most this long between looks at the context;
// cancellation wakes it at once and the deadline bounds it, so this is only
// a backstop.
constexpr long kPollCapMs = 1000;
// libcurl's own connect limit (300 s by default) would end a call that the
// caller allowed more time; the context is the only limit.
constexpr long kUnlimitedConnectMs = 365L * 24 * 3600 * 1000;
// libcurl builds a request head of at most 1 MiB.
constexpr size_t kMaxRequestHead = 1024 * 1024;

std::string firstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// libcurl copies the request head, bearer token included, into buffers of
// its own (the header list, the request it formats, the upload buffer it
// sends TLS from) and frees them as they are: all its memory goes through
// these, which wipe every block given back or moved by a reallocation.
// libcurl may free blocks it allocated before this took effect (a URL
// handle made first): wipeAndFree takes any block of malloc. Over HTTP/2,
// nghttp2 copies the header values into memory of its own, which libcurl
// offers no way to route through here.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(
        CURL_GLOBAL_DEFAULT, [](size_t size) { return std::malloc(size); }, wipeAndFree,
        wipeAndRealloc, [](const char* text) { return ::strdup(text); },
        [](size_t count, size_t size) { return std::calloc(count, size); });
  });
}

// Headers that carry credentials for the original host: they go along on a
// redirect only as far as the bearer token does.
bool isCredentialHeader(const std::string& name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

// The CA bundle and directory that libcurl was built with, which it would
// load for every new connection of its own accord.
const std::pair<std::string, std::string>& libcurlCADefaults() {
  static const std::pair<std::string, std::string> defaults = [] {
    std::pair<std::string, std::string> paths;
    const support::Handle<CURL, curl_easy_cleanup> easy(curl_easy_init());
    char* value = nullptr;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &value) == CURLE_OK && value) {
      paths.first = value;
    }
    value = nullptr;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &value) == CURLE_OK && value) {
      paths.second = value;
    }
    return paths;
  }();
  return defaults;
}

// What prepareTLS needs for the connections of one transfer.
struct tlsSetup {
  trustStores* stores = nullptr;
  const trustSources* trust = nullptr;
  const trustEvaluator* fallback = nullptr;
  responseReader* reader = nullptr;  // told why a store could not be had
};

// libcurl with OpenSSL loads its own CA bundle and so never reads
// SSL_CERT_FILE / SSL_CERT_DIR; kovad keeps libcurl from loading anything
// and gives each new connection the store of all of them instead, built
// once and shared (trust_store.h). Where the platform keeps trust elsewhere
// (the Keychain), a chain the store refuses is put to it too.
CURLcode prepareTLS(CURL*, void* sslctx, void* userdata) {
  const auto& setup = *static_cast<const tlsSetup*>(userdata);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  try {
    if (Status installed = setup.stores->install(ctx, *setup.trust); !installed) {
      // libcurl would word its own failure to load the bundle the same way;
      // its words for a failed callback say less.
      setup.reader->callbackError = installed.error();
      return CURLE_SSL_CACERT_BADFILE;
    }
    installTrustFallback(ctx, setup.fallback);
  } catch (...) {
    // Nothing in here throws but an allocation, and nothing may unwind
    // through OpenSSL's and libcurl's frames.
    setup.reader->outOfMemory = true;
    return CURLE_OUT_OF_MEMORY;
  }
  return CURLE_OK;
}

int pollTimeoutMs(const support::ContextPtr& ctx) {
  auto deadline = ctx->deadline();
  if (!deadline) return kPollCapMs;
  auto left = *deadline - support::Context::Clock::now();
  if (left <= support::Context::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, kPollCapMs));
}

using slistPtr = support::Handle<curl_slist, curl_slist_free_all>;

// Whether an Expect value asks for "100-continue" the way libcurl reads
// it: anywhere in the value, in any case.
bool asksForContinue(std::string_view value) {
  constexpr std::string_view kContinue = "100-continue";
  for (size_t at = 0; at + kContinue.size() <= value.size(); ++at) {
    if (equalASCIIFold(value.substr(at, kContinue.size()), kContinue)) return true;
  }
  return false;
}

// The header lines of one hop, with their length in `bytes`;
// `expectsContinue` tells whether the caller's Expect asks for a 100.
slistPtr headerList(const std::vector<httpHeader>& headers, bool sendCredentials, bool sameHost,
                    bool offerGzip, size_t& bytes, bool& expectsContinue) {
  slistPtr list;
  curl_slist* tail = nullptr;
  bool failed = false;
  bytes = 0;
  auto add = [&](const char* line) {
    bytes += std::strlen(line) + 2;
    // curl_slist_append walks the list from the node it is given: handing
    // it the tail keeps the whole list linear in the number of lines.
    curl_slist* appended = curl_slist_append(tail, line);
    if (appended == nullptr) {
      failed = true;
    } else if (tail == nullptr) {
      list.reset(appended);
      tail = appended;
    } else {
      tail = tail->next;
    }
  };
  bool callerExpect = false;
  expectsContinue = false;
  secretString line;
  for (const auto& hd : headers) {
    // The transport frames the body itself: a length or coding from the
    // caller could disagree with the bytes that follow.
    if (hd.name == "Content-Length" || hd.name == "Transfer-Encoding") continue;
    if (!sendCredentials && isCredentialHeader(hd.name)) continue;
    // A Host header names the original server; it does not follow a
    // redirect elsewhere.
    if (hd.name == "Host" && !sameHost) continue;
    if (hd.name == "Expect") {
      callerExpect = true;
      expectsContinue = expectsContinue || asksForContinue(hd.value);
    }
    // "Name;" is libcurl's way to send a header with an empty value
    // ("Name:" would remove it).
    line.assign(hd.name).append(hd.value.empty() ? ";" : ": ").append(hd.value);
    add(line.c_str());
  }
  if (offerGzip) add("Accept-Encoding: gzip");
  // libcurl would otherwise add "Expect: 100-continue" to big bodies and
  // hold them back for up to a second.
  if (!callerExpect) add("Expect:");
  if (failed) return nullptr;
  return list;
}

// nghttp2 sends no header block whose bound it reckons above 64 KiB
// (NGHTTP2_MAX_HEADERSLEN): 12 bytes for table size changes and 12 per
// field on top of the names and values, plus 5 for a priority.
constexpr size_t kMaxHTTP2HeaderBlock = 65536;
constexpr size_t kHTTP2BlockOverhead = 12 + 5;
constexpr size_t kHTTP2FieldOverhead = 12;
// The four pseudo-header fields, their values but the method's left out.
constexpr size_t kHTTP2PseudoFields =
    4 * kHTTP2FieldOverhead + sizeof(":method:scheme:authority:path") - 1;

// At least what nghttp2 reckons for the header block of `method` with
// `headers` (the lines of headerList): the four pseudo-header fields with
// the method, and each line that libcurl passes on. Its bound of the real
// block is never smaller, so a request over the limit here is one that
// nghttp2 would refuse to send.
size_t http2HeaderBlockFloor(std::string_view method, const curl_slist* headers) {
  size_t n = kHTTP2BlockOverhead + kHTTP2PseudoFields + method.size();
  for (const curl_slist* line = headers; line != nullptr; line = line->next) {
    const std::string_view text(line->data);
    const size_t colon = text.find_first_of(":;");
    if (colon == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, colon);
    // libcurl leaves these out over HTTP/2, or turns them into pseudo
    // fields; "Name:" with nothing after it removes a header.
    bool dropped = text[colon] == ':' && colon + 1 == text.size();
    for (std::string_view hopByHop : {"Host", "Connection", "Keep-Alive", "Proxy-Connection",
                                      "Transfer-Encoding", "Upgrade", "TE"}) {
      dropped = dropped || equalASCIIFold(name, hopByHop);
    }
    if (dropped) continue;
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    n += kHTTP2FieldOverhead + name.size() + value.size();
  }
  return n;
}

// One hop of a request: the exchange with one URL.
struct hopPlan {
  std::string method;
  std::string url;
  std::string proxy;
  curl_slist* headers = nullptr;
  size_t headerBytes = 0;
  bool expectsContinue = false;       // the caller's Expect asks for a 100
  const std::string* body = nullptr;  // null: no body
  const transportSettings* settings = nullptr;
  const trustSources* trust = nullptr;
  trustStores* stores = nullptr;
  CURLSH* share = nullptr;
  socketRegistry* sockets = nullptr;
  // On a connection opened for it and closed after it, and an easy handle
  // that carried nothing before: a request not safe to repeat, unless
  // libcurl resends such requests only when the server refused them
  // (attempt_guard.h).
  bool ownConnection = false;
};

// Whether the answer in `reader` shows that the server took the request:
// any answer but the 417 that refused the caller's own expectation, which
// comes before the request is taken.
bool answerShowsTaken(const hopPlan& plan, const responseReader& reader) {
  return reader.headersDone && !(plan.expectsContinue && reader.status == 417);
}

void setMethodAndBody(CURL* e, const hopPlan& plan, responseReader& reader) {
  const std::string& m = plan.method;
  if (plan.body != nullptr) {
    // libcurl cannot send a body and also know that no body comes back
    // (CURLOPT_NOBODY drops the request body), so a HEAD with a body ends
    // its transfer once the response headers are in.
    reader.endAfterHeaders = m == "HEAD";
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, plan.body->data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    // These announce an empty body ("Content-Length: 0"), which servers
    // may insist on.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

void configureHop(CURL* e, const hopPlan& plan, bool freshConnection, responseReader& reader,
                  const tlsSetup& tls, char* errorBuffer) {
  const transportSettings& settings = *plan.settings;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(e, CURLOPT_URL, plan.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, plan.share);
  plan.sockets->attach(e);
  if (freshConnection) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  // A request that has its connection to itself (see exchange) closes it
  // rather than adding it to the pool: otherwise every write would leave
  // one more idle connection to the server.
  if (plan.ownConnection) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Abandoning a transfer that waits for a name lookup must not wait for
  // the lookup thread.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The path goes out as given: "." and ".." segments are not removed.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, plan.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, settings.noProxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kUnlimitedConnectMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // The shared store verifies servers (and an HTTPS proxy); libcurl loads
  // nothing of its own, so it never parses the bundle per connection.
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  // libcurl 8.17 on would load its built-in bundle in their stead
  // (trust_store.h).
  if (const std::string& placeholder = placeholderAnchorPEM(); !placeholder.empty()) {
    curl_blob blob{const_cast<char*>(placeholder.data()), placeholder.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
#if LIBCURL_VERSION_NUM >= 0x075700
  // libcurl's own cache would only keep the empty stores it makes.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &prepareTLS);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<tlsSetup*>(&tls));
  // No CURLOPT_ACCEPT_ENCODING: with it libcurl would undo every coding it
  // knows, offered or not, in one go. kovad offers gzip itself (see
  // headerList) and the reader decodes it piece by piece.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, plan.headers);
  setMethodAndBody(e, plan, reader);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &responseReader::onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &reader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &responseReader::onBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reader);
}

// Drives the one transfer of `multi` until libcurl reports its end (its
// result code) or `ctx` ends (the context's error). Cancellation wakes the
// wait at once; the deadline bounds it.
Result<CURLcode> pollUntilDone(const support::ContextPtr& ctx, CURLM* multi) {
  support::Context::Registration wake = ctx->onCancel([multi] { curl_multi_wakeup(multi); });
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
    std::optional<CURLcode> result;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
    // A transfer that failed as the context ended (a handshake whose
    // platform trust evaluation was cut short) failed because it ended.
    if (auto err = ctx->err(); err && (!result || *result != CURLE_OK)) return *err;
    if (result) return *result;
    mc = curl_multi_poll(multi, nullptr, 0, pollTimeoutMs(ctx), nullptr);
    if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
  }
}

// Before a hop may take a pooled connection: every connection idle past
// kIdleBeforeProof proves that its server still answers, or is given up
// (socket_registry.h). Over HTTP/2 a PING goes out on each, through
// `easy`, and the answers are awaited on `multi` (which runs no transfer
// now) until each connection's own wait ends or the call does; a call that
// ends meanwhile leaves the rest unproven, for the next call to prove.
void proveIdleConnections(const support::ContextPtr& ctx, CURLM* multi, CURL* easy, CURLSH* share,
                          socketRegistry& sockets) {
  using Clock = socketRegistry::Clock;
  const Clock::time_point start = Clock::now();
  if (!sockets.anyIdlePastProof(start)) return;
  std::vector<pendingProof> pending;
  const bool mayPing = libcurlPingsSharedConnections();
  const bool pinged = sockets.whileNoTransfer([&] {
    pending = sockets.beginProofs(start, mayPing);
    if (pending.empty()) return;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_UPKEEP_INTERVAL_MS, 0L);
    curl_easy_upkeep(easy);
    curl_easy_reset(easy);
  });
  // With other calls running, no PING can go out: the idle connections
  // are given up, and this call opens a fresh one.
  if (!pinged) sockets.beginProofs(start, false);
  if (pending.empty()) return;

  support::Context::Registration wake = ctx->onCancel([multi] { curl_multi_wakeup(multi); });
  std::vector<curl_waitfd> fds;
  for (;;) {
    Clock::time_point now = Clock::now();
    Clock::duration longest{};
    fds.clear();
    for (const pendingProof& p : pending) {
      fds.push_back(curl_waitfd{p.id.fd, CURL_WAIT_POLLIN, 0});
      longest = std::max(longest, start + p.wait - now);
    }
    const int waitMs = static_cast<int>(std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(longest).count(), 0, pollTimeoutMs(ctx)));
    if (curl_multi_poll(multi, fds.data(), static_cast<unsigned>(fds.size()), waitMs, nullptr) !=
        CURLM_OK) {
      // Sockets that cannot be watched cannot prove anything.
      for (const pendingProof& p : pending) sockets.endProof(p.id, false, false, now, {});
      return;
    }
    now = Clock::now();
    const bool abandoned = ctx->done();
    std::vector<pendingProof> left;
    for (size_t i = 0; i < pending.size(); ++i) {
      const pendingProof& p = pending[i];
      if ((fds[i].revents & CURL_WAIT_POLLIN) != 0) {
        // Bytes came in after the PING went out: its answer, or at least
        // a server that speaks. A close or an error instead is no proof.
        char byte = 0;
        const bool alive = ::recv(p.id.fd, &byte, 1, MSG_PEEK) == 1;
        sockets.endProof(p.id, alive, false, now, now - start);
      } else if (abandoned) {
        sockets.endProof(p.id, false, true, now, {});
      } else if (now - start >= p.wait) {
        sockets.endProof(p.id, false, false, now, {});
      } else {
        left.push_back(p);
      }
    }
    if (left.empty() || abandoned) return;
    pending.swap(left);
  }
}

// Whether `result` reports the connection ending under a request, rather
// than the server answering it or the request being refused.
bool endsConnection(CURLcode result) {
  return result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR;
}

// Why a hop that ran to its end failed, in libcurl's words unless a
// callback or the size of the headers explain it better.
Error transferError(CURLcode result, const responseReader& reader, size_t requestHeaderBytes,
                    const char* errorBuffer) {
  if (reader.callbackError) return *reader.callbackError;
  if (reader.outOfMemory) return Error("out of memory");
  // libcurl reports a request or a response header block beyond its limits
  // as running out of memory, which it did not (up to 8.5), or as a field
  // grown too large (8.6 on).
  bool overLimit = result == CURLE_OUT_OF_MEMORY;
#if LIBCURL_VERSION_NUM >= 0x080600
  overLimit = overLimit || result == CURLE_TOO_LARGE;
#endif
  if (overLimit && reader.status != 0 && !reader.headersDone) {
    return Error("response headers too large");
  }
  if (overLimit && reader.status == 0 && requestHeaderBytes >= kMaxRequestHead) {
    return Error("request headers too large");
  }
  std::string cause =
      errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  return Error(cause);
}

// A number in [0, 1) to spread the pauses of refused requests.
double jitter() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// Waits out the pause before the next attempt of a request that the server
// refused `refusals` times in a row. False, at once, when the call's
// deadline would pass first, or when the call ends meanwhile.
bool pauseBeforeResend(const support::ContextPtr& ctx, int refusals) {
  const auto pause = pauseAfterRefusal(refusals, jitter());
  const auto deadline = ctx->deadline();
  if (deadline && support::Context::Clock::now() + pause >= *deadline) return false;
  return !ctx->waitFor(pause);
}

// What a hop did besides its answer.
struct hopRecord {
  long connects = 0;  // connections it opened
  // When it failed: whether the server may have acted on the request.
  bool mayHaveBeenPerformed = false;
};

// Sends one hop on `easy` through `multi` and reads its response into
// `reader`. A pooled connection found unfit before anything went out on it
// is given up, and the hop goes out on a fresh one instead; so is a pooled
// HTTP/1.1 connection that failed before a byte of the request was
// written, once. A request the server refused goes out again after a
// growing pause, while the call's deadline allows (pauseAfterRefusal).
Status exchange(const support::ContextPtr& ctx, CURLM* multi, CURL* easy, const hopPlan& plan,
                responseReader& reader, hopRecord& record) {
  record = hopRecord{};
  const bool safeToRepeat = isSafeToRepeat(plan.method);
  bool freshConnection = plan.ownConnection;
  int refusals = 0;
  bool resentUnwritten = false;
  bool expectationFailed = false;
  // A line of the head adds at most three times its length to the floor:
  // most heads are far from the limit without reckoning.
  const size_t ceiling =
      kHTTP2BlockOverhead + kHTTP2PseudoFields + plan.method.size() + 3 * plan.headerBytes;
  const bool tooLargeForHTTP2 =
      ceiling > kMaxHTTP2HeaderBlock &&
      http2HeaderBlockFloor(plan.method, plan.headers) > kMaxHTTP2HeaderBlock;
  for (;;) {
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    attemptGuard guard(plan.method, plan.expectsContinue, *plan.sockets, reader);
    if (tooLargeForHTTP2) guard.markTooLargeForHTTP2();
    guard.setRefusalsBefore(refusals);
    if (expectationFailed) guard.markExpectationFailed();
    const tlsSetup tls{plan.stores, plan.trust, plan.settings->trustFallback, &reader};
    configureHop(easy, plan, freshConnection, reader, tls, errorBuffer);
    guard.attach(easy);
    Result<CURLcode> result = Error("not started");
    if (auto err = ctx->err()) {
      result = *err;
    } else if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      result = Error("cannot start the transfer");
    } else {
      plan.sockets->transferStarted();
      {
        // The platform's trust evaluation, run inside libcurl's handshake,
        // is awaited no longer than the call lasts.
        const trustWaitBound bound(*ctx);
        result = pollUntilDone(ctx, multi);
      }
      // Removing an unfinished transfer closes its connection, so nothing
      // half-read is ever reused.
      curl_multi_remove_handle(multi, easy);
      plan.sockets->transferEnded();
      long opened = 0;
      curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &opened);
      record.connects += opened;
      if (guard.socket().known()) {
        // The connection last heard from its server as this answer came
        // in; a request and the start of its answer time its round trip.
        curl_off_t sent = 0, firstByte = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
        curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
        const auto roundTrip = firstByte > sent ? std::chrono::microseconds(firstByte - sent)
                                                : std::chrono::microseconds(0);
        plan.sockets->release(guard.socket(), reader.status != 0, socketRegistry::Clock::now(),
                              roundTrip);
      }
    }
    const attemptGuard::verdict verdict = guard.outcome();
    refusals += guard.refusals();
    // Read before the options below let go of the guard's transfer state.
    const bool unwritten = guard.wroteNothingOnPooledHTTP1();
    record.mayHaveBeenPerformed = record.mayHaveBeenPerformed || guard.mayHaveBeenPerformed() ||
                                  answerShowsTaken(plan, reader);
    // The error buffer, the guard and the TLS setup are about to go out of
    // scope.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, nullptr);

    // The guard ended the transfer before the request went out and before
    // any byte came in: the reader is as new.
    if (result && verdict == attemptGuard::verdict::unfitConnection && !freshConnection) {
      freshConnection = true;
      continue;
    }
    // A second "417 Expectation Failed" to the caller's own expectation,
    // which libcurl 8 would answer by sending the request once more: the
    // server's answer stands, and the request does not go out a third time.
    if (result && verdict == attemptGuard::verdict::resendRefused && reader.headersDone) return {};
    // The server refused the caller's expectation on an HTTP/1.1
    // connection that may still wait for the body: libcurl closed it, and
    // the request goes out once more on a fresh one, where a 417 is the
    // answer.
    if (result && verdict == attemptGuard::verdict::expectationFailedOnThisConnection) {
      reader.restart();
      expectationFailed = true;
      freshConnection = true;
      continue;
    }
    // The server refused the request again: nothing of it was acted on,
    // and it goes out again once the server had a moment. A write takes the
    // connection that libcurl opened for its own resend; a read a fresh
    // one, where a refusal cannot be taken for a lost connection
    // (attempt_guard.h).
    if (result && verdict == attemptGuard::verdict::refused) {
      reader.restart();
      freshConnection = plan.ownConnection || safeToRepeat;
      if (refusals < kMaxRefusedAttempts && pauseBeforeResend(ctx, refusals)) continue;
      if (ctx->done()) return *ctx->err();
      return Error("refused by the server (" + std::to_string(refusals) + " attempts)");
    }
    // The pooled HTTP/1.1 connection failed under the request's first
    // send, before a byte of it was written: it never reached the server,
    // and goes out once more on a fresh connection.
    if (result && *result != CURLE_OK && unwritten && !resentUnwritten && reader.status == 0 &&
        endsConnection(*result) && !ctx->done()) {
      resentUnwritten = true;
      freshConnection = true;
      continue;
    }

    // The request went out once and its connection ended with no answer,
    // or libcurl would have sent it again without the server's word that it
    // did nothing with it: whether the server acted on it is unknown, so it
    // is not sent again. libcurl words a lost connection differently from
    // one generation to the next; the caller learns this much alone.
    const bool closedUnanswered =
        result && (verdict != attemptGuard::verdict::allowed ||
                   (*result != CURLE_OK && !safeToRepeat && guard.attempted() &&
                    reader.status == 0 && endsConnection(*result)));
    std::optional<Error> failure;
    if (!result) {
      failure = result.error();
    } else if (verdict == attemptGuard::verdict::failed) {
      failure = Error("out of memory");
    } else if (verdict == attemptGuard::verdict::headersTooLarge) {
      failure = Error("request headers too large for HTTP/2");
    } else if (closedUnanswered) {
      failure = Error("connection closed before a response");
    } else if (*result != CURLE_OK && !reader.endedAfterHeaders) {
      failure = transferError(*result, reader, plan.headerBytes, errorBuffer);
    } else if (reader.gunzip) {
      if (Status end = reader.gunzip->finish(); !end) failure = end.error();
    }
    // A redirect's own body is of no interest: failing to read it does not
    // stop the chain, as long as the caller still waits.
    if (failure && reader.headersDone && reader.redirect && !ctx->done()) failure.reset();
    if (failure) return *failure;
    return {};
  }
}

// `cause`, ended with what it means for the server's side of the call.
Error withOutcome(const Error& cause, bool mayHaveBeenPerformed) {
  const requestOutcome outcome =
      mayHaveBeenPerformed ? requestOutcome::mayHaveBeenPerformed : requestOutcome::notPerformed;
  return Error(cause.text() + " " + std::string(outcomePhrase(outcome)));
}

}  // namespace

transportSettings transportSettingsFromEnvironment() {
  transportSettings s;
  std::string file = firstSetVariable({"SSL_CERT_FILE"});
  if (!file.empty()) s.caFiles.push_back(file);
  // OpenSSL takes the colon-separated list of SSL_CERT_DIR as it is.
  std::string dir = firstSetVariable({"SSL_CERT_DIR"});
  if (!dir.empty()) s.caDirs.push_back(dir);
  // libcurl's order: the lower-case name first; the upper-case one except
  // for http_proxy (which CGI programs could be handed by a client).
  s.httpsProxy = firstSetVariable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  s.httpProxy = firstSetVariable({"http_proxy", "all_proxy", "ALL_PROXY"});
  s.noProxy = firstSetVariable({"no_proxy", "NO_PROXY"});
  s.trustFallback = systemTrustEvaluator();
  return s;
}

struct httpTransport::handles {
  // Destroyed in reverse order: the easy handle before the multi handle.
  support::Handle<CURLM, curl_multi_cleanup> multi;
  support::Handle<CURL, curl_easy_cleanup> easy;
};

// A pair of handles borrowed from the pool for one call, given back (reset)
// on every way out of it.
class httpTransport::lease {
 public:
  explicit lease(httpTransport& owner) : owner_(owner), h_(owner.takeHandles()) {}
  ~lease() {
    if (h_) owner_.returnHandles(std::move(h_));
  }
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;

  handles* get() const { return h_.get(); }

 private:
  httpTransport& owner_;
  std::unique_ptr<handles> h_;
};

// libcurl takes and gives back these from its callbacks, one per kind of
// shared data: plain std::mutex, since the analysis cannot follow a lock
// across two callbacks.
struct httpTransport::shareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;

  // libcurl gives these no way to fail. std::mutex fails only on a broken
  // invariant (a deadlock it detects), which ends the process here rather
  // than unwinding through libcurl.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userdata) noexcept {
    static_cast<shareLocks*>(userdata)->mu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userdata) noexcept {
    static_cast<shareLocks*>(userdata)->mu[data].unlock();
  }
};

namespace {

trustSources trustSourcesOf(const transportSettings& settings) {
  initCurlOnce();
  const auto& [bundle, dir] = libcurlCADefaults();
  return trustSources{settings.systemCABundle.value_or(bundle), settings.systemCADir.value_or(dir),
                      settings.caFiles, settings.caDirs};
}

}  // namespace

httpTransport::httpTransport(transportSettings settings)
    : settings_(std::move(settings)),
      trust_(trustSourcesOf(settings_)),
      stores_(settings_.stores != nullptr ? *settings_.stores : processTrustStores()),
      locks_(std::make_unique<shareLocks>()) {
  // Handles go back to the pool from a destructor (lease), which must not
  // need memory.
  idle_.reserve(kMaxIdleHandles);
  CURLSH* share = curl_share_init();
  if (share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &shareLocks::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &shareLocks::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, locks_.get());
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  share_ = share;
}

httpTransport::~httpTransport() {
  // Easy handles must go before the share they use.
  idle_.clear();
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void httpTransport::countConnections(long opened) {
  support::MutexLock lock(poolMu_);
  connectionsOpened_ += opened;
}

long httpTransport::connectionsOpened() const {
  support::MutexLock lock(poolMu_);
  return connectionsOpened_;
}

std::unique_ptr<httpTransport::handles> httpTransport::takeHandles() {
  {
    support::MutexLock lock(poolMu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<handles>();
  h->easy.reset(curl_easy_init());
  h->multi.reset(curl_multi_init());
  if (!h->easy || !h->multi) return nullptr;
  // Each call drives its own multi handle, so a connection busy in one call
  // must never be offered to another for multiplexing.
  curl_multi_setopt(h->multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  return h;
}

void httpTransport::returnHandles(std::unique_ptr<handles> h) {
  // The options point at the finished call's buffers and state; a pooled
  // handle must hold none of them.
  curl_easy_reset(h->easy.get());
  support::MutexLock lock(poolMu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

Result<std::unique_ptr<rawResponse>> httpTransport::send(const support::ContextPtr& ctx,
                                                         const httpRequest& req) {
  for (const auto& h : req.headers) {
    if (!isHTTPToken(h.name)) {
      return withOutcome(Error("invalid header field name " + support::quote(h.name)), false)
          .wrap("request failed");
    }
  }
  UrlHandle origin(curl_url_dup(const_cast<CURLU*>(req.url)));
  UrlHandle url(curl_url_dup(const_cast<CURLU*>(req.url)));
  lease handles(*this);
  if (share_ == nullptr || !origin || !url || handles.get() == nullptr) {
    return withOutcome(Error("cannot set up the HTTP client"), false).wrap("request failed");
  }
  const std::string originHost = urlPart(origin.get(), CURLUPART_HOST);
  // Compression is kovad's to negotiate only when the host did not ask for
  // an encoding itself; otherwise the body comes back as the server sent it.
  const bool offerGzip = std::none_of(req.headers.begin(), req.headers.end(),
                                      [](auto& x) { return x.name == "Accept-Encoding"; });
  hopPlan plan;
  plan.method = req.method;
  plan.settings = &settings_;
  plan.trust = &trust_;
  plan.stores = &stores_;
  plan.share = static_cast<CURLSH*>(share_);
  plan.sockets = &sockets_;
  if (req.body != nullptr && req.body->has_value()) plan.body = &**req.body;
  // Once dropped, credentials stay dropped for the rest of the chain, even
  // if a later hop leads back to the API host.
  bool sendCredentials = true;
  // A redirect that turned the request into another (a 303, or a POST
  // that 301 or 302 made a GET) answered it where it was sent: the server
  // there may have acted on it, whatever happens to the rest of the chain.
  bool takenEarlier = false;
  auto failed = [&](const Error& cause, bool mayHaveBeenPerformed) {
    return withOutcome(cause, takenEarlier || mayHaveBeenPerformed).wrap("request failed");
  };
  // The header lines depend only on these two, so a chain builds them at
  // most three times, however many headers the caller sent.
  slistPtr headers;
  std::pair<bool, bool> headersBuiltFor;

  for (int redirects = 0;; ++redirects) {
    const bool sameHost = equalASCIIFold(urlPart(url.get(), CURLUPART_HOST), originHost);
    if (!headers || headersBuiltFor != std::make_pair(sendCredentials, sameHost)) {
      headers = headerList(req.headers, sendCredentials, sameHost, offerGzip, plan.headerBytes,
                           plan.expectsContinue);
      headersBuiltFor = {sendCredentials, sameHost};
      if (!headers) return failed(Error("out of memory"), false);
    }
    plan.headers = headers.get();
    plan.url = wireURL(url.get());
    plan.proxy =
        urlPart(url.get(), CURLUPART_SCHEME) == "http" ? settings_.httpProxy : settings_.httpsProxy;

    // Upstream libcurl keeps its mark of a refused stream on the easy
    // handle from one transfer to the next (nothing clears it after a
    // refusal on a reused connection), and a later transfer whose fresh
    // connection dies unanswered is then sent again as if refused.
    plan.ownConnection = !isSafeToRepeat(plan.method) && !libcurlRetriesOnlyRefused();
    if (plan.ownConnection) {
      CURL* unused = curl_easy_init();
      if (unused == nullptr) return failed(Error("cannot set up the HTTP client"), false);
      handles.get()->easy.reset(unused);
    }
    proveIdleConnections(ctx, handles.get()->multi.get(), handles.get()->easy.get(), plan.share,
                         sockets_);
    responseReader reader(*ctx, offerGzip);
    hopRecord record;
    Status sent =
        exchange(ctx, handles.get()->multi.get(), handles.get()->easy.get(), plan, reader, record);
    countConnections(record.connects);
    if (!sent) {
      if (reader.headersDone && !reader.redirect) {
        return withOutcome(sent.error(), takenEarlier || answerShowsTaken(plan, reader))
            .wrap("read response body");
      }
      return failed(sent.error(), record.mayHaveBeenPerformed);
    }
    if (!reader.redirect) {
      auto resp = std::make_unique<rawResponse>();
      resp->StatusCode = reader.status;
      resp->Headers = reader.takeReportedHeaders();
      resp->Body = std::move(reader.body);
      return resp;
    }
    if (redirects == kMaxRedirects) return failed(Error("stopped after 10 redirects"), false);
    auto hop = nextHop(reader.status, reader.headers.at("Location").front(), url.get(),
                       origin.get(), plan.method);
    if (!hop) return failed(hop.error(), false);
    url = std::move(hop->url);
    takenEarlier = takenEarlier || hop->method != plan.method;
    plan.method = std::move(hop->method);
    if (!hop->keepBody) plan.body = nullptr;
    sendCredentials = sendCredentials && hop->keepCredentials;
  }
}

}  // namespace kovad
