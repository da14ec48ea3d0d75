// Whatever resolveURL accepts must, read back by the parser the HTTP layer
// uses, name the API host over https and no port.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "url.h"

namespace {

const std::string kHost = "api.appstoreconnect.apple.com";

std::string part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

[[noreturn]] void fail(const std::string& input, const std::string& url, const char* why) {
  std::fprintf(stderr, "resolveURL(%s) = %s: %s\n", input.c_str(), url.c_str(), why);
  std::abort();
}

void check(const std::string& input) {
  auto resolved = kovad::resolveURL(kovad::kAPIBaseURL, input);
  if (!resolved.ok()) return;
  const std::string& url = *resolved;
  auto parsed = kovad::parseURL(url);
  if (!parsed.ok()) {
    // A path may carry a query that the HTTP layer then refuses; an accepted
    // absolute URL has already been read by the same parser.
    if (url.rfind(std::string(kovad::kAPIBaseURL) + "/", 0) != 0) {
      fail(input, url, "accepted absolute URL does not parse");
    }
    return;
  }
  if (part(parsed->get(), CURLUPART_SCHEME) != "https") fail(input, url, "scheme");
  if (part(parsed->get(), CURLUPART_HOST) != kHost) fail(input, url, "host");
  char* port = nullptr;
  if (curl_url_get(parsed->get(), CURLUPART_PORT, &port, 0) != CURLUE_NO_PORT) {
    fail(input, url, "port");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Framing the input around the API host reaches the interesting inputs far
  // sooner than waiting for the fuzzer to spell the host out.
  static const char* const kPrefixes[] = {"", "https://", "https://api.appstoreconnect.apple.com",
                                          "https://api.appstoreconnect.apple.com@"};
  static const char* const kSuffixes[] = {"", "api.appstoreconnect.apple.com",
                                          "@api.appstoreconnect.apple.com/"};
  check(text);
  for (const char* prefix : kPrefixes) {
    for (const char* suffix : kSuffixes) check(prefix + text + suffix);
  }
  return 0;
}
