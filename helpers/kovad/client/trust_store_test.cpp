// Which servers the API client trusts through the stores its connections
// share: exactly those that libcurl trusts when it loads the same bundle,
// directory and extra anchors for each connection itself. A changed file
// is seen at the next new connection.
#include "trust_store.h"
#include "libcurl_words.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "client.h"
#include "handle.h"
#include "process.h"
#include "test_keys.h"
#include "tls_server.h"

namespace kovad {
namespace {

// A connection the trust store refused carried nothing.
constexpr char kNotPerformed[] = " (the request was not performed)";

using fixtures::CertPtr;
using fixtures::TestCA;
using CurlPtr = support::Handle<CURL, curl_easy_cleanup>;

// Writes `certs` as one PEM file at `path`: a new file, renamed over any
// earlier one, unless `inPlace`.
void writePEM(const std::string& path, const std::vector<CertPtr>& certs, bool inPlace = false) {
  const std::string written = inPlace ? path : path + ".new";
  {
    std::ofstream out(written, std::ios::trunc);
    for (const auto& cert : certs) out << fixtures::certificatePEM(cert);
    ASSERT_TRUE(out.good()) << written;
  }
  if (!inPlace) {
    ASSERT_EQ(std::rename(written.c_str(), path.c_str()), 0) << path;
  }
}

// Adds `cert` to the hashed directory `dir` under the name OpenSSL looks it
// up by, as `openssl rehash` would.
void addHashed(const std::string& dir, const CertPtr& cert) {
  ::mkdir(dir.c_str(), 0755);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
  writePEM(dir + "/" + name, {cert});
}

// A server for `localhost` whose certificate `issuer` signed; the issuer's
// certificate follows it when `sendsIssuer`.
std::unique_ptr<fixtures::TLSServer> serverUnder(const TestCA& issuer, bool expired = false,
                                                 bool sendsIssuer = false) {
  fixtures::TLSServer::Options options;
  options.identity = issuer.issue({"localhost"}, {"127.0.0.1"}, expired);
  if (sendsIssuer) options.chain = {issuer.certificate()};
  auto server = std::make_unique<fixtures::TLSServer>(options);
  server->onAny([](const fixtures::RecordedRequest&) { return fixtures::replyWith(200, "ok"); });
  return server;
}

// SSL_CERT_FILE and SSL_CERT_DIR added to the store that libcurl made for
// a new connection: the reference, a store per connection.
CURLcode addExtraAnchors(CURL*, void* sslCtx, void* userdata) {
  const auto& sources = *static_cast<const trustSources*>(userdata);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  for (const auto& file : sources.files) X509_STORE_load_file(store, file.c_str());
  for (const auto& dir : sources.dirs) X509_STORE_load_path(store, dir.c_str());
  ERR_clear_error();
  return CURLE_OK;
}

// libcurl's own verdict on `url` with `sources`: "" for trusted, else its
// error. It loads the bundle and the directory itself, per connection.
std::string libcurlVerdict(const std::string& url, const trustSources& sources) {
  const CurlPtr easy(curl_easy_init());
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_CAINFO, sources.bundle.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CAPATH, sources.dir.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_FUNCTION, &addExtraAnchors);
  curl_easy_setopt(easy.get(), CURLOPT_SSL_CTX_DATA, const_cast<trustSources*>(&sources));
  curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(
      easy.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t n, void*) { return size * n; });
  return curl_easy_perform(easy.get()) == CURLE_OK ? "" : error;
}

