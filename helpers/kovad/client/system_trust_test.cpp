#include "system_trust.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "handle.h"
#include "libcurl_words.h"
#include "test_keys.h"
#include "tls_server.h"

namespace kovad {
namespace {

using SSLCtxPtr = support::Handle<SSL_CTX, SSL_CTX_free>;
using SSLPtr = support::Handle<SSL, SSL_free>;
using CurlPtr = support::Handle<CURL, curl_easy_cleanup>;

constexpr char kHost[] = "api.example.test";

// What the platform answers in a test: the real evaluator exists only on
// macOS, so this one stands in for it and records what it was shown.
enum class platform { trusts, refuses, fails, absent };

struct platformStandIn {
  explicit platformStandIn(platform answer)
      : evaluator([this, answer](const std::vector<std::string>& derChain, const std::string& host,
                                 const std::atomic<bool>&) {
          ++calls;
          chain = derChain;
          this->host = host;
          if (answer == platform::fails) {
            // Fails as an OpenSSL call on the way would, with an error
            // left on the queue that libcurl's message must not pick up.
            ERR_raise(ERR_LIB_X509, ERR_R_MALLOC_FAILURE);
            throw std::runtime_error("no answer");
          }
          return answer == platform::trusts;
        }),
        absent(answer == platform::absent) {}

  // What installTrustFallback gets.
  const trustEvaluator* get() const { return absent ? nullptr : &evaluator; }

  trustEvaluator evaluator;
  bool absent;
  int calls = 0;
  std::vector<std::string> chain;
  std::string host;
};

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  int length = i2d_X509(cert, &out);
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return bytes;
}

fixtures::CertPtr certificateFromPEM(const std::string& pem) {
  const support::Handle<BIO, BIO_free> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return fixtures::CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

struct clientSide {
  const char* serverName = kHost;  // SNI; nullptr sends none, as for an IP literal
  bool trustsCA = false;           // the CA in the client's own store
  bool verifiesPeer = true;        // SSL_VERIFY_PEER, else SSL_VERIFY_NONE
};

struct handshake {
  bool completed = false;  // on the client's side
  long verifyResult = -1;  // SSL_get_verify_result of the client
};

// A TLS server and an OpenSSL client with an empty trust store, the
// fallback installed, handshaking in memory through a BIO pair.
class SystemTrustFallbackTest : public ::testing::Test {
 protected:
  // One handshake; the server sends its leaf, and the CA's certificate
  // after it when `sendsCA`.
  handshake shake(const clientSide& client, const platformStandIn& platform, bool sendsCA = false) {
    const SSLCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(serverCtx.get(), leaf_.cert.get());
    SSL_CTX_use_PrivateKey(serverCtx.get(), leaf_.key.get());
    if (sendsCA) SSL_CTX_add1_chain_cert(serverCtx.get(), caCert_.get());

    const SSLCtxPtr clientCtx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(clientCtx.get(), client.verifiesPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                       nullptr);
    if (client.trustsCA) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(clientCtx.get()), caCert_.get());
    }
    installTrustFallback(clientCtx.get(), platform.get());

    const SSLPtr server(SSL_new(serverCtx.get()));
    const SSLPtr clientSSL(SSL_new(clientCtx.get()));
    BIO* serverBio = nullptr;
    BIO* clientBio = nullptr;
    BIO_new_bio_pair(&serverBio, 0, &clientBio, 0);
    SSL_set_bio(server.get(), serverBio, serverBio);
    SSL_set_bio(clientSSL.get(), clientBio, clientBio);
    SSL_set_connect_state(clientSSL.get());
    SSL_set_accept_state(server.get());
    if (client.serverName != nullptr) SSL_set_tlsext_host_name(clientSSL.get(), client.serverName);

    // Client and server take turns until the client is done or stuck. A
    // handshake needs two of the client's turns; the bound only stops a
    // broken one from spinning.
    int clientDone = 0;
    for (int round = 0; round < 8 && clientDone != 1; ++round) {
      clientDone = SSL_do_handshake(clientSSL.get());
      if (clientDone <= 0 && SSL_get_error(clientSSL.get(), clientDone) != SSL_ERROR_WANT_READ) {
        break;
      }
      SSL_do_handshake(server.get());
    }
    ERR_clear_error();
    return handshake{clientDone == 1, SSL_get_verify_result(clientSSL.get())};
  }

  fixtures::TestCA ca_;
  fixtures::TestCA::Leaf leaf_ = ca_.issue({kHost}, {"127.0.0.1"});
  fixtures::CertPtr caCert_ = certificateFromPEM(ca_.pem());
};

