#include "credentials.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base64.h"
#include "handle.h"
#include "posix.h"
#include "text.h"

namespace kovad {
namespace {

using support::Error;
using support::Result;

// Overwrites key material held in a buffer when the buffer's owner is done
// with it, so that the key text does not linger in freed memory.
class wipeOnExit {
 public:
  explicit wipeOnExit(std::string& bytes) : bytes_(bytes) {}
  ~wipeOnExit() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  wipeOnExit(const wipeOnExit&) = delete;
  wipeOnExit& operator=(const wipeOnExit&) = delete;

 private:
  std::string& bytes_;
};

// The whole file, with the file system's error (naming the path) on failure.
Result<std::string> readFile(const std::string& path) {
  // open() would silently stop at an embedded NUL and read another file.
  if (path.find('\0') != std::string::npos) return support::errnoError("open " + path, EINVAL);
  const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    return support::errnoError("open " + path, error);
  }
  std::string data;
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      OPENSSL_cleanse(chunk.data(), chunk.size());
      OPENSSL_cleanse(data.data(), data.size());
      return support::errnoError("read " + path, error);
    }
    if (n == 0) break;
    // Growing by hand keeps a single buffer to wipe later, instead of the
    // freed copies that reallocation would leave behind.
    if (data.size() + size_t(n) > data.capacity()) {
      std::string larger;
      larger.reserve(2 * (data.size() + size_t(n)));
      larger.append(data);
      OPENSSL_cleanse(data.data(), data.size());
      data.swap(larger);
    }
    data.append(chunk.data(), size_t(n));
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  return data;
}

// ---- PEM ----

constexpr std::string_view kPEMBegin = "-----BEGIN ";
constexpr std::string_view kPEMEnd = "-----END ";
constexpr std::string_view kPEMDashes = "-----";

// Splits off the first line of `rest`; the line loses its line break and
// trailing blanks.
std::string_view takeLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// Tries to read one block whose "-----BEGIN " line starts `text`. Returns
// its payload, or nothing when the block is not well formed.
std::optional<std::string> readPEMBlock(std::string_view text) {
  std::string_view rest = text;
  std::string_view beginLine = takeLine(rest);
  if (beginLine.size() < kPEMBegin.size() + kPEMDashes.size() ||
      beginLine.substr(beginLine.size() - kPEMDashes.size()) != kPEMDashes) {
    return std::nullopt;
  }
  std::string_view label =
      beginLine.substr(kPEMBegin.size(), beginLine.size() - kPEMBegin.size() - kPEMDashes.size());

  // Headers ("Name: value" lines) may follow the BEGIN line; they are
  // skipped, never interpreted.
  for (;;) {
    std::string_view after = rest;
    std::string_view line = takeLine(after);
    if (line.find(':') == std::string_view::npos) break;
    rest = after;
  }

  // The body runs to the first END line, which must carry the same label
  // and nothing but blanks after its dashes.
  std::string body;
  wipeOnExit wipeBody(body);
  for (;;) {
    if (rest.empty()) return std::nullopt;
    std::string_view line = takeLine(rest);
    if (line.substr(0, kPEMEnd.size()) == kPEMEnd) {
      std::string_view endLabel = line.substr(kPEMEnd.size());
      if (endLabel.size() != label.size() + kPEMDashes.size() ||
          endLabel.substr(0, label.size()) != label ||
          endLabel.substr(label.size()) != kPEMDashes) {
        return std::nullopt;
      }
      break;
    }
    for (char c : line) {
      if (c != ' ' && c != '\t') body += c;
    }
  }
  auto payload = support::decodeBase64(body);
  if (!payload.ok()) return std::nullopt;
  return std::move(payload).value();
}

// The payload of the first well-formed PEM block; later blocks and any
// other text are ignored.
std::optional<std::string> firstPEMBlock(std::string_view data) {
  size_t from = 0;
  for (;;) {
    size_t begin;
    if (from == 0 && data.substr(0, kPEMBegin.size()) == kPEMBegin) {
      begin = 0;
    } else {
      size_t found = data.find("\n-----BEGIN ", from);
      if (found == std::string_view::npos) return std::nullopt;
      begin = found + 1;
    }
    if (auto payload = readPEMBlock(data.substr(begin))) return payload;
    from = begin + 1;
  }
}

// ---- OpenSSL ----

// The first error on this thread's OpenSSL error queue, with its detail
// text; the queue is left empty.
std::string takeOpenSSLError() {
  const char* data = nullptr;
  int flags = 0;
  unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  std::string text = "unknown OpenSSL error";
  if (code != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text = buffer.data();
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr && *data != '\0') {
      text += std::string(" (") + data + ")";
    }
  }
  ERR_clear_error();
  return text;
}

