#include "credentials.h"

#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "base64.h"
#include "handle.h"
#include "scoped_env.h"

namespace kovad {
namespace {

using KeyPtr = std::shared_ptr<EVP_PKEY>;

KeyPtr generateKey(const char* type, const char* curve = nullptr) {
  EVP_PKEY* key = curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return KeyPtr(key, EVP_PKEY_free);
}

KeyPtr generateRSAKey() {
  return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)), EVP_PKEY_free);
}

// Runs `write` against a memory BIO and returns what it wrote.
template <typename Write>
std::string writeToMemory(Write write) {
  const support::Handle<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
  bool ok = write(bio.get());
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, size_t(size));
  EXPECT_TRUE(ok);
  return out;
}

std::string encodeKey(const KeyPtr& key, int selection, const char* format, const char* structure) {
  return writeToMemory([&](BIO* bio) {
    const support::Handle<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, format, structure, nullptr));
    return ctx && OSSL_ENCODER_to_bio(ctx.get(), bio) == 1;
  });
}

std::string pkcs8PEM(const KeyPtr& key) {
  return encodeKey(key, EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo");
}
std::string pkcs8DER(const KeyPtr& key) {
  return encodeKey(key, EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo");
}
std::string sec1PEM(const KeyPtr& key) {
  return encodeKey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific");
}
std::string ecParametersPEM(const KeyPtr& key) {
  return encodeKey(key, EVP_PKEY_KEY_PARAMETERS, "PEM", "type-specific");
}

std::string encryptedPKCS8PEM(const KeyPtr& key) {
  return writeToMemory([&](BIO* bio) {
    return PEM_write_bio_PKCS8PrivateKey(bio, key.get(), EVP_aes_256_cbc(), "secret", 6, nullptr,
                                         nullptr) == 1;
  });
}

// SEC 1 encrypted the old way, with Proc-Type and DEK-Info headers.
std::string legacyEncryptedPEM(const KeyPtr& key) {
  return writeToMemory([&](BIO* bio) {
    return PEM_write_bio_PrivateKey_traditional(bio, key.get(), EVP_aes_128_cbc(),
                                                reinterpret_cast<const unsigned char*>("secret"), 6,
                                                nullptr, nullptr) == 1;
  });
}

std::string certificatePEM(const KeyPtr& key) {
  const support::Handle<X509, X509_free> owned(X509_new());
  X509* cert = owned.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key.get());
  // OpenSSL 4.0 hands out a certificate's own name read-only.
  const support::Handle<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_subject_name(cert, name.get());
  X509_set_issuer_name(cert, name.get());
  X509_sign(cert, key.get(), EVP_sha256());
  return writeToMemory([&](BIO* bio) { return PEM_write_bio_X509(bio, cert) == 1; });
}

// The PEM text with another label on both lines.
std::string relabel(const std::string& pem, const std::string& label) {
  std::string body = pem.substr(pem.find('\n') + 1);
  body = body.substr(0, body.find("-----END "));
  return "-----BEGIN " + label + "-----\n" + body + "-----END " + label + "-----\n";
}

// `text` in base64 broken into lines of `width` characters by `lineBreak`.
std::string wrapped(const std::string& text, size_t width, const std::string& lineBreak) {
  std::string encoded = support::encodeBase64(text);
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += width) {
    if (i > 0) out += lineBreak;
    out += encoded.substr(i, width);
  }
  return out;
}

bool sameKey(const std::shared_ptr<evp_pkey_st>& a, const KeyPtr& b) {
  return a && EVP_PKEY_eq(a.get(), b.get()) == 1;
}

// An environment over a fixed table that records which names were asked.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::vector<std::string> asked;

  envLookup lookup() {
    return [this](std::string_view name) {
      asked.emplace_back(name);
      auto found = vars.find(std::string(name));
      return found == vars.end() ? std::string() : found->second;
    };
  }
  bool wasAsked(const std::string& name) const {
    return std::find(asked.begin(), asked.end(), name) != asked.end();
  }
};

