#include "url.h"
#include "libcurl_words.h"

#include <gtest/gtest.h>

#include <string>

namespace kovad {
namespace {

const std::string kBase = kAPIBaseURL;
const std::string kHost = "api.appstoreconnect.apple.com";

std::string errorText(std::string_view path) {
  auto url = resolveURL(kAPIBaseURL, path);
  return url.ok() ? "accepted: " + *url : url.error().text();
}

std::string part(const UrlHandle& url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK) return "<none>";
  std::string out(value);
  curl_free(value);
  return out;
}

// What the HTTP layer will see when it reads `url` back: the API host and
// no port.
void expectGoesToAPIHost(const std::string& url) {
  auto parsed = parseURL(url);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_EQ(part(*parsed, CURLUPART_SCHEME), "https");
  EXPECT_EQ(part(*parsed, CURLUPART_HOST), kHost);
  char* port = nullptr;
  EXPECT_EQ(curl_url_get(parsed->get(), CURLUPART_PORT, &port, 0), CURLUE_NO_PORT);
  curl_free(port);
}

TEST(ResolveURL, BlankInputIsRequired) {
  for (const char* path : {"", " ", " \t\r\n ", "\u00a0\u2003"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(errorText(path), "request path is required");
  }
}

TEST(ResolveURL, AcceptsPathsOnTheAPI) {
  struct Case {
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"/v1/apps", "/v1/apps"},
      {"  v1/apps\n", "/v1/apps"},
      {"?limit=5", "/?limit=5"},
      {"/", "/"},
      {"/v1/apps/", "/v1/apps/"},
      {"/v1/./apps/.../x", "/v1/./apps/.../x"},
      {".", "/."},
      // The query is not examined.
      {"/v1/apps?a=../..&b=//x#%41\\\tz", "/v1/apps?a=../..&b=//x#%41\\\tz"},
      // Space, C1 controls, other non-ASCII text and invalid bytes pass.
      {"/v1/a b", "/v1/a b"},
      {"/v1/\u0080\u009f/\u00e9/\xff", "/v1/\u0080\u009f/\u00e9/\xff"},
      // A single slash after the scheme is no absolute URL.
      {"https:/api.appstoreconnect.apple.com/v1", "/https:/api.appstoreconnect.apple.com/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = resolveURL(kAPIBaseURL, c.path);
    ASSERT_TRUE(url.ok()) << url.error().text();
    EXPECT_EQ(*url, kBase + c.url);
  }
}

TEST(ResolveURL, RefusesUnsafePaths) {
  struct Case {
    const char* path;
    const char* error;
  };
  const Case cases[] = {
      {"/v1/a\tb", R"(API path contains control character: "/v1/a\tb")"},
      {"/v1/a\x7f", R"(API path contains control character: "/v1/a\x7f")"},
      {"/v1/a#b", R"(API path contains unsafe character (#, %, or \): "/v1/a#b")"},
      {"/v1/a%20b", R"(API path contains unsafe character (#, %, or \): "/v1/a%20b")"},
      {"/v1/a\\b", R"(API path contains unsafe character (#, %, or \): "/v1/a\\b")"},
      {"/v1//apps", R"(API path contains empty segment (//): "/v1//apps")"},
      {"v1/apps//", R"(API path contains empty segment (//): "/v1/apps//")"},
      {"/v1/../apps", R"(API path contains traversal segment: "/v1/../apps")"},
      {"..", R"(API path contains traversal segment: "/..")"},
      {"v1/..?q=1", R"(API path contains traversal segment: "/v1/..?q=1")"},
      // The first failing check is reported.
      {"/v1/%\tx", R"(API path contains control character: "/v1/%\tx")"},
      {"/v1/%//", R"(API path contains unsafe character (#, %, or \): "/v1/%//")"},
      {"/v1//../x", R"(API path contains empty segment (//): "/v1//../x")"},
      // Capital letters in the scheme make a path, which holds "//".
      {"HTTPS://api.appstoreconnect.apple.com/v1",
       R"(API path contains empty segment (//): "/HTTPS://api.appstoreconnect.apple.com/v1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(errorText(c.path), c.error);
  }
  EXPECT_EQ(errorText(std::string_view("/v1/\0x", 6)),
            R"(API path contains control character: "/v1/\x00x")");
}

TEST(ResolveURL, ReturnsAbsoluteURLsOnTheAPIOriginUnchanged) {
  const char* const urls[] = {
      "https://api.appstoreconnect.apple.com/v1/apps",
      "https://api.appstoreconnect.apple.com",
      "https://api.appstoreconnect.apple.com?x=1",
      "https://api.appstoreconnect.apple.com#frag",
      "https://api.appstoreconnect.apple.com/v1/../x//y/./%41?q=%zz&r=..#frag",
      "https://api.appstoreconnect.apple.com/v1/a b/\u00e9?q=a b",
      // User information in front of the API host, however odd.
      "https://user:secret@api.appstoreconnect.apple.com/v1",
      "https://@api.appstoreconnect.apple.com/v1",
      "https://api.appstoreconnect.apple.com@api.appstoreconnect.apple.com/v1",
      "https://evil.com\\@api.appstoreconnect.apple.com/",
      "https://evil.com%2f@api.appstoreconnect.apple.com/",
      "https://evil.com%23@api.appstoreconnect.apple.com/",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    auto resolved = resolveURL(kAPIBaseURL, std::string("  ") + url + "\n");
    ASSERT_TRUE(resolved.ok()) << resolved.error().text();
    EXPECT_EQ(*resolved, url);
    expectGoesToAPIHost(*resolved);
  }
}

TEST(ResolveURL, RefusesAbsoluteURLsOnOtherHosts) {
  struct Case {
    const char* url;
    const char* host;  // as printed
  };
  const Case cases[] = {
      {"https://evil.com/v1", R"("evil.com")"},
      {"https://api.appstoreconnect.apple.com.evil.com/",
       R"("api.appstoreconnect.apple.com.evil.com")"},
      {"https://evil.com/api.appstoreconnect.apple.com", R"("evil.com")"},
      {"https://api.appstoreconnect.apple.com@evil.com/", R"("evil.com")"},
      {"https://evil.com#@api.appstoreconnect.apple.com/", R"("evil.com")"},
      {"https://evil.com?@api.appstoreconnect.apple.com/", R"("evil.com")"},
      {"https://api.appstoreconnect.apple.com%2f@evil.com/", R"("evil.com")"},
      {"https://api.appstoreconnect.apple.com\\@evil.com/", R"("evil.com")"},
      // The host is compared as written: capitals, escapes and a trailing dot
      // are other hosts even where DNS or libcurl would not tell them apart.
      {"https://API.appstoreconnect.apple.com/v1", R"("API.appstoreconnect.apple.com")"},
      {"https://api.appstoreconnect.apple.com./v1", R"("api.appstoreconnect.apple.com.")"},
      {"https://%61pi.appstoreconnect.apple.com/v1", R"("%61pi.appstoreconnect.apple.com")"},
      {"https://api%2eappstoreconnect.apple.com/v1", R"("api%2eappstoreconnect.apple.com")"},
      {"https://0x7f.1/", R"("0x7f.1")"},
      // Any port, even the default one or an empty one.
      {"https://api.appstoreconnect.apple.com:443/v1", R"("api.appstoreconnect.apple.com:443")"},
      {"https://api.appstoreconnect.apple.com:0443/v1", R"("api.appstoreconnect.apple.com:0443")"},
      {"https://api.appstoreconnect.apple.com:/v1", R"("api.appstoreconnect.apple.com:")"},
      {"https://[::1]/v1", R"("[::1]")"},
      {"https://[::1]:443/v1", R"("[::1]:443")"},
      // An empty host, also where libcurl would read a host further on.
      {"https://", R"("")"},
      {"https://user@/v1", R"("")"},
      {"https://:443/v1", R"(":443")"},
      {"https:///api.appstoreconnect.apple.com/v1", R"("")"},
      // The scheme must match too.
      {"http://api.appstoreconnect.apple.com/v1", R"("api.appstoreconnect.apple.com")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(errorText(c.url),
              std::string("URL host ") + c.host + " is not the App Store Connect API");
  }
}

TEST(ResolveURL, RefusesAbsoluteURLsTheParserRejects) {
  struct Case {
    std::string url;
    CURLUcode code;  // libcurl's complaint
    // The more general complaint that newer libcurl makes instead, if any.
    CURLUcode newer = CURLUE_OK;
  };
  const Case cases[] = {
      {"https://evil.com%40api.appstoreconnect.apple.com/v1", CURLUE_BAD_HOSTNAME},
      {"https://a@b@api.appstoreconnect.apple.com/v1", CURLUE_BAD_HOSTNAME},
      {"https://api.appstoreconnect.apple.com\\v1", CURLUE_BAD_HOSTNAME},
      {"https://api.appstoreconnect.apple.com:99999/v1", CURLUE_BAD_PORT_NUMBER},
      {"https://api.appstoreconnect.apple.com:+443/v1", CURLUE_BAD_PORT_NUMBER},
      {"https://[api.appstoreconnect.apple.com]/v1", CURLUE_BAD_IPV6},
      {"https:////api.appstoreconnect.apple.com/v1", CURLUE_BAD_SLASHES},
      {"https://api.appstoreconnect.apple.com/v1\tx", CURLUE_BAD_PATH, CURLUE_MALFORMED_INPUT},
      {"https://api.appstoreconnect.apple.com/v1?\x01", CURLUE_BAD_QUERY, CURLUE_MALFORMED_INPUT},
      // libcurl would stop at the NUL; it is refused as malformed first.
      {std::string("https://api.appstoreconnect.apple.com/v1\0@evil.com", 50),
       CURLUE_MALFORMED_INPUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resolved = resolveURL(kAPIBaseURL, c.url);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().message(), "invalid URL");
    ASSERT_NE(resolved.error().cause(), nullptr);
    EXPECT_FALSE(resolved.error().cause()->message().empty());
    const std::string text = resolved.error().text();
    if (c.newer == CURLUE_OK || text != std::string("invalid URL: ") + curl_url_strerror(c.newer)) {
      EXPECT_EQ(text, std::string("invalid URL: ") + curl_url_strerror(c.code));
    }
  }
}

TEST(ResolveURL, RefusesMalformedEscapesOutsideTheQuery) {
  struct Case {
    std::string url;
    const char* escape;
  };
  const Case cases[] = {
      {kBase + "%zz/v1", "%zz"},
      {kBase + "%4/v1", "%4/"},
      {"https://u%g1@api.appstoreconnect.apple.com/v1", "%g1"},
      {kBase + "/v1/a%2", "%2"},
      {kBase + "/v1/%", "%"},
      {kBase + "/v1?q=%41#frag%x", "%x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resolved = resolveURL(kAPIBaseURL, c.url);
    ASSERT_FALSE(resolved.ok());
    EXPECT_EQ(resolved.error().text(),
              std::string("invalid URL: invalid URL escape \"") + c.escape + "\"");
    auto parsed = parseURL(c.url);
    EXPECT_FALSE(parsed.ok());
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().text(), std::string("invalid URL escape \"") + c.escape + "\"");
    }
  }
  // The query is passed on unexamined.
  EXPECT_TRUE(resolveURL(kAPIBaseURL, kBase + "/v1?q=%zz").ok());
}

TEST(ResolveURL, ReportsAnInvalidBaseURLForAbsoluteURLsOnly) {
  auto absolute = resolveURL("https://", kBase + "/v1");
  ASSERT_FALSE(absolute.ok());
  EXPECT_EQ(absolute.error().message(), "invalid base URL");
  ASSERT_NE(absolute.error().cause(), nullptr);
  EXPECT_EQ(absolute.error().text(),
            std::string("invalid base URL: ") + curl_url_strerror(CURLUE_NO_HOST));
}

TEST(ResolveURL, AcceptedPathsGoToTheAPIHost) {
  for (const char* path : {"/v1/apps?filter[name]=a b", "v1/\u00e9", "?q=#x", "/a/./.../b/"}) {
    SCOPED_TRACE(path);
    auto url = resolveURL(kAPIBaseURL, path);
    ASSERT_TRUE(url.ok()) << url.error().text();
    expectGoesToAPIHost(*url);
  }
}

TEST(ParseURL, EncodesSpacesAndNonASCIIBytesForTheWire) {
  auto url = parseURL(kBase + "/v1/a b/\u00e9?q=a b&r=\u00e9#f");
  ASSERT_TRUE(url.ok()) << url.error().text();
  EXPECT_EQ(part(*url, CURLUPART_URL),
            fixtures::percentEscapesAsWritten(kBase + "/v1/a%20b/%c3%a9?q=a+b&r=%c3%a9#f"));
}

TEST(ParseURL, KeepsDotSegmentsAndEscapesAsWritten) {
  auto url = parseURL(kBase + "/v1/../x/./y//z/%41%2F?a=%42");
  ASSERT_TRUE(url.ok()) << url.error().text();
  EXPECT_EQ(part(*url, CURLUPART_PATH), "/v1/../x/./y//z/%41%2F");
  EXPECT_EQ(part(*url, CURLUPART_QUERY), "a=%42");
}

TEST(ParseURL, FailsWithTheParsersDescription) {
  auto bad = parseURL("https://exa mple.com/");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), curl_url_strerror(CURLUE_BAD_HOSTNAME));
  auto withNul = parseURL(std::string_view("https://a.example/\0", 19));
  ASSERT_FALSE(withNul.ok());
  EXPECT_EQ(withNul.error().text(), curl_url_strerror(CURLUE_MALFORMED_INPUT));
}

}  // namespace
}  // namespace kovad
