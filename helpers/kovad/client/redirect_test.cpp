#include "redirect.h"

#include <gtest/gtest.h>

namespace kovad {
namespace {

UrlHandle url(const std::string& text) {
  auto parsed = parseURL(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed ? std::move(parsed).value() : nullptr;
}

TEST(Redirect, FollowsOnlyRedirectStatusesWithALocation) {
  const std::string somewhere = "/x", nowhere;
  for (long status : {301L, 302L, 303L, 307L, 308L}) {
    EXPECT_TRUE(followsRedirect(status, &somewhere)) << status;
    EXPECT_FALSE(followsRedirect(status, &nowhere)) << status;
    EXPECT_FALSE(followsRedirect(status, nullptr)) << status;
  }
  for (long status : {200L, 204L, 300L, 304L, 305L, 404L}) {
    EXPECT_FALSE(followsRedirect(status, &somewhere)) << status;
  }
}

TEST(Redirect, NextHopMethodBodyAndCredentials) {
  const std::string origin = "https://api.example.test/v1/start";
  struct Case {
    long status;
    const char* method;
    const char* location;
    const char* nextURL;
    const char* nextMethod;
    bool keepBody;
    bool keepCredentials;
  };
  const Case cases[] = {
      {302, "GET", "/v1/next?a=1", "https://api.example.test/v1/next?a=1", "GET", false, true},
      {301, "POST", "next", "https://api.example.test/v1/next", "GET", false, true},
      {303, "PUT", "/x", "https://api.example.test/x", "GET", false, true},
      {302, "HEAD", "/x", "https://api.example.test/x", "HEAD", false, true},
      {307, "POST", "/x", "https://api.example.test/x", "POST", true, true},
      {308, "PATCH", "/x", "https://api.example.test/x", "PATCH", true, true},
      {307, "DELETE", "https://sub.api.example.test/x", "https://sub.api.example.test/x", "DELETE",
       true, true},
      {307, "GET", "https://API.EXAMPLE.TEST:443/x", "https://API.EXAMPLE.TEST:443/x", "GET", true,
       true},
      {307, "GET", "https://api.example.test:8443/x", "https://api.example.test:8443/x", "GET",
       true, false},
      {307, "GET", "http://api.example.test/x", "http://api.example.test/x", "GET", true, false},
      {307, "GET", "https://other.example.test/x", "https://other.example.test/x", "GET", true,
       false},
      {307, "GET", "https://example.test/x", "https://example.test/x", "GET", true, false},
      {307, "GET", "https://evilapi.example.test/x", "https://evilapi.example.test/x", "GET", true,
       false},
  };
  UrlHandle start = url(origin);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method + " " + c.location);
    auto hop = nextHop(c.status, c.location, start.get(), start.get(), c.method);
    ASSERT_TRUE(hop.ok()) << hop.error().text();
    EXPECT_EQ(urlPart(hop->url.get(), CURLUPART_URL), c.nextURL);
    EXPECT_EQ(hop->method, c.nextMethod);
    EXPECT_EQ(hop->keepBody, c.keepBody);
    EXPECT_EQ(hop->keepCredentials, c.keepCredentials);
  }
}

TEST(Redirect, CredentialsAreJudgedAgainstTheOriginNotTheCurrentHop) {
  UrlHandle origin = url("https://api.example.test/v1");
  UrlHandle current = url("https://other.example.test/elsewhere");
  auto hop = nextHop(302, "/back", current.get(), origin.get(), "GET");
  ASSERT_TRUE(hop.ok());
  EXPECT_EQ(urlPart(hop->url.get(), CURLUPART_URL), "https://other.example.test/back");
  EXPECT_FALSE(hop->keepCredentials);
}

TEST(Redirect, UnreadableLocationIsAnError) {
  UrlHandle start = url("https://api.example.test/v1");
  auto hop = nextHop(302, "https://exa mple.test/", start.get(), start.get(), "GET");
  ASSERT_FALSE(hop.ok());
  EXPECT_EQ(hop.error().message(), "failed to parse Location header \"https://exa mple.test/\"");
  EXPECT_EQ(hop.error().text(), "failed to parse Location header \"https://exa mple.test/\": " +
                                    std::string(curl_url_strerror(CURLUE_BAD_HOSTNAME)));
}

}  // namespace
}  // namespace kovad
