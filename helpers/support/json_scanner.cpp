#include "json_scanner.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace support::json {

namespace {

using Byte = unsigned char;

bool isDigit(Byte c) { return c >= '0' && c <= '9'; }

bool isHexDigit(Byte c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

const Byte* skipDigits(const Byte* p, const Byte* stop) {
  while (p < stop && isDigit(*p)) ++p;
  return p;
}

// Bytes that may stand in a string body as they are.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// Skips string body bytes that need no attention. Eight bytes are tested at
// once for a quote, a backslash or a control character, since long strings
// (request bodies) are most of what this reader sees.
const Byte* skipPlainString(const Byte* p, const Byte* stop) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (stop - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t quote = v ^ (kOnes * '"');
    const uint64_t backslash = v ^ (kOnes * '\\');
    const uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((v - kOnes * 0x20) & ~v);
    if ((special & kHighBits) != 0) break;
    p += 8;
  }
  while (p < stop && kPlainStringByte[*p]) ++p;
  return p;
}

// A byte as it is shown in messages: 'x', or '\xNN' when not printable ASCII.
std::string describeByte(Byte c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char text[8];
  std::snprintf(text, sizeof text, "'\\x%02x'", c);
  return text;
}

Error syntaxError(const std::string& message, uint64_t offset) {
  return Error(message + " at offset " + std::to_string(offset));
}

std::string invalidCharacterMessage(Byte c, std::string_view where) {
  return "invalid character " + describeByte(c) + " " + std::string(where);
}

}  // namespace

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

Error invalidCharacter(unsigned char c, const char* where, uint64_t offset) {
  return syntaxError(invalidCharacterMessage(c, where), offset);
}

// scan() runs over every byte of input, and the rules below are split out of
// it for reading only: they are forced inline so that the split costs no
// calls (left to themselves, compilers keep some out of line, at a cost of
// up to a third of the speed). Failures and growing the stack of open
// containers stay out of line.
#define SCAN_INLINE [[gnu::always_inline]] inline

void Scanner::reset() {
  state_ = kValue;
  stack_.clear();
}

Scanner::Step Scanner::scan(const char* data, size_t& pos, size_t end) {
  if (state_ == kError) return Step::kError;
  const auto* const begin = reinterpret_cast<const Byte*>(data);
  const Byte* p = begin + pos;
  const Byte* const stop = begin + end;
  while (p < stop && state_ < kDone) p = scanRule(p, stop);
  pos = static_cast<size_t>(p - begin);
  if (state_ == kError) {
    errorPos_ = pos;
    hasOffset_ = true;
    return Step::kError;
  }
  return state_ == kDone ? Step::kDone : Step::kNeedMore;
}

Scanner::Step Scanner::finish() {
  if (state_ == kDone) return Step::kDone;
  if (state_ == kError) return Step::kError;
  // A number has no closing byte, so at the top level the end of input ends
  // it; every other unfinished value is cut short.
  const bool numberEnds = state_ == kZero || state_ == kInt || state_ == kFrac || state_ == kExp;
  if (numberEnds && stack_.empty()) {
    state_ = kDone;
    return Step::kDone;
  }
  state_ = kError;
  message_ = unexpectedEnd().message();
  hasOffset_ = false;
  return Step::kError;
}

Error Scanner::error(uint64_t base) const {
  if (!hasOffset_) return Error(message_);
  return syntaxError(message_, base + errorPos_);
}

SCAN_INLINE const Scanner::Byte* Scanner::scanRule(const Byte* p, const Byte* stop) {
  switch (state_) {
    case kString:
    case kEscape:
    case kHex:
      return inString(p, stop);
    case kMinus:
    case kZero:
    case kInt:
    case kDot:
    case kFrac:
    case kExpMark:
    case kExpSign:
    case kExp:
      return inNumber(p, stop);
    case kLiteral:
      return inLiteral(p, stop);
    default:
      return betweenTokens(p, stop);
  }
}

SCAN_INLINE const Scanner::Byte* Scanner::betweenTokens(const Byte* p, const Byte* stop) {
  while (p < stop && isWhiteSpace(*p)) ++p;
  if (p == stop || !token(*p)) return p;
  return p + 1;
}

SCAN_INLINE bool Scanner::token(Byte c) {
  switch (state_) {
    case kValueOrClose:
      if (c == ']') {
        closeContainer();
        return true;
      }
      return beginValue(c);
    case kValue:
      return beginValue(c);
    case kKeyOrClose:
      if (c == '}') {
        closeContainer();
        return true;
      }
      return beginKey(c);
    case kKey:
      return beginKey(c);
    case kColon:
      if (c != ':') return fail(c, "after object key");
      state_ = kValue;
      return true;
    default:
      return afterValue(c);
  }
}

SCAN_INLINE bool Scanner::beginValue(Byte c) {
  switch (c) {
    case '{':
    case '[':
      return openContainer(c);
    case '"':
      inKey_ = false;
      state_ = kString;
      return true;
    case '-':
      state_ = kMinus;
      return true;
    case '0':
      state_ = kZero;
      return true;
    case 't':
      return beginLiteral("true");
    case 'f':
      return beginLiteral("false");
    case 'n':
      return beginLiteral("null");
    default:
      if (c < '1' || c > '9') return fail(c, "looking for beginning of value");
      state_ = kInt;
      return true;
  }
}

