#include "text.h"

#include <utf8proc.h>

#include <cstring>

namespace support {

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The last code point of `s` (not empty), read the way decodeRune reads
// forwards: a byte that does not end a valid sequence is U+FFFD of size 1.
char32_t decodeLastRune(std::string_view s, size_t& size) {
  size_t start = s.size() - 1;
  const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t n = 0;
  char32_t c = decodeRune(s.substr(start), n);
  if (start + n == s.size()) {
    size = n;
    return c;
  }
  size = 1;
  return kReplacementChar;
}

void hex(std::string& out, uint32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// The simple upper-case mapping of `c`. The library maps SHARP S to its
// capital form, which is not a simple mapping of the standard (only the
// full mapping "SS" exists), so that one is kept as it is.
char32_t simpleUpper(char32_t c) {
  if (c == 0xDF || c > kMaxRune) return c;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
}

}  // namespace

char32_t decodeRune(std::string_view s, size_t& size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size = 1;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return b0;
  // The ranges for the second byte follow the table of well-formed byte
  // sequences in the Unicode standard; they exclude overlong forms,
  // surrogates and values above U+10FFFF in one test.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t need;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacementChar;
  }
  if (n < need) return kReplacementChar;
  if (p[1] < lo || p[1] > hi) return kReplacementChar;
  c = (c << 6) | (p[1] & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kReplacementChar;
    c = (c << 6) | (p[i] & 0x3F);
  }
  size = need;
  return c;
}

void appendRune(std::string& out, char32_t c) {
  if (isSurrogate(c) || c > kMaxRune) c = kReplacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Most text is ASCII: test eight bytes at a time for a high bit.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t size = 0;
    if (decodeRune(s.substr(i), size) == kReplacementChar && size == 1) return false;
    i += size;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    const char32_t c = decodeRune(s.substr(i), size);
    if (c == kReplacementChar && size == 1) {
      appendRune(out, kReplacementChar);
    } else {
      out.append(s.data() + i, size);
    }
    i += size;
  }
  return out;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  if (c < 0x100 || c > kMaxRune) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t size = 0;
    const char32_t c = decodeRune(s, size);
    // An invalid byte decodes as U+FFFD, which is not white space.
    if (!isSpace(c)) break;
    s.remove_prefix(size);
  }
  while (!s.empty()) {
    size_t size = 0;
    const char32_t c = decodeLastRune(s, size);
    if (!isSpace(c)) break;
    s.remove_suffix(size);
  }
  return s;
}

char32_t simpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  // Dotted capital I and dotless small i fold to ASCII only under the full
  // or Turkic foldings; under simple folding each is alone in its orbit,
  // while the round trip below would send both to "i".
  if (c == 0x130 || c == 0x131 || c > kMaxRune) return c;
  // Lower-casing the upper-case form gives one member of each orbit,
  // including those of KELVIN SIGN and LONG S, whose own lower-case
  // mappings lead elsewhere; apart from the two above it yields exactly the
  // orbits of the standard's simple case folding, code point for code point.
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(simpleUpper(c))));
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    size_t sizeA = 0;
    size_t sizeB = 0;
    const char32_t ca = decodeRune(a, sizeA);
    const char32_t cb = decodeRune(b, sizeB);
    if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
    a.remove_prefix(sizeA);
    b.remove_prefix(sizeB);
  }
  return a.empty() && b.empty();
}

std::string toUpperSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t size = 0;
    const char32_t c = decodeRune(s, size);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c);
    } else {
      appendRune(out, simpleUpper(c));
    }
    s.remove_prefix(size);
  }
  return out;
}

bool hasControlCharacter(std::string_view s) {
  // Bytes below 0x80 never occur inside a multi-byte sequence, so every such
  // byte is a code point of its own and the text need not be decoded.
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

bool isPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  if (c > kMaxRune) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    size_t size = 0;
    const char32_t c = decodeRune(s, size);
    if (c == kReplacementChar && size == 1) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          hex(out, c, 2);
        } else if (isPrintable(c)) {
          out.append(s.data(), size);
        } else if (c < 0x10000) {
          out += "\\u";
          hex(out, c, 4);
        } else {
          out += "\\U";
          hex(out, c, 8);
        }
        break;
    }
    s.remove_prefix(size);
  }
  out += '"';
  return out;
}

}  // namespace support