class Credentials : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dirTemplate[] = "/tmp/kovad-credentials-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = new std::filesystem::path(dirTemplate);
    ec_ = new KeyPtr(generateKey("EC", "P-256"));
    other_ = new KeyPtr(generateKey("EC", "P-256"));
    p384_ = new KeyPtr(generateKey("EC", "P-384"));
    rsa_ = new KeyPtr(generateRSAKey());
    ed25519_ = new KeyPtr(generateKey("ED25519"));
    ASSERT_TRUE(*ec_ && *other_ && *p384_ && *rsa_ && *ed25519_);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    for (KeyPtr* key : {ec_, other_, p384_, rsa_, ed25519_}) delete key;
    delete dir_;
  }

  static const KeyPtr& ec() { return *ec_; }

  // Writes `content` to a file in the test's directory and returns its path.
  static std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = (*dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // The identifiers every case needs, plus `vars`.
  static FakeEnv envWith(const std::map<std::string, std::string>& vars) {
    FakeEnv env;
    env.vars = {{"ASC_KEY_ID", "KEY123"}, {"ASC_ISSUER_ID", "issuer-1"}};
    for (const auto& [name, value] : vars) env.vars[name] = value;
    return env;
  }

  static std::filesystem::path* dir_;
  static KeyPtr* ec_;
  static KeyPtr* other_;
  static KeyPtr* p384_;
  static KeyPtr* rsa_;
  static KeyPtr* ed25519_;
};

std::filesystem::path* Credentials::dir_;
KeyPtr* Credentials::ec_;
KeyPtr* Credentials::other_;
KeyPtr* Credentials::p384_;
KeyPtr* Credentials::rsa_;
KeyPtr* Credentials::ed25519_;

TEST_F(Credentials, IdentifiersAreCheckedBeforeAnyKeySource) {
  std::string keyPath = writeFile("first.pem", pkcs8PEM(ec()));
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"ASC_KEY_ID", "KEY123"}},
      {{"ASC_ISSUER_ID", "issuer-1"}},
      {{"ASC_KEY_ID", " \t\r\n"}, {"ASC_ISSUER_ID", "issuer-1"}},
      {{"ASC_KEY_ID", "KEY123"}, {"ASC_ISSUER_ID", "\u00a0\u3000"}},
      {{"ASC_KEY_ID", ""}, {"ASC_ISSUER_ID", "issuer-1"}, {"ASC_PRIVATE_KEY_PATH", keyPath}},
  };
  for (const auto& vars : cases) {
    SCOPED_TRACE(::testing::PrintToString(vars));
    FakeEnv env{vars, {}};
    auto creds = loadCredentials(env.lookup());
    ASSERT_FALSE(creds.ok());
    EXPECT_EQ(creds.error().text(), "ASC_KEY_ID and ASC_ISSUER_ID are required");
    for (const char* name : {"ASC_PRIVATE_KEY", "ASC_PRIVATE_KEY_B64", "ASC_PRIVATE_KEY_PATH"}) {
      EXPECT_FALSE(env.wasAsked(name)) << name;
    }
  }
}

TEST_F(Credentials, KeySourceIsRequired) {
  for (const std::map<std::string, std::string>& vars :
       std::vector<std::map<std::string, std::string>>{
           {},
           {{"ASC_PRIVATE_KEY", " \n"},
            {"ASC_PRIVATE_KEY_B64", "\t"},
            {"ASC_PRIVATE_KEY_PATH", " "}},
       }) {
    FakeEnv env = envWith(vars);
    auto creds = loadCredentials(env.lookup());
    ASSERT_FALSE(creds.ok());
    EXPECT_EQ(creds.error().text(),
              "ASC_PRIVATE_KEY, ASC_PRIVATE_KEY_B64 or ASC_PRIVATE_KEY_PATH is required");
  }
}

