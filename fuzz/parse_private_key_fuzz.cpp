// Key parsing and base64 decoding take arbitrary bytes without crashing; a
// key that parses is an EC key, and signing with it fails cleanly if at all.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base64.h"
#include "credentials.h"
#include "token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)support::decodeBase64(text);
  auto key = kovad::parsePrivateKey(text);
  if (!key.ok()) return 0;
  if (EVP_PKEY_get_base_id(key->get()) != EVP_PKEY_EC) std::abort();
  kovad::credentials creds{"KEY", "issuer", *key, true};
  kovad::instant now{};
  auto token = kovad::signJWT(creds, now, now.plus(std::chrono::seconds(600)));
  (void)token;
  return 0;
}
