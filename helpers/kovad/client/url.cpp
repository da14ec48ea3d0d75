#include "url.h"

#include "text.h"

namespace kovad {

const char* const kAPIBaseURL = "https://api.appstoreconnect.apple.com";

namespace {

using support::Error;
using support::Result;

// A string that libcurl allocated for the caller.
using CurlString = support::Handle<char, curl_free>;

// PATH_AS_IS: a path goes out exactly as resolved, "." and ".." included.
// ALLOW_SPACE with URLENCODE: a space or a byte above 0x7F in the path or
// query (which a relative path may carry) is accepted and stored
// percent-encoded, instead of being refused (space) or sent raw (non-ASCII).
// Neither flag touches how the scheme, user information, host or port are
// read.
constexpr unsigned int kParseFlags = CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first "%" in `s` that does not begin an escape of two hex digits, with
// what follows it (at most three bytes), or nothing.
std::string_view firstBadEscape(std::string_view s) {
  for (size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1)) {
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) {
      return s.substr(i, 3);
    }
  }
  return {};
}

// libcurl passes a malformed escape in the host, path or fragment on
// unchecked (or decodes the host around it), so such a URL could be checked
// as one thing and contacted as another. The query is the API's business and
// is not examined.
std::string_view badEscapeOutsideQuery(std::string_view url) {
  size_t fragment = url.find('#');
  std::string_view beforeFragment = url.substr(0, fragment);
  std::string_view bad = firstBadEscape(beforeFragment.substr(0, beforeFragment.find('?')));
  if (bad.empty() && fragment != std::string_view::npos) {
    bad = firstBadEscape(url.substr(fragment + 1));
  }
  return bad;
}

// libcurl's reading of `text` into `out`, or its error code.
CURLUcode readURL(std::string_view text, UrlHandle& out) {
  // libcurl reads a C string and would stop at a NUL byte, checking a
  // different URL from the one it was given.
  if (text.find('\0') != std::string_view::npos) return CURLUE_MALFORMED_INPUT;
  UrlHandle url(curl_url());
  if (!url) return CURLUE_OUT_OF_MEMORY;
  std::string terminated(text);
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, terminated.c_str(), kParseFlags);
  if (code == CURLUE_OK) out = std::move(url);
  return code;
}

// The host libcurl will connect to, with ":" and the port when the URL
// names one. libcurl decodes percent escapes in the host and drops an empty
// port, so this can differ from the host as written.
std::string contactedHost(const CURLU* url) {
  std::string host = urlPart(url, CURLUPART_HOST);
  std::string port = urlPart(url, CURLUPART_PORT);
  if (!port.empty()) host += ":" + port;
  return host;
}

// Bytes that may not stand raw in a request target: the space and other
// characters outside the URI syntax, and every non-ASCII byte.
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

// The authority as written: after "://", up to the first "/", "?" or "#"
// (where libcurl ends it too), without the user information up to and
// including the last "@", port and colon kept.
std::string_view writtenHost(std::string_view url) {
  size_t separator = url.find("://");
  if (separator == std::string_view::npos) return {};
  std::string_view rest = url.substr(separator + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

Error badEscapeError(std::string_view escape) {
  return Error("invalid URL escape " + support::quote(escape));
}

Result<std::string> resolveAbsolute(std::string_view baseURL, std::string_view url) {
  if (std::string_view bad = badEscapeOutsideQuery(url); !bad.empty()) {
    return badEscapeError(bad).wrap("invalid URL");
  }
  UrlHandle given;
  CURLUcode code = readURL(url, given);
  // libcurl refuses an empty host, which the generic URI syntax allows
  // ("https://"); such a URL is read as one whose host is empty, and refused
  // below for that host like any other.
  if (code != CURLUE_OK && code != CURLUE_NO_HOST) {
    return Error(curl_url_strerror(code)).wrap("invalid URL");
  }
  UrlHandle base;
  CURLUcode baseCode = readURL(baseURL, base);
  if (baseCode != CURLUE_OK) return Error(curl_url_strerror(baseCode)).wrap("invalid base URL");

  // The host must match both as written and as libcurl will contact it:
  // the written form rules out hosts that only libcurl's decoding turns
  // into the API host ("%61pi..."), the contacted form rules out any reading
  // of the text in which libcurl would go elsewhere.
  std::string_view host = writtenHost(url);
  bool sameOrigin =
      given != nullptr &&
      urlPart(given.get(), CURLUPART_SCHEME) == urlPart(base.get(), CURLUPART_SCHEME) &&
      host == writtenHost(baseURL) && contactedHost(given.get()) == contactedHost(base.get());
  if (!sameOrigin) {
    return Error("URL host " + support::quote(host) + " is not the App Store Connect API");
  }
  return std::string(url);
}

bool hasTraversalSegment(std::string_view path) {
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (path.substr(start, slash - start) == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

Result<std::string> resolveRelative(std::string_view baseURL, std::string_view text) {
  std::string path(text);
  if (path.front() != '/') path.insert(path.begin(), '/');
  // The query is the API's business and is passed on unexamined.
  std::string_view examined = std::string_view(path).substr(0, path.find('?'));
  if (support::hasControlCharacter(examined)) {
    return Error("API path contains control character: " + support::quote(path));
  }
  if (examined.find_first_of("#%\\") != std::string_view::npos) {
    return Error("API path contains unsafe character (#, %, or \\): " + support::quote(path));
  }
  if (examined.find("//") != std::string_view::npos) {
    return Error("API path contains empty segment (//): " + support::quote(path));
  }
  if (hasTraversalSegment(examined)) {
    return Error("API path contains traversal segment: " + support::quote(path));
  }
  return std::string(baseURL) + path;
}

}  // namespace

std::string urlPart(const CURLU* url, CURLUPart part, unsigned int flags) {
  char* value = nullptr;
  // curl_url_get only reads the handle; its signature predates const.
  if (curl_url_get(const_cast<CURLU*>(url), part, &value, flags) != CURLUE_OK) return "";
  const CurlString owned(value);
  return owned ? std::string(owned.get()) : std::string();
}

std::string wireURL(const CURLU* url) {
  std::string out = urlPart(url, CURLUPART_SCHEME) + "://" + urlPart(url, CURLUPART_HOST);
  std::string port = urlPart(url, CURLUPART_PORT);
  if (!port.empty()) out += ":" + port;
  std::string path = urlPart(url, CURLUPART_PATH);
  appendTargetEncoded(out, path.empty() ? "/" : path);
  char* query = nullptr;
  if (curl_url_get(const_cast<CURLU*>(url), CURLUPART_QUERY, &query, 0) == CURLUE_OK) {
    const CurlString owned(query);
    if (owned) {
      out.push_back('?');
      appendTargetEncoded(out, owned.get());
    }
  }
  return out;
}

Result<UrlHandle> parseURL(std::string_view text) {
  if (std::string_view bad = badEscapeOutsideQuery(text); !bad.empty()) return badEscapeError(bad);
  UrlHandle url;
  CURLUcode code = readURL(text, url);
  if (code != CURLUE_OK) return Error(curl_url_strerror(code));
  return url;
}

Result<std::string> resolveURL(std::string_view baseURL, std::string_view path) {
  std::string_view trimmed = support::trimSpace(path);
  if (trimmed.empty()) return Error("request path is required");
  // Only these exact lower-case prefixes make an absolute URL; anything
  // else, "HTTPS://..." included, is a path on the API.
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) {
    return resolveAbsolute(baseURL, trimmed);
  }
  return resolveRelative(baseURL, trimmed);
}

}  // namespace kovad