TEST_F(Credentials, LoadsFromEachSource) {
  const std::string pem = pkcs8PEM(ec());
  const std::string keyPath = writeFile("key.pem", pem);
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool inMemory;
  };
  const Case cases[] = {
      {"inline PEM", {{"ASC_PRIVATE_KEY", pem}}, true},
      {"inline PEM between blank lines", {{"ASC_PRIVATE_KEY", "\n\n  \r\n" + pem + "\n \n"}}, true},
      {"base64 on one line", {{"ASC_PRIVATE_KEY_B64", support::encodeBase64(pem)}}, true},
      {"base64 in 76-character lines", {{"ASC_PRIVATE_KEY_B64", wrapped(pem, 76, "\n")}}, true},
      {"base64 in CRLF lines",
       // ' ', not " ": GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
       {{"ASC_PRIVATE_KEY_B64", ' ' + wrapped(pem, 64, "\r\n") + "\r\n"}},
       true},
      {"file", {{"ASC_PRIVATE_KEY_PATH", keyPath}}, false},
      {"file path with blanks around it", {{"ASC_PRIVATE_KEY_PATH", "  " + keyPath + "\n"}}, false},
      {"blank inline key falls through to the file",
       {{"ASC_PRIVATE_KEY", " \r\n\t"}, {"ASC_PRIVATE_KEY_PATH", keyPath}},
       false},
      {"blank base64 falls through to the file",
       {{"ASC_PRIVATE_KEY_B64", "\n"}, {"ASC_PRIVATE_KEY_PATH", keyPath}},
       false},
      {"inline key wins over the others",
       {{"ASC_PRIVATE_KEY", pem}, {"ASC_PRIVATE_KEY_B64", "!"}, {"ASC_PRIVATE_KEY_PATH", "/none"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env = envWith(c.vars);
    auto creds = loadCredentials(env.lookup());
    ASSERT_TRUE(creds.ok()) << creds.error().text();
    EXPECT_TRUE(sameKey(creds->Key, ec()));
    EXPECT_EQ(creds->InMemory, c.inMemory);
    EXPECT_EQ(creds->KeyID, "KEY123");
    EXPECT_EQ(creds->IssuerID, "issuer-1");
  }
}

TEST_F(Credentials, TrimsTheIdentifiers) {
  FakeEnv env{{{"ASC_KEY_ID", "  KEY123 \n"},
               {"ASC_ISSUER_ID", "\t\u2003issuer-1\r\n"},
               {"ASC_PRIVATE_KEY", pkcs8PEM(ec())}},
              {}};
  auto creds = loadCredentials(env.lookup());
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  EXPECT_EQ(creds->KeyID, "KEY123");
  EXPECT_EQ(creds->IssuerID, "issuer-1");
}

TEST_F(Credentials, ChosenSourceFailsWithoutFallingBack) {
  const std::string pem = pkcs8PEM(ec());
  const std::string keyPath = writeFile("fallback.pem", pem);
  // Needs padding: the PEM text plus one byte is not a multiple of 3 long.
  std::string padded = pem.size() % 3 == 0 ? pem + "\n" : pem;
  std::string unpadded = support::encodeBase64(padded);
  unpadded.erase(unpadded.find('='));
  const std::string missing = (*dir_ / "missing.pem").string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string error;
    std::vector<std::string> notAsked;
  };
  const Case cases[] = {
      {"inline text that is not PEM",
       {{"ASC_PRIVATE_KEY", "not a key"}, {"ASC_PRIVATE_KEY_PATH", keyPath}},
       "private key is not PEM encoded",
       {"ASC_PRIVATE_KEY_B64", "ASC_PRIVATE_KEY_PATH"}},
      {"base64 of the DER bytes",
       {{"ASC_PRIVATE_KEY_B64", support::encodeBase64(pkcs8DER(ec()))},
        {"ASC_PRIVATE_KEY_PATH", keyPath}},
       "private key is not PEM encoded",
       {"ASC_PRIVATE_KEY_PATH"}},
      {"base64 without padding",
       {{"ASC_PRIVATE_KEY_B64", unpadded}, {"ASC_PRIVATE_KEY_PATH", keyPath}},
       "decode ASC_PRIVATE_KEY_B64: illegal base64 data at input byte " +
           std::to_string(unpadded.size() / 4 * 4),
       {"ASC_PRIVATE_KEY_PATH"}},
      {"base64 with a character outside the alphabet",
       {{"ASC_PRIVATE_KEY_B64", "LS0t*S1C"}},
       "decode ASC_PRIVATE_KEY_B64: illegal base64 data at input byte 4",
       {"ASC_PRIVATE_KEY_PATH"}},
      {"missing file",
       {{"ASC_PRIVATE_KEY_PATH", missing}},
       "read private key: open " + missing + ": " + std::strerror(ENOENT),
       {}},
      {"directory",
       {{"ASC_PRIVATE_KEY_PATH", dir_->string()}},
       "read private key: read " + dir_->string() + ": " + std::strerror(EISDIR),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env = envWith(c.vars);
    auto creds = loadCredentials(env.lookup());
    ASSERT_FALSE(creds.ok());
    EXPECT_EQ(creds.error().text(), c.error);
    for (const auto& name : c.notAsked) EXPECT_FALSE(env.wasAsked(name)) << name;
  }
}

TEST_F(Credentials, ReadsRelativePathsFromTheWorkingDirectory) {
  writeFile("relative.pem", pkcs8PEM(ec()));
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(*dir_);
  FakeEnv env = envWith({{"ASC_PRIVATE_KEY_PATH", "relative.pem"}});
  auto creds = loadCredentials(env.lookup());
  std::filesystem::current_path(previous);
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  EXPECT_TRUE(sameKey(creds->Key, ec()));
}

TEST_F(Credentials, ReadsTheKeyFileAgainOnEveryLoad) {
  std::string keyPath = writeFile("rotating.pem", pkcs8PEM(ec()));
  FakeEnv env = envWith({{"ASC_PRIVATE_KEY_PATH", keyPath}});
  auto first = loadCredentials(env.lookup());
  writeFile("rotating.pem", sec1PEM(*other_));
  auto second = loadCredentials(env.lookup());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(sameKey(first->Key, ec()));
  EXPECT_TRUE(sameKey(second->Key, *other_));
}

TEST_F(Credentials, ErrorsOfTheLoaderAreThoseOfTheParser) {
  FakeEnv env = envWith({{"ASC_PRIVATE_KEY", pkcs8PEM(*rsa_)}});
  auto creds = loadCredentials(env.lookup());
  ASSERT_FALSE(creds.ok());
  EXPECT_EQ(creds.error().text(), "private key is not an ECDSA key");
}

TEST_F(Credentials, ParsesECKeysWhateverTheLabel) {
  const std::string pkcs8 = pkcs8PEM(ec());
  const std::string sec1 = sec1PEM(ec());
  struct Case {
    const char* name;
    std::string pem;
  };
  const Case cases[] = {
      {"PKCS #8", pkcs8},
      {"SEC 1", sec1},
      {"SEC 1 labelled as PKCS #8", relabel(sec1, "PRIVATE KEY")},
      {"PKCS #8 labelled as SEC 1", relabel(pkcs8, "EC PRIVATE KEY")},
      {"any label", relabel(sec1, "WHATEVER")},
      {"headers are skipped",
       "-----BEGIN EC PRIVATE KEY-----\nComment: made for a test\nNote: x\n\n" +
           sec1.substr(sec1.find('\n') + 1)},
      {"text before and after the block", "Bag Attributes\n    localKeyID: 01\n" + sec1 + "junk"},
      {"only the first block counts", pkcs8 + pkcs8PEM(*other_)},
      {"a malformed block is passed over", "-----BEGIN X-----\n!!!!\n-----END X-----\n" + pkcs8},
      {"CRLF line ends",
       [&] {
         std::string crlf;
         for (char ch : pkcs8) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return crlf;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parsePrivateKey(c.pem);
    ASSERT_TRUE(key.ok()) << key.error().text();
    EXPECT_TRUE(sameKey(*key, ec()));
  }
  auto p384 = parsePrivateKey(pkcs8PEM(*p384_));
  ASSERT_TRUE(p384.ok()) << p384.error().text();
  EXPECT_EQ(EVP_PKEY_get_bits(p384->get()), 384);
}

TEST_F(Credentials, RefusesWhatIsNotAnECPrivateKey) {
  const std::string pkcs8 = pkcs8PEM(ec());
  // What OpenSSL's decoder reports for DER it has no decoder for, as
  // ERR_error_string_n writes it; OpenSSL's detail may follow.
  char unsupported[256];
  ERR_error_string_n(ERR_PACK(ERR_LIB_OSSL_DECODER, 0, ERR_R_UNSUPPORTED), unsupported,
                     sizeof unsupported);
  struct Case {
    const char* name;
    std::string pem;
    std::string error;  // the whole text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"empty", "", "private key is not PEM encoded"},
      {"DER without PEM", pkcs8DER(ec()), "private key is not PEM encoded"},
      {"no END line", pkcs8.substr(0, pkcs8.find("-----END")), "private key is not PEM encoded"},
      {"BEGIN not at a line start",
       " x-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----",
       "private key is not PEM encoded"},
      {"RSA in PKCS #8", pkcs8PEM(*rsa_), "private key is not an ECDSA key"},
      {"Ed25519 in PKCS #8", pkcs8PEM(*ed25519_), "private key is not an ECDSA key"},
      {"EC parameters before the key", ecParametersPEM(ec()) + sec1PEM(ec()),
       "parse private key: "},
      {"certificate", certificatePEM(ec()), "parse private key: "},
      {"encrypted PKCS #8", encryptedPKCS8PEM(ec()), "parse private key: "},
      {"encrypted SEC 1", legacyEncryptedPEM(ec()), "parse private key: "},
      {"payload of no known structure",
       "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----", "parse private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parsePrivateKey(c.pem);
    ASSERT_FALSE(key.ok());
    const std::string text = key.error().text();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      EXPECT_GT(text.size(), c.error.size()) << text;
      ASSERT_NE(key.error().cause(), nullptr);
      // The cause is OpenSSL's error, then its detail in parentheses if any.
      const std::string cause = key.error().cause()->text();
      EXPECT_EQ(text, c.error + cause);
      EXPECT_TRUE(cause.starts_with(unsupported)) << cause;
      const std::string detail = cause.substr(std::min(cause.size(), std::strlen(unsupported)));
      EXPECT_TRUE(detail.empty() || (detail.starts_with(" (") && detail.ends_with(")"))) << cause;
    } else {
      EXPECT_EQ(text, c.error);
    }
    // No key material in any message.
    std::string body = pkcs8.substr(pkcs8.find('\n') + 1, 40);
    EXPECT_EQ(text.find(body), std::string::npos) << text;
  }
}

TEST_F(Credentials, MismatchedEndLabelIsNotPEM) {
  std::string pem = pkcs8PEM(ec());
  pem.replace(pem.find("-----END PRIVATE KEY"), 20, "-----END PUBLIC KEY");
  auto key = parsePrivateKey(pem);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text(), "private key is not PEM encoded");
}

TEST(ProcessEnv, ReadsTheProcessEnvironment) {
  {
    fixtures::ScopedEnv set({{"KOVAD_CREDENTIALS_TEST", " a b "}});
    EXPECT_EQ(processEnv("KOVAD_CREDENTIALS_TEST"), " a b ");
  }
  fixtures::ScopedEnv unset({{"KOVAD_CREDENTIALS_TEST", std::nullopt}});
  EXPECT_EQ(processEnv("KOVAD_CREDENTIALS_TEST"), "");
}

}  // namespace
}  // namespace kovad
