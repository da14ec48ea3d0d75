// The credentials loader on arbitrary environment values. Input: the values
// of ASC_KEY_ID, ASC_ISSUER_ID and a key text, separated by NUL bytes; the
// key text is given the three ways the loader takes one. Checks:
//   - the identifiers come back trimmed, and a blank one fails before any
//     key source is read;
//   - ASC_PRIVATE_KEY, ASC_PRIVATE_KEY_B64 holding its base64, and a file
//     named by ASC_PRIVATE_KEY_PATH holding it, agree: the same outcome, the
//     same error, the same key, only InMemory differing;
//   - the chosen source is never left for a later one, whatever those hold;
//   - the key text as ASC_PRIVATE_KEY_B64 fails as its base64 decoding
//     does, or loads the key that its decoded text holds;
//   - every error is one of the loader's own texts, with nothing of the key.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base64.h"
#include "credentials.h"
#include "fuzz_support.h"
#include "text.h"

namespace {

using fuzz::require;

using Env = std::map<std::string, std::string, std::less<>>;

support::Result<kovad::credentials> load(const Env& env) {
  return kovad::loadCredentials([&](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// The file that ASC_PRIVATE_KEY_PATH names, rewritten for every input.
const std::string& keyFile() {
  static const std::string path = [] {
    char name[] = "/tmp/credentials_fuzz.XXXXXX";
    const int fd = mkstemp(name);
    require(fd >= 0, "mkstemp");
    close(fd);
    return std::string(name);
  }();
  return path;
}

void writeKeyFile(std::string_view text) {
  FILE* f = std::fopen(keyFile().c_str(), "wb");
  require(f != nullptr, "open the key file");
  require(std::fwrite(text.data(), 1, text.size(), f) == text.size(), "write the key file");
  std::fclose(f);
}

bool sameOutcome(const support::Result<kovad::credentials>& a,
                 const support::Result<kovad::credentials>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error().text() == b.error().text();
  return a->KeyID == b->KeyID && a->IssuerID == b->IssuerID &&
         EVP_PKEY_eq(a->Key.get(), b->Key.get()) == 1;
}

// Every error is one of the loader's own texts; the only outside words in
// them are OpenSSL's code and reason and the decoder's byte offset, never
// any of the key text.
void requireOwnError(const support::Result<kovad::credentials>& r) {
  if (r.ok()) return;
  const std::string text = r.error().text();
  for (std::string_view fixed :
       {"ASC_KEY_ID and ASC_ISSUER_ID are required",
        "ASC_PRIVATE_KEY, ASC_PRIVATE_KEY_B64 or ASC_PRIVATE_KEY_PATH "
        "is required",
        "private key is not PEM encoded", "private key is not an ECDSA key"}) {
    if (text == fixed) return;
  }
  constexpr std::string_view kBase64 =
      "decode ASC_PRIVATE_KEY_B64: illegal base64 data at input byte ";
  if (text.rfind(kBase64, 0) == 0) {
    const std::string_view offset = std::string_view(text).substr(kBase64.size());
    require(!offset.empty() && offset.find_first_not_of("0123456789") == std::string_view::npos,
            "a base64 error names an offset only");
    return;
  }
  constexpr std::string_view kParse = "parse private key: ";
  require(text.rfind(kParse, 0) == 0, "an error is one of the loader's own");
  const std::string_view openssl = std::string_view(text).substr(kParse.size());
  require(openssl == "unknown OpenSSL error" || openssl.rfind("error:", 0) == 0,
          "a parse error is OpenSSL's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  if (first == std::string_view::npos) return 0;
  const size_t second = input.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string keyID(input.substr(0, first));
  const std::string issuerID(input.substr(first + 1, second - first - 1));
  const std::string key(input.substr(second + 1));
  const bool idsGiven = !support::trimSpace(keyID).empty() && !support::trimSpace(issuerID).empty();
  const bool keyGiven = !support::trimSpace(key).empty();

  const Env ids = {{"ASC_KEY_ID", keyID}, {"ASC_ISSUER_ID", issuerID}};
  Env inlineEnv = ids;
  inlineEnv["ASC_PRIVATE_KEY"] = key;
  const auto inline_ = load(inlineEnv);
  requireOwnError(inline_);
  if (!idsGiven) {
    require(!inline_.ok() && inline_.error().text() == "ASC_KEY_ID and ASC_ISSUER_ID are required",
            "blank identifiers fail first");
  }
  if (inline_.ok()) {
    require(inline_->KeyID == support::trimSpace(keyID) &&
                inline_->IssuerID == support::trimSpace(issuerID),
            "identifiers come back trimmed");
    require(inline_->InMemory, "a key from a variable is in memory");
    require(EVP_PKEY_get_base_id(inline_->Key.get()) == EVP_PKEY_EC, "keys are EC keys");
  }

  if (idsGiven && keyGiven) {
    // The chosen source is kept, whatever the later ones hold.
    Env shadowed = inlineEnv;
    shadowed["ASC_PRIVATE_KEY_B64"] = "-----BEGIN";
    shadowed["ASC_PRIVATE_KEY_PATH"] = "/nonexistent/key.p8";
    require(sameOutcome(load(shadowed), inline_), "the first source is never left");

    Env base64Env = ids;
    base64Env["ASC_PRIVATE_KEY_B64"] = support::encodeBase64(key);
    const auto base64 = load(base64Env);
    require(sameOutcome(base64, inline_), "base64 of the text loads as the text");
    require(!base64.ok() || base64->InMemory, "a key from base64 is in memory");

    Env fileEnv = ids;
    writeKeyFile(key);
    fileEnv["ASC_PRIVATE_KEY_PATH"] = keyFile();
    const auto file = load(fileEnv);
    require(sameOutcome(file, inline_), "a file with the text loads as the text");
    require(!file.ok() || !file->InMemory, "a key from a file is not in memory");
  }

  if (idsGiven && keyGiven) {
    // The key text read as base64.
    Env encodedEnv = ids;
    encodedEnv["ASC_PRIVATE_KEY_B64"] = key;
    const auto encoded = load(encodedEnv);
    requireOwnError(encoded);
    auto decoded = support::decodeBase64(support::trimSpace(key));
    if (!decoded.ok()) {
      require(!encoded.ok() &&
                  encoded.error().text() == "decode ASC_PRIVATE_KEY_B64: " + decoded.error().text(),
              "undecodable base64 fails as the decoder does");
    } else {
      auto parsed = kovad::parsePrivateKey(*decoded);
      require(encoded.ok() == parsed.ok(), "decoded text loads as it parses");
      if (parsed.ok()) {
        require(EVP_PKEY_eq(encoded->Key.get(), parsed->get()) == 1, "the same key");
      } else {
        require(encoded.error().text() == parsed.error().text(), "the same error");
      }
    }
  }
  return 0;
}
