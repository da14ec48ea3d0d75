// Text helpers shared by both programs. Text is UTF-8; wherever a byte does
// not begin a valid UTF-8 sequence it is read as U+FFFD, one byte at a time.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the code point at the start of `s` (not empty). Sets `size` to the
// bytes it spans; an invalid or truncated sequence, an overlong form or a
// surrogate yields U+FFFD with size 1.
char32_t decodeRune(std::string_view s, size_t& size);

// Appends the UTF-8 form of `c` (surrogates and values above U+10FFFF are
// written as U+FFFD).
void appendRune(std::string& out, char32_t c);

bool isValidUTF8(std::string_view s);

// `s` with every byte that is not part of a valid sequence replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the
// separators (general category Z).
bool isSpace(char32_t c);

// `s` without leading and trailing white space (a view into `s`).
std::string_view trimSpace(std::string_view s);

// Simple case folding of one code point: every member of a case orbit maps
// to the same code point (so U+212A KELVIN SIGN and "K" both give "k", and
// U+017F LONG S and "S" both give "s").
char32_t simpleFold(char32_t c);

// True when `a` and `b` are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// `s` with every code point replaced by its simple upper-case mapping
// (invalid bytes become U+FFFD).
std::string toUpperSimple(std::string_view s);

// True when `s`, decoded as UTF-8, holds a code point below U+0020 or equal
// to U+007F. Invalid bytes read as U+FFFD and do not count; neither does the
// C1 range U+0080..U+009F.
bool hasControlCharacter(std::string_view s);

// Printable: general category L, M, N, P or S, or U+0020.
bool isPrintable(char32_t c);

// `s` in double quotes with backslash escapes, for messages: \" and \\,
// \a \b \f \n \r \t \v, \xNN for other bytes below 0x20, for 0x7F and for
// bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for code points that
// are not printable; everything else as it is.
std::string quote(std::string_view s);

}  // namespace support
