// A bare libcurl download, for telling apart the costs of one large GET:
// how the transfer is driven (curl_easy_perform, or a multi handle polled
// the way kovad's transport polls it), libcurl's receive buffer size, and
// keeping the body in memory or dropping it. The proxy and the CA file come
// from HTTPS_PROXY and SSL_CERT_FILE, as for kovad; HTTP/2 is offered
// through ALPN unless --http1.1.
// Prints, per run: the time in process, the bytes received, the HTTP
// version, the number of write callbacks, and for --multi the number of
// curl_multi_poll calls and the time spent in them.
//   --keep       the body goes into a std::string reserved up front, as
//                kovad keeps it
//   --keep-huge  the body goes into one mapping that asks for huge pages,
//                where the system has them: far fewer page faults
// Usage: libcurl_fetch [--multi] [--keep|--keep-huge] [--buffer BYTES] [--http1.1] [--runs N] URL
#include <curl/curl.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

enum class Keeping { none, string, huge };
constexpr size_t kReserve = 100u * 1024 * 1024;

struct Options {
  bool multi = false;
  Keeping keep = Keeping::none;
  long buffer = 0;  // 0: libcurl's default
  bool http11 = false;
  int runs = 1;
  const char* url = nullptr;
};

struct Sink {
  Keeping keep = Keeping::none;
  std::string body;
  char* mapped = nullptr;  // kReserve bytes
  size_t bytes = 0;
  long callbacks = 0;
};

size_t onData(char* data, size_t size, size_t count, void* userdata) {
  auto& s = *static_cast<Sink*>(userdata);
  const size_t n = size * count;
  if (s.keep == Keeping::string) {
    // kovad reserves the announced length; this body is known to be large.
    if (s.body.empty()) s.body.reserve(kReserve);
    s.body.append(data, n);
  } else if (s.keep == Keeping::huge) {
    if (s.bytes + n > kReserve) return 0;
    std::memcpy(s.mapped + s.bytes, data, n);
  }
  s.bytes += n;
  ++s.callbacks;
  return n;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int runOnce(const Options& o) {
  CURL* easy = curl_easy_init();
  Sink s;
  s.keep = o.keep;
  if (o.keep == Keeping::huge) {
    void* p = mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return 1;
#if defined(MADV_HUGEPAGE)
    madvise(p, kReserve, MADV_HUGEPAGE);
#endif
    s.mapped = static_cast<char*>(p);
  }
  const char* proxy = std::getenv("HTTPS_PROXY");
  const char* ca = std::getenv("SSL_CERT_FILE");
  curl_easy_setopt(easy, CURLOPT_URL, o.url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  if (ca != nullptr) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   static_cast<long>(o.http11 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  if (o.buffer > 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, o.buffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);

  long polls = 0;
  Clock::duration polled{};
  CURLcode rc = CURLE_OK;
  const auto start = Clock::now();
  if (!o.multi) {
    rc = curl_easy_perform(easy);
  } else {
    // As kovad's transport: perform, read messages, poll with a cap of 1 s.
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_add_handle(multi, easy);
    for (bool done = false; !done;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          rc = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      const auto before = Clock::now();
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      polled += Clock::now() - before;
      ++polls;
    }
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  }
  const double total = seconds(Clock::now() - start);
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  curl_easy_cleanup(easy);
  if (s.mapped != nullptr) munmap(s.mapped, kReserve);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "libcurl_fetch: %s\n", curl_easy_strerror(rc));
    return 1;
  }
  std::printf("%8.1f ms  %zu bytes  HTTP/%s  %ld callbacks (%.0f bytes each)", total * 1000,
              s.bytes, version == CURL_HTTP_VERSION_2_0 ? "2" : "1.1", s.callbacks,
              s.callbacks > 0 ? static_cast<double>(s.bytes) / s.callbacks : 0.0);
  if (o.multi) std::printf("  %ld polls, %.1f ms in poll", polls, seconds(polled) * 1000);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--multi") {
      o.multi = true;
    } else if (a == "--keep") {
      o.keep = Keeping::string;
    } else if (a == "--keep-huge") {
      o.keep = Keeping::huge;
    } else if (a == "--http1.1") {
      o.http11 = true;
    } else if (a == "--buffer" && i + 1 < argc) {
      o.buffer = std::atol(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::atoi(argv[++i]);
    } else if (a[0] != '-' && o.url == nullptr) {
      o.url = argv[i];
    } else {
      o.url = nullptr;
      break;
    }
  }
  if (o.url == nullptr) {
    std::fprintf(stderr,
                 "usage: libcurl_fetch [--multi] [--keep|--keep-huge] [--buffer BYTES] "
                 "[--http1.1] [--runs N] URL\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (int i = 0; i < o.runs; ++i) {
    if (runOnce(o) != 0) return 1;
  }
  curl_global_cleanup();
  return 0;
}