// Servers under CAs trusted in each of the ways a configuration can trust
// them, and clients of them with a configuration in a scratch directory.
class TrustStoreTest : public ::testing::Test {
 protected:
  // A configuration in `dir`: a system bundle and a hashed directory that
  // share one root and hold one of their own each, an SSL_CERT_FILE and an
  // SSL_CERT_DIR.
  trustSources configurationIn(const fixtures::TempDir& dir) {
    trustSources sources{dir.file("bundle.pem"),
                         dir.file("certs"),
                         {dir.file("extra.pem")},
                         {dir.file("extra-certs")}};
    writePEM(sources.bundle, {systemRoot_.certificate(), bundleOnlyRoot_.certificate()});
    addHashed(sources.dir, systemRoot_.certificate());
    addHashed(sources.dir, dirOnlyRoot_.certificate());
    // An intermediate alone, its root trusted nowhere: chains may end there.
    writePEM(sources.files.front(), {extraFileCA_.certificate(), intermediate_.certificate()});
    addHashed(sources.dirs.front(), extraDirCA_.certificate());
    return sources;
  }

  // A new session's client of `server`, trusting `sources`.
  std::shared_ptr<client> clientOf(const fixtures::TLSServer& server, const trustSources& sources) {
    clientOptions options;
    options.baseURL = server.url();
    options.transport.systemCABundle = sources.bundle;
    options.transport.systemCADir = sources.dir;
    options.transport.caFiles = sources.files;
    options.transport.caDirs = sources.dirs;
    options.transport.stores = &stores_;
    return newClientWithOptions(credentials{"KEY123", "issuer-1", key_, true}, options);
  }

  // The client's verdict: "" when its request was answered, else its error.
  static std::string verdictOf(client& c) {
    auto ctx = support::Context::withTimeout(support::Context::root(), std::chrono::seconds(60));
    auto r = c.do_(ctx, rawRequest{"GET", "/v1/apps", {}, std::nullopt});
    return r ? "" : r.error().text();
  }

  std::string kovadVerdict(const fixtures::TLSServer& server, const trustSources& sources) {
    return verdictOf(*clientOf(server, sources));
  }

  TestCA systemRoot_{"system root"};
  TestCA bundleOnlyRoot_{"root only in the bundle"};
  TestCA dirOnlyRoot_{"root only in the directory"};
  TestCA extraFileCA_{"CA of SSL_CERT_FILE"};
  TestCA extraDirCA_{"CA of SSL_CERT_DIR"};
  TestCA untrustedRoot_{"untrusted root"};
  TestCA intermediate_{"intermediate of SSL_CERT_FILE", untrustedRoot_};
  TestCA strangerCA_{"stranger CA"};
  fixtures::KeyPtr key_ = fixtures::makeECKey();
  fixtures::TempDir scratch_;
  trustSources sources_ = configurationIn(scratch_);
  trustStores stores_;
};

