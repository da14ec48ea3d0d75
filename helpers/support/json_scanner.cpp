#include "json_scanner.h"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "hot_path.h"

namespace support::json {

namespace {

using Byte = unsigned char;

bool isDigit(Byte c) { return c >= '0' && c <= '9'; }

// Bytes that may stand in a string body as they are.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 256; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

bool isHexDigit(Byte c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

const Byte* skipWhiteSpace(const Byte* p, const Byte* stop) {
  while (p < stop && isWhiteSpace(*p)) ++p;
  return p;
}

const Byte* skipDigits(const Byte* p, const Byte* stop) {
  while (p < stop && isDigit(*p)) ++p;
  return p;
}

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
    if ((special & kHighBits) != 0) {
      // A borrow can only mark bytes above one that is truly marked, so
      // the lowest mark is exact.
      if constexpr (std::endian::native == std::endian::little)
        return p + std::countr_zero(special & kHighBits) / 8;
      break;
    }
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
//
// The rules move `state`, a local of scan() that lives in a register, not
// the member: every byte is read through a char pointer, which may alias
// any member, so a member state would be stored and loaded again around
// each byte.
#define SCAN_INLINE [[gnu::always_inline]] inline

HOT_PATH void Scanner::reset() {
  state_ = kValue;
  stack_.clear();
  listing_ = false;
  memberCount_ = 0;
}

HOT_PATH Scanner::Step Scanner::scan(const char* data, size_t& pos, size_t end) {
  if (state_ == kError) return Step::kError;
  const auto* const begin = reinterpret_cast<const Byte*>(data);
  const Byte* p = begin + pos;
  const Byte* const stop = begin + end;
  State state = state_;
  base_ = begin;
  while (p < stop && state < kDone) p = scanRule(state, p, stop);
  state_ = state;
  pos = static_cast<size_t>(p - begin);
  if (state == kError) {
    errorPos_ = pos;
    hasOffset_ = true;
    return Step::kError;
  }
  return state == kDone ? Step::kDone : Step::kNeedMore;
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

// Numbers and literals return to scan() at their end; strings and the
// tokens between values run on here, so that a flat object of strings, the
// usual request, is scanned in one call with one test of the state per
// token.
SCAN_INLINE const Scanner::Byte* Scanner::scanRule(State& state, const Byte* p, const Byte* stop) {
  switch (state) {
    case kString:
    case kEscape:
    case kHex:
      p = inString(state, p, stop);
      if (state > kAfterValue || p == stop) return p;
      break;  // on to the token after the string
    case kMinus:
    case kZero:
    case kInt:
    case kDot:
    case kFrac:
    case kExpMark:
    case kExpSign:
    case kExp:
      return inNumber(state, p, stop);
    case kLiteral:
      return inLiteral(state, p, stop);
    default:
      break;
  }
  // Between values: tokens, and the strings between them, are taken here
  // one after another until a number or literal begins, the value ends, or
  // the input runs out.
  for (;;) {
    const Byte c = *p;
    if (isWhiteSpace(c)) [[unlikely]] {  // requests come compact
      p = skipWhiteSpace(p + 1, stop);
      if (p == stop) return p;
      continue;
    }
    bool taken;
    switch (state) {
      case kValue:
        taken = beginValue(state, p);
        break;
      case kValueOrClose:
        taken = c == ']' ? closeContainer(state, p) : beginValue(state, p);
        break;
      case kKey:
        taken = beginKey(state, p);
        break;
      case kKeyOrClose:
        taken = c == '}' ? closeContainer(state, p) : beginKey(state, p);
        break;
      case kColon:
        taken = c == ':' ? (state = kValue, true) : fail(state, c, "after object key");
        break;
      default:  // kAfterValue
        taken = afterValue(state, p);
        break;
    }
    if (!taken) [[unlikely]]
      return p;
    ++p;
    if (state == kString) p = inString(state, p, stop);
    if (state > kAfterValue || p == stop) return p;
  }
}

SCAN_INLINE bool Scanner::beginValue(State& state, const Byte* p) {
  const Byte c = *p;
  if (listing_) {
    members_[memberCount_].valueBegin = static_cast<size_t>(p - base_);
  } else if (stack_.empty()) {
    listing_ = c == '{';
  }
  switch (c) {
    case '{':
    case '[':
      return openContainer(state, c);
    case '"':
      inKey_ = false;
      state = kString;
      return true;
    case '-':
      state = kMinus;
      return true;
    case '0':
      state = kZero;
      return true;
    case 't':
      return beginLiteral(state, "true");
    case 'f':
      return beginLiteral(state, "false");
    case 'n':
      return beginLiteral(state, "null");
    default:
      if (c < '1' || c > '9') return fail(state, c, "looking for beginning of value");
      state = kInt;
      return true;
  }
}

SCAN_INLINE bool Scanner::beginLiteral(State& state, const char* text) {
  literal_ = text;
  literalPos_ = 1;
  state = kLiteral;
  return true;
}

SCAN_INLINE bool Scanner::beginKey(State& state, const Byte* p) {
  if (*p != '"') return fail(state, *p, "looking for beginning of object key string");
  if (listing_) {
    if (memberCount_ == kMaxListedMembers) {
      listing_ = false;  // too many: the reader walks the object instead
    } else {
      members_[memberCount_].nameBegin = static_cast<size_t>(p - base_);
    }
  }
  inKey_ = true;
  state = kString;
  return true;
}

SCAN_INLINE bool Scanner::afterValue(State& state, const Byte* p) {
  const Byte c = *p;
  const bool inObject = stack_.back() == '{';
  if (c == ',') {
    state = inObject ? kKey : kValue;
    return true;
  }
  if (c == static_cast<Byte>(inObject ? '}' : ']')) return closeContainer(state, p);
  return fail(state, c, inObject ? "after object key:value pair" : "after array element");
}

SCAN_INLINE bool Scanner::openContainer(State& state, Byte bracket) {
  if (stack_.size() >= kMaxDepth) return failTooDeep(state);
  if (!stack_.empty()) listing_ = false;  // no longer flat
  stack_.push_back(bracket);
  state = bracket == '{' ? kKeyOrClose : kValueOrClose;
  return true;
}

SCAN_INLINE bool Scanner::closeContainer(State& state, const Byte* p) {
  stack_.pop_back();
  endValue(state, p + 1);
  return true;
}

SCAN_INLINE void Scanner::endValue(State& state, const Byte* end) {
  if (stack_.empty()) {
    state = kDone;
    return;
  }
  if (listing_) members_[memberCount_++].valueEnd = static_cast<size_t>(end - base_);
  state = kAfterValue;
}

// Runs of plain bytes go by in bulk; the rest is taken a byte at a time.
SCAN_INLINE const Scanner::Byte* Scanner::inString(State& state, const Byte* p, const Byte* stop) {
  while (p < stop) {
    if (state != kString) {
      if (!escape(state, *p)) return p;
      ++p;
      continue;
    }
    p = skipPlainString(p, stop);
    if (p == stop) break;
    if (*p == '"') {
      endString(state, p);
      return p + 1;
    }
    if (*p != '\\') {
      fail(state, *p, "in string literal");
      return p;
    }
    state = kEscape;
    ++p;
  }
  return p;
}

SCAN_INLINE void Scanner::endString(State& state, const Byte* quote) {
  if (inKey_) {
    if (listing_) members_[memberCount_].nameEnd = static_cast<size_t>(quote + 1 - base_);
    state = kColon;
  } else {
    endValue(state, quote + 1);
  }
}

// The byte after a backslash, or a hex digit of "\\u".
SCAN_INLINE bool Scanner::escape(State& state, Byte c) {
  if (state == kHex) {
    if (!isHexDigit(c)) return fail(state, c, "in \\u hexadecimal character escape");
    if (--hexLeft_ == 0) state = kString;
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
      state = kString;
      return true;
    case 'u':
      hexLeft_ = 4;
      state = kHex;
      return true;
    default:
      return fail(state, c, "in string escape code");
  }
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, a part at a time, with runs
// of digits taken in bulk. The byte that ends a number is left for what
// follows it.
SCAN_INLINE const Scanner::Byte* Scanner::inNumber(State& state, const Byte* p, const Byte* stop) {
  for (; p < stop; ++p) {
    switch (state) {
      case kMinus:
        if (!isDigit(*p)) return failAt(state, p, "in numeric literal");
        state = *p == '0' ? kZero : kInt;
        break;
      case kInt:
        p = skipDigits(p, stop);
        if (p == stop) return p;
        [[fallthrough]];
      case kZero:
        if (*p == '.') {
          state = kDot;
        } else if (*p == 'e' || *p == 'E') {
          state = kExpMark;
        } else {
          endValue(state, p);
          return p;
        }
        break;
      case kDot:
        if (!isDigit(*p)) return failAt(state, p, "after decimal point in numeric literal");
        state = kFrac;
        break;
      case kFrac:
        p = skipDigits(p, stop);
        if (p == stop) return p;
        if (*p != 'e' && *p != 'E') {
          endValue(state, p);
          return p;
        }
        state = kExpMark;
        break;
      case kExpMark:
        if (*p == '+' || *p == '-') {
          state = kExpSign;
          break;
        }
        [[fallthrough]];
      case kExpSign:
        if (!isDigit(*p)) return failAt(state, p, "in exponent of numeric literal");
        state = kExp;
        break;
      default:  // kExp
        p = skipDigits(p, stop);
        if (p != stop) endValue(state, p);
        return p;
    }
  }
  return p;
}

SCAN_INLINE const Scanner::Byte* Scanner::inLiteral(State& state, const Byte* p, const Byte* stop) {
  for (; p < stop; ++p) {
    const char expected = literal_[literalPos_];
    if (*p != static_cast<Byte>(expected)) {
      state = kError;
      failInLiteral(*p);
      break;
    }
    if (literal_[++literalPos_] == '\0') {
      endValue(state, p + 1);
      return p + 1;
    }
  }
  return p;
}

SCAN_INLINE bool Scanner::fail(State& state, Byte c, const char* where) {
  state = kError;
  return failWith(c, where);
}

SCAN_INLINE const Scanner::Byte* Scanner::failAt(State& state, const Byte* p, const char* where) {
  fail(state, *p, where);
  return p;
}

SCAN_INLINE bool Scanner::failTooDeep(State& state) {
  state = kError;
  return failWith("exceeded max depth");
}

// The messages are built out of line and out of the way: a failure ends
// the value, and its code would otherwise sit between the scanner's
// common paths.
[[gnu::cold, gnu::noinline]] bool Scanner::failWith(Byte c, const char* where) {
  message_ = invalidCharacterMessage(c, where);
  return false;
}

[[gnu::cold, gnu::noinline]] bool Scanner::failWith(const char* message) {
  message_ = message;
  return false;
}

[[gnu::cold, gnu::noinline]] bool Scanner::failInLiteral(Byte c) {
  const std::string where =
      std::string("in literal ") + literal_ + " (expecting '" + literal_[literalPos_] + "')";
  message_ = invalidCharacterMessage(c, where);
  return false;
}

#undef SCAN_INLINE

}  // namespace support::json