SCAN_INLINE bool Scanner::beginLiteral(const char* text) {
  literal_ = text;
  literalPos_ = 1;
  state_ = kLiteral;
  return true;
}

SCAN_INLINE bool Scanner::beginKey(Byte c) {
  if (c != '"') return fail(c, "looking for beginning of object key string");
  inKey_ = true;
  state_ = kString;
  return true;
}

SCAN_INLINE bool Scanner::afterValue(Byte c) {
  const bool inObject = stack_.back() == '{';
  if (c == ',') {
    state_ = inObject ? kKey : kValue;
    return true;
  }
  if (c == static_cast<Byte>(inObject ? '}' : ']')) {
    closeContainer();
    return true;
  }
  return fail(c, inObject ? "after object key:value pair" : "after array element");
}

bool Scanner::openContainer(Byte bracket) {
  if (stack_.size() >= kMaxDepth) return failTooDeep();
  stack_.push_back(bracket);
  state_ = bracket == '{' ? kKeyOrClose : kValueOrClose;
  return true;
}

SCAN_INLINE void Scanner::closeContainer() {
  stack_.pop_back();
  endValue();
}

// Runs of plain bytes go by in bulk; the rest is taken a byte at a time.
SCAN_INLINE const Scanner::Byte* Scanner::inString(const Byte* p, const Byte* stop) {
  while (p < stop) {
    if (state_ != kString) {
      if (!escape(*p)) return p;
      ++p;
      continue;
    }
    p = skipPlainString(p, stop);
    if (p == stop) break;
    if (*p == '"') {
      endString();
      return p + 1;
    }
    if (*p != '\\') {
      fail(*p, "in string literal");
      return p;
    }
    state_ = kEscape;
    ++p;
  }
  return p;
}

SCAN_INLINE void Scanner::endString() {
  if (inKey_) {
    state_ = kColon;
  } else {
    endValue();
  }
}

// The byte after a backslash, or a hex digit of "\\u".
SCAN_INLINE bool Scanner::escape(Byte c) {
  if (state_ == kHex) {
    if (!isHexDigit(c)) return fail(c, "in \\u hexadecimal character escape");
    if (--hexLeft_ == 0) state_ = kString;
    return true;
  }
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      state_ = kString;
      return true;
    case 'u':
      hexLeft_ = 4;
      state_ = kHex;
      return true;
    default:
      return fail(c, "in string escape code");
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, a part at a time, with runs
// of digits taken in bulk. The byte that ends a number is left for what
// follows it.
SCAN_INLINE const Scanner::Byte* Scanner::inNumber(const Byte* p, const Byte* stop) {
  for (; p < stop; ++p) {
    switch (state_) {
      case kMinus:
        if (!isDigit(*p)) return failAt(p, "in numeric literal");
        state_ = *p == '0' ? kZero : kInt;
        break;
      case kInt:
        p = skipDigits(p, stop);
        if (p == stop) return p;
        [[fallthrough]];
      case kZero:
        if (*p == '.') {
          state_ = kDot;
        } else if (*p == 'e' || *p == 'E') {
          state_ = kExpMark;
        } else {
          endValue();
          return p;
        }
        break;
      case kDot:
        if (!isDigit(*p)) return failAt(p, "after decimal point in numeric literal");
        state_ = kFrac;
        break;
      case kFrac:
        p = skipDigits(p, stop);
        if (p == stop) return p;
        if (*p != 'e' && *p != 'E') {
          endValue();
          return p;
        }
        state_ = kExpMark;
        break;
      case kExpMark:
        if (*p == '+' || *p == '-') {
          state_ = kExpSign;
          break;
        }
        [[fallthrough]];
      case kExpSign:
        if (!isDigit(*p)) return failAt(p, "in exponent of numeric literal");
        state_ = kExp;
        break;
      default:  // kExp
        p = skipDigits(p, stop);
        if (p != stop) endValue();
        return p;
    }
  }
  return p;
}

SCAN_INLINE const Scanner::Byte* Scanner::inLiteral(const Byte* p, const Byte* stop) {
  for (; p < stop; ++p) {
    const char expected = literal_[literalPos_];
    if (*p != static_cast<Byte>(expected)) {
      failInLiteral(*p);
      break;
    }
    if (literal_[++literalPos_] == '\0') {
      endValue();
      return p + 1;
    }
  }
  return p;
}

bool Scanner::fail(Byte c, const char* where) { return fail(invalidCharacterMessage(c, where)); }

const Scanner::Byte* Scanner::failAt(const Byte* p, const char* where) {
  fail(*p, where);
  return p;
}

bool Scanner::failTooDeep() { return fail(std::string("exceeded max depth")); }

bool Scanner::failInLiteral(Byte c) {
  const std::string where =
      std::string("in literal ") + literal_ + " (expecting '" + literal_[literalPos_] + "')";
  return fail(invalidCharacterMessage(c, where));
}

bool Scanner::fail(std::string message) {
  state_ = kError;
  message_ = std::move(message);
  return false;
}

#undef SCAN_INLINE

}  // namespace support::json
