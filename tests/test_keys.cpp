#include "test_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "handle.h"

namespace fixtures {
namespace {

// A BIO that writes into memory, for PEM text.
support::Handle<BIO, BIO_free> memoryBIO() {
  return support::Handle<BIO, BIO_free>(BIO_new(BIO_s_mem()));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool base64urlDecode(std::string_view in, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  out.clear();
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return false;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return bits < 6;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const support::Handle<X509_EXTENSION, X509_EXTENSION_free> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) throw std::runtime_error("bad certificate extension");
  X509_add_ext(cert, ext.get(), -1);
}

// Serial numbers unique within the test program.
long nextSerial() {
  static std::atomic<long> serial{1};
  return serial++;
}

CertPtr newCertificate(const char* commonName, EVP_PKEY* key, bool expired = false) {
  CertPtr cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), nextSerial());
  const long hour = 3600;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), expired ? -25 * hour : -hour);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), expired ? -hour : 7 * 24 * hour);
  X509_set_pubkey(cert.get(), key);
  // OpenSSL 4.0 hands out a certificate's own name read-only.
  const support::Handle<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_subject_name(cert.get(), name.get());
  return cert;
}

}  // namespace

KeyPtr makeECKey(const char* curve) {
  EVP_PKEY* key = EVP_EC_gen(curve);
  if (key == nullptr) throw std::runtime_error("EC key generation failed");
  return KeyPtr(key, EVP_PKEY_free);
}

std::string privateKeyPKCS8PEM(const KeyPtr& key) {
  const auto bio = memoryBIO();
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

std::string privateKeySEC1PEM(const KeyPtr& key) {
  const auto bio = memoryBIO();
  PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

bool decodeJWT(std::string_view token, DecodedJWT& out) {
  size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return false;
  }
  out.signingInput = std::string(token.substr(0, second));
  return base64urlDecode(token.substr(0, first), out.header) &&
         base64urlDecode(token.substr(first + 1, second - first - 1), out.claims) &&
         base64urlDecode(token.substr(second + 1), out.signature);
}

bool verifyES256(std::string_view token, const KeyPtr& key) {
  DecodedJWT jwt;
  if (!decodeJWT(token, jwt) || jwt.signature.size() != 64) return false;
  const auto* sig = reinterpret_cast<const unsigned char*>(jwt.signature.data());
  const support::Handle<ECDSA_SIG, ECDSA_SIG_free> ecdsa(ECDSA_SIG_new());
  ECDSA_SIG_set0(ecdsa.get(), BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(ecdsa.get(), &der);
  if (derLength <= 0) return false;
  const support::Handle<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
  bool ok = EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLength),
                             reinterpret_cast<const unsigned char*>(jwt.signingInput.data()),
                             jwt.signingInput.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

TestCA::TestCA(const std::string& commonName) : key_(makeECKey()) {
  cert_ = newCertificate(commonName.c_str(), key_.get());
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(cert_.get()));
  addExtension(cert_.get(), cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_.get(), cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert_.get(), cert_.get(), NID_subject_key_identifier, "hash");
  X509_sign(cert_.get(), key_.get(), EVP_sha256());
}

TestCA::TestCA(const std::string& commonName, const TestCA& issuer) : key_(makeECKey()) {
  cert_ = newCertificate(commonName.c_str(), key_.get());
  X509_set_issuer_name(cert_.get(), X509_get_subject_name(issuer.cert_.get()));
  addExtension(cert_.get(), issuer.cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert_.get(), issuer.cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(cert_.get(), issuer.cert_.get(), NID_subject_key_identifier, "hash");
  X509_sign(cert_.get(), issuer.key_.get(), EVP_sha256());
}

std::string certificatePEM(const CertPtr& cert) {
  const auto bio = memoryBIO();
  PEM_write_bio_X509(bio.get(), cert.get());
  return bioText(bio.get());
}

std::string TestCA::pem() const { return certificatePEM(cert_); }

std::string TestCA::writePEMFile() const {
  char path[] = "/tmp/kovad-test-ca-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("cannot create the CA file");
  const std::string text = pem();
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    throw std::runtime_error("cannot write the CA file");
  }
  return path;
}

TestCA::Leaf TestCA::issue(const std::vector<std::string>& dnsNames,
                           const std::vector<std::string>& ipAddresses, bool expired) const {
  Leaf leaf;
  leaf.key = makeECKey();
  leaf.cert = newCertificate(dnsNames.empty() ? "localhost" : dnsNames.front().c_str(),
                             leaf.key.get(), expired);
  X509_set_issuer_name(leaf.cert.get(), X509_get_subject_name(cert_.get()));
  std::string san;
  for (const auto& name : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  addExtension(leaf.cert.get(), cert_.get(), NID_subject_alt_name, san.c_str());
  addExtension(leaf.cert.get(), cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(leaf.cert.get(), cert_.get(), NID_ext_key_usage, "serverAuth");
  X509_sign(leaf.cert.get(), key_.get(), EVP_sha256());
  return leaf;
}

}  // namespace fixtures
