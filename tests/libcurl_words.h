// How the libcurl that the tests run with words a failure that kovad hands
// on in its words. Each generation is named by the release that changed
// the words; a test takes exactly those of the libcurl it runs with.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <cctype>
#include <string>

namespace fixtures {

inline unsigned libcurlVersion() { return curl_version_info(CURLVERSION_NOW)->version_num; }

// A server chain that OpenSSL refused with `x509Error`. libcurl 8.17 and
// later judge the verify result after the handshake and word it so.
inline std::string certificateRefused(long x509Error) {
  const std::string reason = X509_verify_cert_error_string(x509Error);
  if (libcurlVersion() >= 0x081100) {
    return "SSL certificate OpenSSL verify result: " + reason + " (" + std::to_string(x509Error) +
           ")";
  }
  return "SSL certificate problem: " + reason;
}

// libcurl's own CA bundle `path` that does not load.
inline std::string bundleNotLoaded(const std::string& path) {
  return (libcurlVersion() >= 0x081100 ? "error adding trust anchors from file: "
                                       : "error setting certificate file: ") +
         path;
}

// `url` with the hex digits of its percent-escapes in the case that
// curl_url writes them: lower case up to 8.20, upper case from 8.21 on.
inline std::string percentEscapesAsWritten(std::string url) {
  if (libcurlVersion() < 0x081500) return url;
  for (size_t i = 0; i + 2 < url.size(); ++i) {
    if (url[i] != '%') continue;
    url[i + 1] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[i + 1])));
    url[i + 2] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[i + 2])));
  }
  return url;
}

}  // namespace fixtures
