// Base64 in the two forms the API key and the bearer token travel in.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace support {

// Standard alphabet with "=" padding required. CR and LF are skipped
// wherever they stand; any other byte outside the alphabet, and wrong or
// missing padding, fails with "illegal base64 data at input byte N" (N counts
// from 0 in `text`, skipped line breaks included). Bits left over in the last
// character are ignored.
Result<std::string> decodeBase64(std::string_view text);

// Standard alphabet with "=" padding.
std::string encodeBase64(std::string_view bytes);

// URL-safe alphabet ("-" and "_") without padding.
std::string encodeBase64URL(std::string_view bytes);

// The length of encodeBase64URL(bytes) for `size` bytes.
size_t base64URLLength(size_t size);

// encodeBase64URL written to `out`, which has room for
// base64URLLength(bytes.size()) characters: for text that must go straight
// into a buffer of the caller's.
void encodeBase64URLTo(std::string_view bytes, char* out);

}  // namespace support