TEST_F(TrustStoreTest, TrustsWhatLibcurlTrustedWithItsOwnStore) {
  const std::string unknownIssuer =
      fixtures::certificateRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  const std::string expired = fixtures::certificateRefused(X509_V_ERR_CERT_HAS_EXPIRED);
  struct Case {
    const char* name;
    const TestCA& issuer;
    bool expired;
    bool sendsIssuer;
    std::string error;  // libcurl's; "" when trusted
  };
  const Case cases[] = {
      {"under a root of the bundle and the directory", systemRoot_, false, false, ""},
      {"under a root only in the bundle", bundleOnlyRoot_, false, false, ""},
      {"under a root only in the directory", dirOnlyRoot_, false, false, ""},
      {"under the CA of SSL_CERT_FILE only", extraFileCA_, false, false, ""},
      {"under the CA of SSL_CERT_DIR only", extraDirCA_, false, false, ""},
      {"under an intermediate of SSL_CERT_FILE, sent by the server", intermediate_, false, true,
       ""},
      {"under the untrusted root of that intermediate", untrustedRoot_, false, false,
       unknownIssuer},
      {"under a CA trusted nowhere", strangerCA_, false, false, unknownIssuer},
      {"under a CA trusted nowhere, sent by the server", strangerCA_, false, true,
       fixtures::certificateRefused(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN)},
      {"expired, under a root of the bundle", systemRoot_, true, false, expired},
      {"expired, under the CA of SSL_CERT_FILE", extraFileCA_, true, false, expired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serverUnder(c.issuer, c.expired, c.sendsIssuer);
    EXPECT_EQ(libcurlVerdict(server->url() + "/v1/apps", sources_), c.error);
    EXPECT_EQ(kovadVerdict(*server, sources_),
              c.error.empty() ? "" : "request failed: " + c.error + kNotPerformed);
  }
  EXPECT_EQ(stores_.built(), 1);
}

TEST_F(TrustStoreTest, ABundleThatDoesNotLoadFailsEveryConnectionAsInLibcurl) {
  std::ofstream(scratch_.file("empty.pem")) << "no certificates here\n";
  auto server = serverUnder(systemRoot_);
  for (const std::string& bundle : {scratch_.file("missing.pem"), scratch_.file("empty.pem")}) {
    SCOPED_TRACE(bundle);
    trustSources sources = sources_;
    sources.bundle = bundle;
    // kovad keeps the words it always had, whatever libcurl's are now.
    EXPECT_EQ(libcurlVerdict(server->url() + "/v1/apps", sources),
              fixtures::bundleNotLoaded(bundle));
    EXPECT_EQ(kovadVerdict(*server, sources),
              "request failed: error setting certificate file: " + bundle + kNotPerformed);
  }
  EXPECT_EQ(stores_.built(), 0);
}

TEST_F(TrustStoreTest, SessionsShareOneStorePerConfiguration) {
  auto server = serverUnder(systemRoot_);
  for (int session = 0; session < 20; ++session) {
    ASSERT_EQ(kovadVerdict(*server, sources_), "") << "session " << session;
  }
  EXPECT_EQ(server->connectionsAccepted(), 20);
  EXPECT_EQ(stores_.built(), 1);

  // Concurrent sessions of two configurations: each is built once, while
  // the sessions that need it wait.
  trustSources withoutExtras = sources_;
  withoutExtras.files.clear();
  withoutExtras.dirs.clear();
  std::vector<std::future<std::string>> sessions;
  sessions.reserve(8);
  for (int i = 0; i < 8; ++i) {
    sessions.push_back(std::async(std::launch::async, [&, i] {
      return kovadVerdict(*server, i % 2 == 0 ? sources_ : withoutExtras);
    }));
  }
  for (auto& session : sessions) EXPECT_EQ(session.get(), "");
  EXPECT_EQ(stores_.built(), 2);
}

TEST_F(TrustStoreTest, AChangedFileIsSeenAtTheNextNewConnection) {
  TestCA newRoot("root added later");
  struct Case {
    const char* name;
    std::function<void(const trustSources&)> change;
  };
  const Case cases[] = {
      {"the bundle replaced",
       [&](const trustSources& s) {
         writePEM(s.bundle, {systemRoot_.certificate(), newRoot.certificate()});
       }},
      {"SSL_CERT_FILE rewritten in place",
       [&](const trustSources& s) {
         writePEM(s.files.front(), {extraFileCA_.certificate(), newRoot.certificate()},
                  /*inPlace=*/true);
       }},
      {"a hash link added to the directory",
       [&](const trustSources& s) { addHashed(s.dir, newRoot.certificate()); }},
      {"a hash link added to SSL_CERT_DIR",
       [&](const trustSources& s) { addHashed(s.dirs.front(), newRoot.certificate()); }},
  };
  auto server = serverUnder(newRoot);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir scratch;
    const trustSources sources = configurationIn(scratch);
    auto session = clientOf(*server, sources);
    EXPECT_EQ(verdictOf(*session),
              "request failed: " +
                  fixtures::certificateRefused(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY) +
                  kNotPerformed);
    const long built = stores_.built();
    c.change(sources);
    // The same session: its refused connection is gone, the next is new.
    EXPECT_EQ(verdictOf(*session), "");
    EXPECT_EQ(stores_.built(), built + 1);
  }
}

}  // namespace
}  // namespace kovad