TEST_F(SystemTrustFallbackTest, AcceptsOnlyWhatOpenSSLOrThePlatformTrusts) {
  struct Case {
    const char* name;
    clientSide client;
    platform answer;
    bool sendsCA;
    bool completed;
    long verifyResult;
    int calls;
  };
  const long untrusted = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  const Case cases[] = {
      {"platform trusts what OpenSSL does not", {}, platform::trusts, false, true, X509_V_OK, 1},
      {"platform refuses too", {}, platform::refuses, false, false, untrusted, 1},
      {"refusal keeps OpenSSL's error for the chain sent",
       {},
       platform::refuses,
       true,
       false,
       X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
       1},
      {"platform fails to answer", {}, platform::fails, false, false, untrusted, 1},
      {"no server name, as for an IP literal",
       {.serverName = nullptr},
       platform::trusts,
       false,
       false,
       untrusted,
       0},
      {"OpenSSL trusts the chain itself",
       {.trustsCA = true},
       platform::refuses,
       false,
       true,
       X509_V_OK,
       0},
      {"no platform evaluator", {}, platform::absent, false, false, untrusted, 0},
      // As libcurl 8.17 and later verify: the result is judged after the
      // handshake, so the platform's answer still counts.
      {"judged after the handshake",
       {.verifiesPeer = false},
       platform::trusts,
       false,
       true,
       X509_V_OK,
       1},
      {"judged after the handshake, platform refuses",
       {.verifiesPeer = false},
       platform::refuses,
       false,
       true,
       untrusted,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platformStandIn stand(c.answer);
    handshake result = shake(c.client, stand, c.sendsCA);
    EXPECT_EQ(result.completed, c.completed);
    EXPECT_EQ(result.verifyResult, c.verifyResult)
        << X509_verify_cert_error_string(result.verifyResult);
    EXPECT_EQ(stand.calls, c.calls);
  }
}

TEST_F(SystemTrustFallbackTest, PlatformSeesTheChainAsSentLeafFirstAndTheServerName) {
  platformStandIn stand(platform::refuses);
  shake({}, stand, /*sendsCA=*/true);
  ASSERT_EQ(stand.calls, 1);
  EXPECT_EQ(stand.host, kHost);
  ASSERT_EQ(stand.chain.size(), 2u);
  EXPECT_EQ(stand.chain[0], der(leaf_.cert.get()));
  EXPECT_EQ(stand.chain[1], der(caCert_.get()));
}

// libcurl checks the verify result itself once the handshake is done, and
// words its error after OpenSSL's verify error: the fallback must leave
// both as libcurl expects.
CURLcode installStandIn(CURL*, void* sslCtx, void* evaluator) {
  installTrustFallback(static_cast<SSL_CTX*>(sslCtx),
                       static_cast<const trustEvaluator*>(evaluator));
  return CURLE_OK;
}

TEST(SystemTrustFallbackThroughLibcurl, AcceptsOnlyWhatOpenSSLOrThePlatformTrusts) {
  fixtures::TLSServer server;
  server.on("/ping",
            [](const fixtures::RecordedRequest&) { return fixtures::replyWith(200, "pong"); });
  const std::string refused =
      fixtures::certificateRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  struct Case {
    const char* name;
    const char* host;  // in the URL
    bool trustsCA;     // the server's CA file as libcurl's bundle, else none
    platform answer;
    CURLcode code;
    std::string error;
    int calls;
  };
  const Case cases[] = {
      {"platform trusts", "localhost", false, platform::trusts, CURLE_OK, "", 1},
      {"platform refuses", "localhost", false, platform::refuses, CURLE_PEER_FAILED_VERIFICATION,
       refused, 1},
      {"platform fails", "localhost", false, platform::fails, CURLE_PEER_FAILED_VERIFICATION,
       refused, 1},
      {"IP literal", "127.0.0.1", false, platform::trusts, CURLE_PEER_FAILED_VERIFICATION, refused,
       0},
      {"CA file trusted", "localhost", true, platform::refuses, CURLE_OK, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platformStandIn stand(c.answer);
    const CurlPtr easy(curl_easy_init());
    char error[CURL_ERROR_SIZE] = "";
    const std::string url =
        std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/ping";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy.get(), CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy.get(), CURLOPT_CAINFO, c.trustsCA ? server.caFile().c_str() : nullptr);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_FUNCTION, &installStandIn);
    curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_DATA, const_cast<trustEvaluator*>(stand.get()));
    curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(
        easy.get(), CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t n, void*) { return size * n; });
    EXPECT_EQ(curl_easy_perform(easy.get()), c.code) << error;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stand.calls, c.calls);
    if (c.calls > 0) {
      EXPECT_EQ(stand.host, c.host);
    }
  }
}

TEST(SystemTrustEvaluator, IsTheKeychainOnMacOSOnly) {
  const trustEvaluator* keychain = systemTrustEvaluator();
#if defined(__APPLE__)
  ASSERT_NE(keychain, nullptr);
  // A CA made a moment ago is in no Keychain.
  fixtures::TestCA ca;
  fixtures::TestCA::Leaf leaf = ca.issue({kHost}, {});
  const std::atomic<bool> waited{false};
  EXPECT_FALSE((*keychain)({der(leaf.cert.get())}, kHost, waited));
  EXPECT_FALSE((*keychain)({"not a certificate"}, kHost, waited));
  EXPECT_FALSE((*keychain)({}, kHost, waited));
#else
  EXPECT_EQ(keychain, nullptr);
#endif
}

}  // namespace
}  // namespace kovad