std::shared_ptr<evp_pkey_st> ownKey(EVP_PKEY* key) {
  return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
}

// An OpenSSL passphrase callback that never supplies one, so that no
// decoder can fall back to prompting on the terminal.
int refusePassphrase(char*, size_t, size_t* length, const OSSL_PARAM*, void*) {
  *length = 0;
  return 0;
}

// A PKCS #8 PrivateKeyInfo of any key type, or null.
std::shared_ptr<evp_pkey_st> parsePKCS8(std::string_view der) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const support::Handle<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, long(der.size())));
  if (!info) return nullptr;
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  return key != nullptr ? ownKey(key) : nullptr;
}

// A SEC 1 (RFC 5915) ECPrivateKey, or the parser's error.
Result<std::shared_ptr<evp_pkey_st>> parseSEC1(std::string_view der) {
  EVP_PKEY* key = nullptr;
  const support::Handle<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr));
  if (!decoder) return Error(takeOpenSSLError());
  OSSL_DECODER_CTX_set_passphrase_cb(decoder.get(), refusePassphrase, nullptr);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  size_t length = der.size();
  int decoded = OSSL_DECODER_from_data(decoder.get(), &cursor, &length);
  if (decoded != 1 || key == nullptr) {
    EVP_PKEY_free(key);
    return Error(takeOpenSSLError());
  }
  ERR_clear_error();
  return ownKey(key);
}

// Where the PEM text of the key comes from.
struct keySource {
  std::string pem;
  bool inMemory = false;
};

Result<keySource> readKeySource(const envLookup& env) {
  if (std::string inline_ = env("ASC_PRIVATE_KEY"); !support::trimSpace(inline_).empty()) {
    // Untrimmed: the PEM step trims for itself.
    return keySource{std::move(inline_), true};
  }
  if (std::string encoded = env("ASC_PRIVATE_KEY_B64"); !support::trimSpace(encoded).empty()) {
    wipeOnExit wipe(encoded);
    auto decoded = support::decodeBase64(support::trimSpace(encoded));
    if (!decoded.ok()) return decoded.error().wrap("decode ASC_PRIVATE_KEY_B64");
    return keySource{std::move(decoded).value(), true};
  }
  if (std::string path = env("ASC_PRIVATE_KEY_PATH"); !support::trimSpace(path).empty()) {
    auto data = readFile(std::string(support::trimSpace(path)));
    if (!data.ok()) return data.error().wrap("read private key");
    return keySource{std::move(data).value(), false};
  }
  return Error("ASC_PRIVATE_KEY, ASC_PRIVATE_KEY_B64 or ASC_PRIVATE_KEY_PATH is required");
}

}  // namespace

std::string processEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value != nullptr ? value : "";
}

Result<credentials> loadCredentials(const envLookup& env) {
  std::string keyID = env("ASC_KEY_ID");
  std::string issuerID = env("ASC_ISSUER_ID");
  std::string_view trimmedKeyID = support::trimSpace(keyID);
  std::string_view trimmedIssuerID = support::trimSpace(issuerID);
  if (trimmedKeyID.empty() || trimmedIssuerID.empty()) {
    return Error("ASC_KEY_ID and ASC_ISSUER_ID are required");
  }
  auto source = readKeySource(env);
  if (!source.ok()) return source.error();
  wipeOnExit wipe(source->pem);
  auto key = parsePrivateKey(source->pem);
  if (!key.ok()) return key.error();
  credentials creds;
  creds.KeyID = std::string(trimmedKeyID);
  creds.IssuerID = std::string(trimmedIssuerID);
  creds.Key = std::move(key).value();
  creds.InMemory = source->inMemory;
  return creds;
}

Result<std::shared_ptr<evp_pkey_st>> parsePrivateKey(std::string_view data) {
  auto payload = firstPEMBlock(support::trimSpace(data));
  if (!payload) return Error("private key is not PEM encoded");
  wipeOnExit wipe(*payload);
  // Errors left by earlier work on this thread must not pass for ours.
  ERR_clear_error();
  if (auto key = parsePKCS8(*payload)) {
    ERR_clear_error();
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
      return Error("private key is not an ECDSA key");
    }
    return key;
  }
  // The PKCS #8 parser's complaint is dropped: the SEC 1 one is reported.
  ERR_clear_error();
  auto key = parseSEC1(*payload);
  if (!key.ok()) return key.error().wrap("parse private key");
  return key;
}

}  // namespace kovad
