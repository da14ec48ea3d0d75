#include "http_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <new>

#include "gzip_decoder.h"
#include "http_header.h"
#include "text.h"

namespace kovad {
namespace {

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
// A Content-Length is a hint for the body buffer, never a promise.
constexpr curl_off_t kMaxBodyReserve = 256L * 1024 * 1024;

std::string firstSetVariable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct urlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using urlPtr = std::unique_ptr<CURLU, urlDeleter>;

std::string urlPart(const CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(const_cast<CURLU*>(url), part, &value, 0) != CURLUE_OK || value == nullptr) {
    return "";
  }
  std::string out(value);
  curl_free(value);
  return out;
}

// Bytes that may not stand raw in a request target: the space and other
// characters outside the URI syntax, and every non-ASCII byte. They are
// percent-encoded so that nothing in a path or query changes the shape of
// the request line.
void appendTargetEncoded(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool raw =
        c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
    if (raw) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// The URL libcurl is given: no user information (credentials in a URL are
// never used) and no fragment, the path and query percent-encoded.
std::string wireURL(const CURLU* url) {
  std::string out = urlPart(url, CURLUPART_SCHEME) + "://" + urlPart(url, CURLUPART_HOST);
  std::string port = urlPart(url, CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  std::string path = urlPart(url, CURLUPART_PATH);
  appendTargetEncoded(out, path.empty() ? "/" : path);
  char* query = nullptr;
  if (curl_url_get(const_cast<CURLU*>(url), CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
    out.push_back('?');
    appendTargetEncoded(out, query);
    curl_free(query);
  }
  return out;
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

const std::string* firstValue(const HeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

// Headers that carry credentials for the original host: they go along on a
// redirect only to that host and its subdomains.
bool isCredentialHeader(const std::string& name) {
  return name == "Authorization" || name == "Www-Authenticate" || name == "Cookie" ||
         name == "Cookie2";
}

bool isRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one exchange (one hop of a redirect chain) produced.
struct hopState {
  explicit hopState(const support::Context& c) : ctx(c) {}

  // The callbacks look at it: one call of curl_multi_perform can deliver a
  // large part of a body, and the loop around it cannot interrupt that.
  const support::Context& ctx;
  bool decodeContent = false;  // kovad offered gzip on its own
  long status = 0;
  // The headers of a final (non-1xx) response are complete; whatever fails
  // after this fails while reading the body.
  bool headersDone = false;
  bool redirect = false;  // a redirect that will be followed: body dropped
  HeaderMap headers;
  std::string lastName;
  std::string body;
  // kovad offered gzip and the response uses exactly that coding.
  std::unique_ptr<gzipDecoder> gunzip;
  // Why a callback stopped the transfer.
  std::optional<support::Error> callbackError;
  bool outOfMemory = false;
  // The transfer is ended as soon as the headers are in (a HEAD that carries
  // a body), which then counts as its successful end.
  bool endAfterHeaders = false;
  bool endedAfterHeaders = false;
};

// True when the Content-Encoding values name exactly one coding, gzip: that
// is the only one kovad offers and undoes. Anything else (another coding, or
// several stacked) is handed on as received.
bool isGzipOnly(const HeaderMap& headers) {
  auto it = headers.find("Content-Encoding");
  if (it == headers.end()) return false;
  std::string coding;
  for (const auto& value : it->second) {
    for (std::string_view rest = value; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string_view item = trimHeaderSpace(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      if (!coding.empty()) return false;
      coding = lowerASCII(std::string(item));
    }
  }
  return coding == "gzip" || coding == "x-gzip";
}

void onHeadersDone(hopState& st) {
  st.headersDone = true;
  const std::string* location = firstValue(st.headers, "Location");
  st.redirect = isRedirectStatus(st.status) && location != nullptr && !location->empty();
  if (st.redirect) return;
  if (st.decodeContent && isGzipOnly(st.headers)) st.gunzip = std::make_unique<gzipDecoder>();
  const std::string* length = firstValue(st.headers, "Content-Length");
  if (length != nullptr && firstValue(st.headers, "Content-Encoding") == nullptr) {
    curl_off_t n = std::strtoll(length->c_str(), nullptr, 10);
    if (n > 0) {
      try {
        st.body.reserve(static_cast<size_t>(std::min(n, kMaxBodyReserve)));
      } catch (const std::bad_alloc&) {
        // Growing as the body arrives is still possible.
      }
    }
  }
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata) {
  auto& st = *static_cast<hopState*>(userdata);
  const size_t total = size * count;
  if (auto err = st.ctx.err()) {
    st.callbackError = std::move(err);
    return 0;
  }
  if (st.headersDone) return total;  // trailers: not part of the header map
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.empty()) {
      if (st.status >= 200) onHeadersDone(st);
      if (st.headersDone && st.endAfterHeaders) {
        st.endedAfterHeaders = true;
        return 0;
      }
      return total;
    }
    if (line.substr(0, 5) == "HTTP/") {
      // Every status line starts a new header block: only the final
      // response's headers are reported, not those of 1xx responses.
      size_t space = line.find(' ');
      st.status = space == std::string_view::npos
                      ? 0
                      : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
      st.headers.clear();
      st.lastName.clear();
      return total;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous value.
      auto it = st.headers.find(st.lastName);
      if (it != st.headers.end() && !it->second.empty()) {
        it->second.back() += " ";
        it->second.back() += trimHeaderSpace(line);
      }
      return total;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return total;
    std::string name = canonicalHeaderKey(line.substr(0, colon));
    st.headers[name].emplace_back(trimHeaderSpace(line.substr(colon + 1)));
    st.lastName = std::move(name);
  } catch (const std::bad_alloc&) {
    st.outOfMemory = true;
    return 0;
  }
  return total;
}

size_t onBodyData(char* data, size_t size, size_t count, void* userdata) {
  auto& st = *static_cast<hopState*>(userdata);
  const size_t total = size * count;
  if (auto err = st.ctx.err()) {
    st.callbackError = std::move(err);
    return 0;
  }
  if (st.redirect) return total;
  try {
    if (st.gunzip) {
      if (support::Status s = st.gunzip->feed(data, total, st.body, st.ctx); !s) {
        st.callbackError = s.error();
        return 0;
      }
    } else {
      st.body.append(data, total);
    }
  } catch (const std::bad_alloc&) {
    st.outOfMemory = true;
    return 0;
  }
  return total;
}

// libcurl with OpenSSL sets its own CA bundle and so never reads
// SSL_CERT_FILE / SSL_CERT_DIR; their certificates are added to the store
// of each new connection, beside the bundle.
CURLcode addTrustAnchors(CURL*, void* sslctx, void* userdata) {
  const auto& settings = *static_cast<const transportSettings*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const auto& file : settings.caFiles) X509_STORE_load_file(store, file.c_str());
  for (const auto& dir : settings.caDirs) X509_STORE_load_path(store, dir.c_str());
  // A missing or unreadable extra file is ignored, as OpenSSL does with
  // these variables; its errors must not linger on the thread's queue.
  ERR_clear_error();
  return CURLE_OK;
}

long pollTimeoutMs(const support::ContextPtr& ctx) {
  auto deadline = ctx->deadline();
  if (!deadline) return kPollCapMs;
  auto left = *deadline - support::Context::Clock::now();
  if (left <= support::Context::Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return std::min<long>(static_cast<long>(ms), kPollCapMs);
}

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slistPtr = std::unique_ptr<curl_slist, slistDeleter>;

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
  return s;
}

struct httpTransport::handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~handles() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct httpTransport::shareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* userdata) {
    static_cast<shareLocks*>(userdata)->mu[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* userdata) {
    static_cast<shareLocks*>(userdata)->mu[data].unlock();
  }
};

httpTransport::httpTransport(transportSettings settings)
    : settings_(std::move(settings)), locks_(std::make_unique<shareLocks>()) {
  initCurlOnce();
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

long httpTransport::connectionsOpened() const {
  std::lock_guard<std::mutex> lock(poolMu_);
  return connectionsOpened_;
}

std::unique_ptr<httpTransport::handles> httpTransport::takeHandles() {
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<handles>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (h->easy == nullptr || h->multi == nullptr) return nullptr;
  // Each call drives its own multi handle, so a connection busy in one call
  // must never be offered to another for multiplexing.
  curl_multi_setopt(h->multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  return h;
}

void httpTransport::returnHandles(std::unique_ptr<handles> h) {
  // The options point at the finished call's buffers and state; a pooled
  // handle must hold none of them.
  curl_easy_reset(h->easy);
  std::lock_guard<std::mutex> lock(poolMu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
}

namespace {

// One hop of a request: the exchange with one URL.
struct hopPlan {
  std::string method;
  std::string url;
  std::string proxy;
  curl_slist* headers = nullptr;
  const std::string* body = nullptr;  // null: no body
};

// The header lines of one hop, built in one linear pass: curl_slist_append
// walks the list from the node it is given, so each line is appended to
// the tail rather than to the head.
// `bytes` counts the lines' lengths.
slistPtr headerList(const std::vector<httpHeader>& headers, bool sendCredentials, bool sameHost,
                    bool offerGzip, size_t& bytes) {
  slistPtr list;
  curl_slist* tail = nullptr;
  bool failed = false;
  bytes = 0;
  auto add = [&](const std::string& line) {
    bytes += line.size() + 2;
    curl_slist* appended = curl_slist_append(tail, line.c_str());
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
  for (const auto& hd : headers) {
    // The transport frames the body itself: a length or coding from the
    // caller could disagree with the bytes that follow.
    if (hd.name == "Content-Length" || hd.name == "Transfer-Encoding") continue;
    if (!sendCredentials && isCredentialHeader(hd.name)) continue;
    // A Host header names the original server; it does not follow a
    // redirect elsewhere.
    if (hd.name == "Host" && !sameHost) continue;
    callerExpect = callerExpect || hd.name == "Expect";
    // "Name;" is libcurl's way to send a header with an empty value
    // ("Name:" would remove it).
    add(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  if (offerGzip) add("Accept-Encoding: gzip");
  // libcurl would otherwise add "Expect: 100-continue" to big bodies and
  // hold them back for up to a second.
  if (!callerExpect) add("Expect:");
  if (failed) return nullptr;
  return list;
}

void configureHop(CURL* e, const hopPlan& plan, const transportSettings& settings, void* share,
                  hopState& st, char* errorBuffer) {
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(e, CURLOPT_URL, plan.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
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
  if (!settings.caFiles.empty() || !settings.caDirs.empty()) {
#if LIBCURL_VERSION_NUM >= 0x075700
    // A cached store is shared by the connections of a multi handle, and
    // the callback below adds to the store: each connection gets its own.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addTrustAnchors);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<transportSettings*>(&settings));
  }
  // No CURLOPT_ACCEPT_ENCODING: with it libcurl would undo every coding it
  // knows, offered or not, in one go. kovad offers gzip itself (see
  // headerList) and decodes it in onBodyData.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, plan.headers);

  const std::string& m = plan.method;
  if (plan.body != nullptr) {
    // libcurl cannot send a body and also know that no body comes back
    // (CURLOPT_NOBODY drops the request body), so a HEAD with a body ends
    // its transfer once the response headers are in.
    st.endAfterHeaders = m == "HEAD";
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
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
}

// The port a URL contacts, the scheme's default when it names none.
std::string effectivePort(const CURLU* url) {
  char* value = nullptr;
  if (curl_url_get(const_cast<CURLU*>(url), CURLUPART_PORT, &value, CURLU_DEFAULT_PORT) !=
          CURLUE_OK ||
      value == nullptr) {
    return "";
  }
  std::string out(value);
  curl_free(value);
  return out;
}

// Why a hop that ran to its end failed, in libcurl's words unless a
// callback or the size of the headers explain it better.
support::Error transferError(CURLcode result, const hopState& st, size_t requestHeaderBytes,
                             const char* errorBuffer) {
  if (st.callbackError) return *st.callbackError;
  if (st.outOfMemory) return support::Error("out of memory");
  // libcurl reports a request or a response header block beyond its limits
  // as running out of memory, which it did not.
  if (result == CURLE_OUT_OF_MEMORY && st.status != 0 && !st.headersDone) {
    return support::Error("response headers too large");
  }
  if (result == CURLE_OUT_OF_MEMORY && st.status == 0 && requestHeaderBytes >= kMaxRequestHead) {
    return support::Error("request headers too large");
  }
  std::string cause =
      errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
  while (!cause.empty() && cause.back() == '\n') cause.pop_back();
  return support::Error(cause);
}

}  // namespace

support::Result<std::unique_ptr<rawResponse>> httpTransport::send(const support::ContextPtr& ctx,
                                                                  const httpRequest& req) {
  for (const auto& h : req.headers) {
    if (!isHTTPToken(h.name)) {
      return support::Error("invalid header field name " + support::quote(h.name))
          .wrap("request failed");
    }
  }
  if (share_ == nullptr)
    return support::Error("cannot set up the HTTP client").wrap("request failed");
  urlPtr url(curl_url_dup(const_cast<CURLU*>(req.url)));
  if (!url) return support::Error("out of memory").wrap("request failed");
  std::unique_ptr<handles> h = takeHandles();
  if (!h) return support::Error("cannot set up the HTTP client").wrap("request failed");

  const std::string originalHost = lowerASCII(urlPart(url.get(), CURLUPART_HOST));
  const std::string originalPort = effectivePort(url.get());
  // Compression is kovad's to negotiate only when the host did not ask for
  // an encoding itself; otherwise the body comes back as the server sent it.
  const bool decodeContent = std::none_of(req.headers.begin(), req.headers.end(),
                                          [](auto& x) { return x.name == "Accept-Encoding"; });
  std::string method = req.method;
  const std::string* body = (req.body != nullptr && req.body->has_value()) ? &**req.body : nullptr;
  // Once dropped, credentials stay dropped for the rest of the chain, even
  // if a later hop leads back to the API host.
  bool sendCredentials = true;
  // The header lines depend only on these two, so a chain builds them at
  // most three times, however many headers the caller sent.
  slistPtr headers;
  size_t headerBytes = 0;
  std::pair<bool, bool> headersBuiltFor;

  for (int redirects = 0;; ++redirects) {
    const bool sameHost = lowerASCII(urlPart(url.get(), CURLUPART_HOST)) == originalHost;
    if (!headers || headersBuiltFor != std::make_pair(sendCredentials, sameHost)) {
      headers = headerList(req.headers, sendCredentials, sameHost, decodeContent, headerBytes);
      headersBuiltFor = {sendCredentials, sameHost};
      if (!headers) {
        returnHandles(std::move(h));
        return support::Error("out of memory").wrap("request failed");
      }
    }
    hopPlan plan;
    plan.method = method;
    plan.url = wireURL(url.get());
    plan.proxy =
        urlPart(url.get(), CURLUPART_SCHEME) == "http" ? settings_.httpProxy : settings_.httpsProxy;
    plan.body = body;
    plan.headers = headers.get();

    hopState st(*ctx);
    st.decodeContent = decodeContent;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_reset(h->easy);
    configureHop(h->easy, plan, settings_, share_, st, errorBuffer);

    CURLcode result = CURLE_OK;
    bool finished = false;
    std::optional<support::Error> failure;
    if (auto err = ctx->err()) {
      failure = *err;
    } else if (curl_multi_add_handle(h->multi, h->easy) != CURLM_OK) {
      failure = support::Error("cannot start the transfer");
    } else {
      {
        support::Context::Registration wake =
            ctx->onCancel([multi = h->multi] { curl_multi_wakeup(multi); });
        for (;;) {
          int running = 0;
          CURLMcode mc = curl_multi_perform(h->multi, &running);
          if (mc != CURLM_OK) {
            failure = support::Error(curl_multi_strerror(mc));
            break;
          }
          int left = 0;
          while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
            if (msg->msg == CURLMSG_DONE) {
              result = msg->data.result;
              finished = true;
            }
          }
          if (finished) break;
          if (auto err = ctx->err()) {
            failure = *err;
            break;
          }
          mc = curl_multi_poll(h->multi, nullptr, 0, static_cast<int>(pollTimeoutMs(ctx)), nullptr);
          if (mc != CURLM_OK) {
            failure = support::Error(curl_multi_strerror(mc));
            break;
          }
        }
      }
      // Removing an unfinished transfer closes its connection, so nothing
      // half-read is ever reused.
      curl_multi_remove_handle(h->multi, h->easy);
      long connects = 0;
      curl_easy_getinfo(h->easy, CURLINFO_NUM_CONNECTS, &connects);
      std::lock_guard<std::mutex> lock(poolMu_);
      connectionsOpened_ += connects;
    }
    if (!failure && result != CURLE_OK && !st.endedAfterHeaders) {
      failure = transferError(result, st, headerBytes, errorBuffer);
    }
    if (!failure && st.gunzip) {
      if (support::Status end = st.gunzip->finish(); !end) failure = end.error();
    }
    // A redirect's own body is of no interest: failing to read it does not
    // stop the chain, as long as the caller still waits.
    if (failure && st.headersDone && st.redirect && !ctx->done()) failure.reset();
    if (failure) {
      returnHandles(std::move(h));
      bool inBody = st.headersDone && !st.redirect;
      return failure->wrap(inBody ? "read response body" : "request failed");
    }

    if (!st.redirect) {
      returnHandles(std::move(h));
      if (st.gunzip) {
        // The coding has been undone: these described the bytes on the
        // wire, not the body handed on.
        st.headers.erase("Content-Encoding");
        st.headers.erase("Content-Length");
      }
      // The framing of one HTTP/1.1 hop, not part of the response.
      st.headers.erase("Transfer-Encoding");
      auto resp = std::make_unique<rawResponse>();
      resp->StatusCode = st.status;
      resp->Headers = std::move(st.headers);
      resp->Body = std::move(st.body);
      return resp;
    }

    if (redirects == kMaxRedirects) {
      returnHandles(std::move(h));
      return support::Error("stopped after 10 redirects").wrap("request failed");
    }
    const std::string location = *firstValue(st.headers, "Location");
    urlPtr next(curl_url_dup(url.get()));
    CURLUcode uc = next ? curl_url_set(next.get(), CURLUPART_URL, location.c_str(),
                                       CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS | CURLU_URLENCODE)
                        : CURLUE_OUT_OF_MEMORY;
    if (uc != CURLUE_OK) {
      returnHandles(std::move(h));
      return support::Error(curl_url_strerror(uc))
          .wrap("failed to parse Location header " + support::quote(location))
          .wrap("request failed");
    }
    url = std::move(next);
    // The token goes only to the API host and its subdomains, on the same
    // port, and never in clear text: any other hop drops it like a hop to
    // a foreign host.
    if (!isDomainOrSubdomain(lowerASCII(urlPart(url.get(), CURLUPART_HOST)), originalHost) ||
        urlPart(url.get(), CURLUPART_SCHEME) != "https" ||
        effectivePort(url.get()) != originalPort) {
      sendCredentials = false;
    }
    if (st.status == 301 || st.status == 302 || st.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body = nullptr;
    }
  }
}

}  // namespace kovad
