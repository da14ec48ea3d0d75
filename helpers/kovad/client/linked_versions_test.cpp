// The shipping build links the library versions that scripts/build-deps
// pins: what the libraries report at run time, not what their headers or
// pkg-config files say.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/crypto.h>
#include <utf8proc.h>

#include <string>

#include "libcurl_patches.h"

namespace {

TEST(LinkedVersions, AreThePinnedOnes) {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  EXPECT_EQ(std::string(curl->version), PINNED_CURL);
  EXPECT_EQ(std::string(OpenSSL_version(OPENSSL_VERSION_STRING)), PINNED_OPENSSL);
  EXPECT_EQ(std::string(nghttp2_version(0)->version_str), PINNED_NGHTTP2);
  EXPECT_EQ(std::string(utf8proc_version()), PINNED_UTF8PROC);
  // libcurl speaks HTTP/2 through that nghttp2 and TLS through that OpenSSL.
  ASSERT_NE(curl->nghttp2_version, nullptr);
  EXPECT_EQ(std::string(curl->nghttp2_version), PINNED_NGHTTP2);
  EXPECT_EQ(std::string(curl->ssl_version), std::string("OpenSSL/") + PINNED_OPENSSL);
}

// The project's changes to libcurl (scripts/patches) are in the library that
// runs, not only in the headers kovad was built with: without them writes
// would quietly get connections of their own again, and idle connections
// would be given up instead of proven.
TEST(LinkedVersions, LibcurlCarriesTheProjectsPatches) {
  EXPECT_TRUE(kovad::libcurlRetriesOnlyRefused());
  EXPECT_TRUE(kovad::libcurlPingsSharedConnections());
}

}  // namespace
