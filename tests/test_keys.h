// EC keys and certificates made at test time, and checks of ES256 tokens.
// Nothing here is a secret: every key lives only as long as the test.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace fixtures {

using KeyPtr = std::shared_ptr<evp_pkey_st>;
using CertPtr = std::shared_ptr<x509_st>;

// A new key on NIST P-256 (or the named curve, e.g. "P-384").
KeyPtr makeECKey(const char* curve = "P-256");

// The private key as PEM: PKCS #8 ("BEGIN PRIVATE KEY") or SEC 1
// ("BEGIN EC PRIVATE KEY").
std::string privateKeyPKCS8PEM(const KeyPtr& key);
std::string privateKeySEC1PEM(const KeyPtr& key);
// A certificate as PEM.
std::string certificatePEM(const CertPtr& cert);

// The parts of a JSON Web Token, base64url-decoded.
struct DecodedJWT {
  std::string header;
  std::string claims;
  std::string signature;
  std::string signingInput;  // first two parts as written, joined by "."
};

// Splits and decodes a compact JWT; false when it has not three parts or a
// part is not unpadded base64url.
bool decodeJWT(std::string_view token, DecodedJWT& out);

// True when `token` carries a valid ES256 signature by `key` (r || s, 32
// bytes each, over SHA-256 of the signing input).
bool verifyES256(std::string_view token, const KeyPtr& key);

// A certificate authority for one test run: a self-signed root, or an
// intermediate signed by another TestCA. CAs that meet in one store need
// names of their own, since issuers are looked up by name.
class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "kovad test CA");
  // A CA whose certificate `issuer` signs.
  TestCA(const std::string& commonName, const TestCA& issuer);
  // The CA certificate, and the same as PEM.
  const CertPtr& certificate() const { return cert_; }
  std::string pem() const;
  // Writes the CA certificate as PEM to a new file under /tmp and returns
  // its path; the caller removes it. Throws std::runtime_error on failure.
  std::string writePEMFile() const;

  struct Leaf {
    CertPtr cert;
    KeyPtr key;
  };
  // A server certificate for `dnsNames` and `ipAddresses` (SANs), valid
  // from an hour ago for a week; when `expired`, valid for the day that
  // ended an hour ago.
  Leaf issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
             bool expired = false) const;

 private:
  CertPtr cert_;
  KeyPtr key_;
};

}  // namespace fixtures
