// The certificate stores that verify API servers: one per trust
// configuration, built at most once per process and shared by every
// connection of every session.
//
// Reading and parsing a CA bundle (about 140 certificates on Debian) costs
// tens of milliseconds of CPU with OpenSSL 3.0 and several with 3.5; libcurl
// would pay it again for each new connection. A built X509_STORE is
// reference-counted and safe to verify against from several threads, so one
// is kept per configuration and handed to each connection.
//
// Why not libcurl's own CA cache (CURLOPT_CA_CACHE_TIMEOUT): it lives in a
// multi handle, while kovad drives one multi handle per call and builds a
// new transport per session; it is skipped whenever a CA directory is set,
// which Debian's libcurl and the Linux shipping build always have
// (/etc/ssl/certs); and it knows the bundle by name only, so an updated
// bundle goes unseen until the cache expires.
//
// Why the store is handed over as the SSL_CTX's verify store
// (SSL_CTX_set1_verify_cert_store) and not as its certificate store: libcurl
// loads and flags the SSL_CTX's certificate store itself, before
// CURLOPT_SSL_CTX_FUNCTION runs in libcurl 8.14 but after it in 7.88. Given
// no bundle and no directory (CURLOPT_CAINFO and CURLOPT_CAPATH null), it
// loads nothing into a store that then verifies nothing, and so never
// writes to a shared one, whichever the version. OpenSSL verifies a
// server's chain against the verify store whenever one is set.
//
// libcurl 8.17 and later take a null CURLOPT_CAINFO for "none given" and
// load their built-in bundle (and directory) into every new connection's
// certificate store: a parse of the whole bundle per connection. Given a CA
// blob (CURLOPT_CAINFO_BLOB), every version loads that and nothing else:
// the transport hands it placeholderAnchorPEM, one certificate that anchors
// nothing, since chains are verified against the verify store.
//
// Why the bundle is parsed rather than only the hashed directory searched
// on demand (X509_LOOKUP_hash_dir), which would make the first connection
// pay for one certificate instead of all: the two hold the same roots only
// as long as whoever changed one also rebuilt the other. A root appended to
// the bundle by hand, a common way to add a company's CA, has no hash link,
// and a bundle that fails to parse makes libcurl refuse every connection; a
// store built from the directory alone would trust less, or more, than
// libcurl's own. Once per process, the parse is cheap enough to keep that
// exact. (macOS has no such directory: the bundle is /etc/ssl/cert.pem, and
// the Keychain is asked after the store, system_trust.h.)
//
//   trustStores& stores = processTrustStores();
//   if (Status st = stores.install(sslCtx, sources); !st) ...  // refuse the connection
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "error.h"
#include "thread_annotations.h"

struct ssl_ctx_st;  // SSL_CTX

namespace kovad {

// Where a connection's trust anchors come from, and so what decides its
// store: libcurl's CA bundle, loaded whole, and its hashed CA directory,
// searched on demand; then the certificates of SSL_CERT_FILE and the hashed
// directories of SSL_CERT_DIR, added beside them. An empty bundle or
// directory is none.
struct trustSources {
  std::string bundle;
  std::string dir;
  std::vector<std::string> files;
  std::vector<std::string> dirs;  // each as OpenSSL takes it: a colon-separated list

  bool operator==(const trustSources&) const = default;
  bool operator<(const trustSources& other) const {
    return std::tie(bundle, dir, files, dirs) <
           std::tie(other.bundle, other.dir, other.files, other.dirs);
  }
};

class trustStores {
 public:
  trustStores();
  ~trustStores();
  trustStores(const trustStores&) = delete;
  trustStores& operator=(const trustStores&) = delete;

  // Makes `ctx` verify servers against the store of `sources`: the one
  // built earlier when every file and directory it names is as it was then
  // (the same device, inode, size and modification time: not replaced, not
  // rewritten, no entry added to or removed from a directory), else one
  // built now, which replaces it for every later connection; connections
  // made before keep the one they have. The variables behind `sources` are
  // the caller's to read.
  //
  // Loads as libcurl and OpenSSL would: the bundle must load, or this fails
  // with libcurl's "error setting certificate file: PATH" and `ctx` is
  // untouched; an extra file that is missing or unreadable is skipped, as
  // OpenSSL skips SSL_CERT_FILE. Chains are built trusted-first and may end
  // at any certificate of the store (partial chains), as libcurl sets up.
  //
  // Safe to call from several threads at once. A call that has to build
  // blocks the others until the store is there, so each store is built
  // once. `ctx` holds a reference of its own: the store lives as long as
  // the last connection that uses it.
  support::Status install(ssl_ctx_st* ctx, const trustSources& sources) EXCLUDES(mu_);

  // How many stores have been built so far: one per configuration, and
  // one more each time its files change.
  long built() const EXCLUDES(mu_);

 private:
  struct entry;

  mutable support::Mutex mu_;
  std::map<trustSources, std::unique_ptr<entry>> entries_ GUARDED_BY(mu_);
  long built_ GUARDED_BY(mu_) = 0;
};

// The stores of this process, shared by every transport. Lives as long as
// the process.
trustStores& processTrustStores();

// A self-signed certificate, PEM, made once per process with a key that is
// thrown away at once: the only certificate of libcurl's own store, so that
// libcurl loads no bundle of its own (see above). Empty when it cannot be
// made; libcurl then loads its defaults, which costs time but trusts
// nothing more.
const std::string& placeholderAnchorPEM();

}  // namespace kovad
