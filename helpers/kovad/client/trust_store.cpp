#include "trust_store.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "handle.h"

namespace kovad {
namespace {

using storeHandle = support::Handle<X509_STORE, X509_STORE_free>;

// What a file or directory is at one moment: which one (device, inode) and
// its state (size, modification time), or that it could not be looked at.
struct fileIdentity {
  bool found = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNanoseconds = 0;

  bool operator==(const fileIdentity&) const = default;
};

int64_t modifiedNanoseconds(const struct stat& st) {
#if defined(__APPLE__)
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// OpenSSL splits a directory list on ':' (LIST_SEPARATOR_CHAR); each
// directory of it has an identity of its own.
void appendDirectoryList(const std::string& list, std::vector<std::string>& out) {
  size_t start = 0;
  for (;;) {
    size_t end = list.find(':', start);
    std::string dir = list.substr(start, end == std::string::npos ? end : end - start);
    if (!dir.empty()) out.push_back(std::move(dir));
    if (end == std::string::npos) return;
    start = end + 1;
  }
}

// The identity of `path`, following symbolic links.
fileIdentity identifyFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fileIdentity{true, st.st_dev, st.st_ino, st.st_size, modifiedNanoseconds(st)};
}

// The identity of everything `sources` names, in a fixed order. A hashed
// directory is searched at verification time, and what it yielded stays in
// the store; its own modification time changes when certificates or their
// hash links are added, removed or renamed.
std::vector<fileIdentity> identify(const trustSources& sources) {
  std::vector<std::string> paths;
  if (!sources.bundle.empty()) paths.push_back(sources.bundle);
  if (!sources.dir.empty()) appendDirectoryList(sources.dir, paths);
  paths.insert(paths.end(), sources.files.begin(), sources.files.end());
  for (const auto& list : sources.dirs) appendDirectoryList(list, paths);
  std::vector<fileIdentity> identity;
  identity.reserve(paths.size());
  for (const auto& path : paths) identity.push_back(identifyFile(path));
  return identity;
}

// A store as libcurl would fill an SSL_CTX's for `sources` (bundle, then
// directory, failing as it fails), with the extra anchors after them.
support::Result<storeHandle> build(const trustSources& sources) {
  storeHandle store(X509_STORE_new());
  if (!store) return support::Error("out of memory");
  support::Status loaded;
  if (!sources.bundle.empty() && X509_STORE_load_file(store.get(), sources.bundle.c_str()) != 1) {
    loaded = support::Error("error setting certificate file: " + sources.bundle);
  } else if (!sources.dir.empty() && X509_STORE_load_path(store.get(), sources.dir.c_str()) != 1) {
    loaded = support::Error("error setting certificate path: " + sources.dir);
  } else {
    for (const auto& file : sources.files) X509_STORE_load_file(store.get(), file.c_str());
    for (const auto& dir : sources.dirs) X509_STORE_load_path(store.get(), dir.c_str());
  }
  // What could not be loaded has been dealt with above; its errors must not
  // linger on the thread's queue, where libcurl would word a later failure
  // after them.
  ERR_clear_error();
  if (!loaded) return loaded.error();
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

struct trustStores::entry {
  std::vector<fileIdentity> identity;  // as it was before the store was built
  storeHandle store;
};

trustStores::trustStores() = default;
trustStores::~trustStores() = default;

support::Status trustStores::install(ssl_ctx_st* ctx, const trustSources& sources) {
  // Taken before a build, so that a file changed while it was read makes
  // the next connection build again.
  std::vector<fileIdentity> identity = identify(sources);
  support::MutexLock lock(mu_);
  std::unique_ptr<entry>& found = entries_[sources];
  if (!found || found->identity != identity) {
    auto store = build(sources);
    if (!store) {
      // Whatever was built from the earlier files is not used again.
      entries_.erase(sources);
      return store.error();
    }
    found = std::make_unique<entry>(entry{std::move(identity), std::move(*store)});
    ++built_;
  }
  if (SSL_CTX_set1_verify_cert_store(ctx, found->store.get()) != 1) {
    return support::Error("out of memory");
  }
  return {};
}

long trustStores::built() const {
  support::MutexLock lock(mu_);
  return built_;
}

trustStores& processTrustStores() {
  // Never destroyed: a request thread may still ask it for a store while
  // the process exits; connections hold references of their own.
  static trustStores* stores = new trustStores();
  return *stores;
}

const std::string& placeholderAnchorPEM() {
  static const std::string pem = [] {
    using KeyPtr = support::Handle<EVP_PKEY, EVP_PKEY_free>;
    using CertPtr = support::Handle<X509, X509_free>;
    using BioPtr = support::Handle<BIO, BIO_free>;
    using NamePtr = support::Handle<X509_NAME, X509_NAME_free>;
    const KeyPtr key(EVP_EC_gen("P-256"));
    const CertPtr cert(X509_new());
    const BioPtr out(BIO_new(BIO_s_mem()));
    // Built apart and copied in: from OpenSSL 4.0 on, the certificate hands
    // out its own name read-only.
    const NamePtr name(X509_NAME_new());
    if (!key || !cert || !out || !name) return std::string();
    const auto* cn = reinterpret_cast<const unsigned char*>("kovad placeholder, trusts nothing");
    const bool made =
        X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60) != nullptr &&
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
        X509_set_subject_name(cert.get(), name.get()) == 1 &&
        X509_set_issuer_name(cert.get(), name.get()) == 1 &&
        X509_set_pubkey(cert.get(), key.get()) == 1 &&
        X509_sign(cert.get(), key.get(), EVP_sha256()) > 0 &&
        PEM_write_bio_X509(out.get(), cert.get()) == 1;
    ERR_clear_error();
    if (!made) return std::string();
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
  }();
  return pem;
}

}  // namespace kovad
