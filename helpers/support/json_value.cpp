#include "json_value.h"

#include <limits>

#include "hot_path.h"
#include "json_scanner.h"
#include "text.h"

namespace support::json {

namespace {

// Nothing below relies on its input being valid to stay within its bounds.

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isWhiteSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Between the items of a container.
size_t skipSpaceAndCommas(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ',' || isWhiteSpace(static_cast<unsigned char>(s[i])))) ++i;
  return i;
}

// `i` is on an opening quote; returns the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  const char* const end = s.data() + s.size();
  for (const char* p = s.data() + i + 1; p < end;) {
    const char c = *p;
    if (c == '"') return static_cast<size_t>(p + 1 - s.data());
    p += c == '\\' ? 2 : 1;
  }
  return s.size();
}

bool isScalarByte(unsigned char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

// `i` is on the first byte of a value; returns the index after its last byte.
// Counts brackets rather than recursing, since a valid value's brackets pair.
size_t skipValue(std::string_view s, size_t i) {
  size_t depth = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      i = skipString(s, i);
      if (depth == 0) return i;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++i;
    } else if (c == '}' || c == ']') {
      ++i;
      if (depth <= 1) return i;
      --depth;
    } else if (depth == 0) {
      while (i < s.size() && isScalarByte(static_cast<unsigned char>(s[i]))) ++i;
      return i;
    } else {
      ++i;
    }
  }
  return i;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool readHex4(std::string_view s, size_t i, char32_t& out) {
  if (i + 4 > s.size()) return false;
  char32_t value = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int digit = hexValue(static_cast<unsigned char>(s[i + k]));
    if (digit < 0) return false;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  out = value;
  return true;
}

// Appends the ASCII bytes from s[i] up to the next backslash or non-ASCII
// byte; returns where they end.
size_t appendASCIIRun(std::string_view s, size_t i, std::string& out) {
  size_t run = i + 1;
  while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && s[run] != '\\') ++run;
  out.append(s.data() + i, run - i);
  return run;
}

// Appends the UTF-8 sequence at s[i], or U+FFFD for an invalid byte; returns
// where it ends.
size_t appendRuneAt(std::string_view s, size_t i, std::string& out) {
  size_t size = 1;
  const char32_t rune = decodeRune(s.substr(i), size);
  if (rune == kReplacementChar && size == 1) {
    appendRune(out, kReplacementChar);
  } else {
    out.append(s.data() + i, size);
  }
  return i + size;
}

// `i` is just after "\u". A high surrogate pairs with a "\u" low surrogate
// right after it; every other surrogate decodes as U+FFFD. Returns where the
// escape ends.
size_t appendUnicodeEscape(std::string_view s, size_t i, std::string& out) {
  char32_t unit = 0;
  if (!readHex4(s, i, unit)) {
    appendRune(out, kReplacementChar);
    return i;
  }
  i += 4;
  if (unit >= 0xD800 && unit < 0xDC00) {
    char32_t low = 0;
    if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && readHex4(s, i + 2, low) &&
        low >= 0xDC00 && low < 0xE000) {
      appendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return i + 6;
    }
    appendRune(out, kReplacementChar);
  } else if (unit >= 0xDC00 && unit < 0xE000) {
    appendRune(out, kReplacementChar);
  } else if (unit < 0x80) {
    out.push_back(static_cast<char>(unit));
  } else {
    appendRune(out, unit);
  }
  return i;
}

// `i` is on the byte after a backslash; returns where the escape ends.
size_t appendEscape(std::string_view s, size_t i, std::string& out) {
  const char escape = s[i++];
  switch (escape) {
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u':
      return appendUnicodeEscape(s, i, out);
    default:  // '"', '\\' and '/' stand for themselves
      out.push_back(escape);
      break;
  }
  return i;
}

// Numbers in messages are cut short: a number may be megabytes long.
std::string shownNumber(std::string_view number) {
  constexpr size_t kMaxShown = 40;
  if (number.size() <= kMaxShown) return std::string(number);
  return std::string(number.substr(0, kMaxShown)) + "...";
}

}  // namespace

