// JSON string literals: how the writer and the response encoder escape text.
//
// Strings are written as JSON requires, plus: U+2028 and U+2029 always as
// \u2028 and \u2029; every byte that is not part of a valid UTF-8 sequence
// as U+FFFD; and, only when HTML escaping is on, "<", ">" and "&" as
// \u003c, \u003e and \u0026. The size of a literal can be measured before
// it is written, so that a large one goes into storage sized once.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "chunked_text.h"

namespace support::json {

// Appends `text` as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view text, bool escapeHTML);

// appendString for a text held in chunks, which are released one by one as
// they are written, so that the text and its literal are never both held
// whole. `text` is left empty.
void appendChunks(std::string& out, ChunkedText&& text, bool escapeHTML);

// The exact number of bytes that appendString appends for `text`.
size_t quotedSize(std::string_view text, bool escapeHTML);
size_t quotedSize(const ChunkedText& text, bool escapeHTML);

}  // namespace support::json