Status validate(std::string_view text) {
  size_t pos = skipSpace(text, 0);
  if (pos == text.size()) return unexpectedEnd();
  Scanner scanner;
  Scanner::Step step = scanner.scan(text.data(), pos, text.size());
  if (step == Scanner::Step::kNeedMore) step = scanner.finish();
  if (step == Scanner::Step::kError) return scanner.error(0);
  pos = skipSpace(text, pos);
  if (pos < text.size()) {
    return invalidCharacter(static_cast<unsigned char>(text[pos]), "after top-level value", pos);
  }
  return {};
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

namespace internal {

size_t itemsBegin(std::string_view container, char bracket) {
  const size_t i = skipSpace(container, 0);
  if (i >= container.size() || container[i] != bracket) return container.size();
  return i + 1;
}

bool nextMember(std::string_view object, size_t& pos, std::string_view& name,
                std::string_view& value) {
  size_t i = skipSpaceAndCommas(object, pos);
  if (i >= object.size() || object[i] != '"') return false;  // '}' or the end
  const size_t nameEnd = skipString(object, i);
  name = std::string_view(object.data() + i, nameEnd - i);
  i = nameEnd;
  // Compact text, as requests usually are, has the colon right after the
  // name and the value right after the colon.
  if (i < object.size() && object[i] != ':') i = skipSpace(object, i);
  if (i < object.size() && object[i] == ':') ++i;
  if (i < object.size() && isWhiteSpace(static_cast<unsigned char>(object[i])))
    i = skipSpace(object, i);
  const size_t valueEnd =
      i < object.size() && object[i] == '"' ? skipString(object, i) : skipValue(object, i);
  if (valueEnd == i) return false;
  value = std::string_view(object.data() + i, valueEnd - i);
  pos = valueEnd;
  return true;
}

bool nextElement(std::string_view array, size_t& pos, std::string_view& value) {
  const size_t i = skipSpaceAndCommas(array, pos);
  if (i >= array.size() || array[i] == ']') return false;
  const size_t valueEnd = skipValue(array, i);
  if (valueEnd == i) return false;
  value = array.substr(i, valueEnd - i);
  pos = valueEnd;
  return true;
}

}  // namespace internal

std::string decodeString(std::string_view value) {
  std::string out;
  decodeStringTo(value, out);
  return out;
}

namespace {

// decodeStringTo for a text with escapes or non-ASCII bytes from `i` on;
// out of line, so that the usual plain text takes a short path.
[[gnu::noinline]] void decodeSpecialTo(std::string_view s, size_t i, std::string& out) {
  out.assign(s.data(), i);
  out.reserve(s.size());
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) break;
      i = appendEscape(s, i + 1, out);
    } else if (c < 0x80) {
      i = appendASCIIRun(s, i, out);
    } else {
      i = appendRuneAt(s, i, out);
    }
  }
}

}  // namespace

HOT_PATH void decodeStringTo(std::string_view value, std::string& out) {
  std::string_view s = value;
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // Most strings (member names, ids, paths) are plain ASCII without
  // escapes, and are their own text.
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 && s[i] != '\\') ++i;
  if (i == s.size()) {
    out.assign(s.data(), s.size());
  } else {
    decodeSpecialTo(s, i, out);
  }
}

Result<int64_t> decodeInt64(std::string_view number) {
  size_t i = 0;
  const bool negative = !number.empty() && number[0] == '-';
  if (negative) ++i;
  const size_t digitsBegin = i;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < number.size() && isDigit(static_cast<unsigned char>(number[i])); ++i) {
    const auto digit = static_cast<uint64_t>(number[i] - '0');
    if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    magnitude = magnitude * 10 + digit;
  }
  const size_t digits = i - digitsBegin;
  if (digits == 0 || (digits > 1 && number[digitsBegin] == '0')) {
    return Error("invalid number " + quote(shownNumber(number)));
  }
  if (i < number.size()) {
    if (number[i] == '.') return Error("number " + shownNumber(number) + " has a fraction");
    if (number[i] == 'e' || number[i] == 'E') {
      return Error("number " + shownNumber(number) + " has an exponent");
    }
    return Error("invalid number " + quote(shownNumber(number)));
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || magnitude > limit) {
    return Error("number " + shownNumber(number) + " does not fit a 64-bit integer");
  }
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

std::string compact(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c == '"') {
      const size_t stringEnd = skipString(value, i);
      out.append(value.data() + i, stringEnd - i);
      i = stringEnd;
    } else {
      if (!isWhiteSpace(c)) out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  return out;
}

int matchField(std::string_view name, std::span<const std::string_view> fields) {
  for (size_t k = 0; k < fields.size(); ++k) {
    if (fields[k] == name) return static_cast<int>(k);
  }
  for (size_t k = 0; k < fields.size(); ++k) {
    if (equalFold(fields[k], name)) return static_cast<int>(k);
  }
  return -1;
}

}  // namespace support::json
