#include "json_reader.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "text.h"

namespace support::json {

namespace {

// The reader asks for at least this much per read; the buffer starts at this
// size and grows by doubling, so one large value costs at most about twice
// its size.
constexpr size_t kChunkSize = 64 * 1024;

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
const unsigned char* skipPlainString(const unsigned char* p, const unsigned char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    const uint64_t quote = v ^ (kOnes * '"');
    const uint64_t backslash = v ^ (kOnes * '\\');
    const uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((v - kOnes * 0x20) & ~v);
    if ((special & kHighBits) != 0) break;
    p += 8;
  }
  while (p < end && kPlainStringByte[*p]) ++p;
  return p;
}

// A byte as it is shown in messages: 'x', or '\xNN' when not printable ASCII.
std::string describeByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  char text[8];
  std::snprintf(text, sizeof text, "'\\x%02x'", c);
  return text;
}

Error syntaxError(const std::string& message, uint64_t offset) {
  return Error(message + " at offset " + std::to_string(offset));
}

Error unexpectedEnd() { return Error("unexpected end of JSON input"); }

// A resumable validator for one JSON value. Bytes may be fed in any number of
// pieces; each byte is looked at once. Open containers live on an explicit
// stack, so nesting costs memory, not call depth.
class Scanner {
 public:
  enum class Step { kNeedMore, kDone, kError };

  void reset() {
    state_ = kValue;
    stack_.clear();
  }

  // Scans from data[pos] up to data[end] and moves pos along. Stops just past
  // the last byte of a complete value (for a number: on the byte after it,
  // which is not part of the value), on the byte that is in error, or at
  // `end` when the value needs more bytes.
  Step scan(const char* data, size_t& pos, size_t end);

  // The input has ended after everything fed so far.
  Step finish() {
    switch (state_) {
      case kZero:
      case kInt:
      case kFrac:
      case kExp:
        if (stack_.empty()) {
          state_ = kDone;
          return Step::kDone;
        }
        break;
      case kDone:
        return Step::kDone;
      case kError:
        return Step::kError;
      default:
        break;
    }
    state_ = kError;
    message_ = "unexpected end of JSON input";
    hasOffset_ = false;
    return Step::kError;
  }

  // The failure, with `base` added to the offset within the scanned buffer.
  Error error(uint64_t base) const {
    if (!hasOffset_) return Error(message_);
    return syntaxError(message_, base + errorPos_);
  }

 private:
  enum State : uint8_t {
    kValue,         // a value starts here
    kValueOrClose,  // just after '['
    kKey,           // after ',' in an object
    kKeyOrClose,    // just after '{'
    kColon,         // after an object key
    kAfterValue,    // after a value in a container: ',' or the closing bracket
    kString,
    kEscape,
    kHex,
    kMinus,    // after a leading '-'
    kZero,     // integer part ended ("0", or digits already left behind)
    kInt,      // in the digits of an integer part
    kDot,      // after '.'
    kFrac,     // in the digits of a fraction
    kExpMark,  // after 'e' or 'E'
    kExpSign,  // after the exponent's sign
    kExp,      // in the digits of an exponent
    kLiteral,  // in true, false or null
    kDone,
    kError,
  };

  // A value has ended: the whole top-level value, or one inside a container.
  void endValue() { state_ = stack_.empty() ? kDone : kAfterValue; }

  Step fail(std::string message, size_t pos) {
    state_ = kError;
    message_ = std::move(message);
    errorPos_ = pos;
    hasOffset_ = true;
    return Step::kError;
  }

  State state_ = kValue;
  bool inKey_ = false;   // the string being scanned is an object key
  uint8_t hexLeft_ = 0;  // hex digits still due in a \u escape
  const char* literal_ = nullptr;
  size_t literalPos_ = 0;
  std::vector<char> stack_;  // '{' or '[' for each open container
  std::string message_;
  size_t errorPos_ = 0;
  bool hasOffset_ = false;
};

Scanner::Step Scanner::scan(const char* data, size_t& pos, size_t end) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(data);
  const auto* p = begin + pos;
  const auto* const stop = begin + end;
  auto failAt = [&](const std::string& where) {
    pos = static_cast<size_t>(p - begin);
    return fail("invalid character " + describeByte(*p) + " " + where, pos);
  };

  if (state_ == kError) return Step::kError;
  while (p < stop && state_ != kDone) {
    unsigned char c = *p;
    switch (state_) {
      case kValueOrClose:
        if (c == ']') {
          ++p;
          stack_.pop_back();
          endValue();
          break;
        }
        [[fallthrough]];
      case kValue:
        if (isSpace(c)) {
          ++p;
          break;
        }
        switch (c) {
          case '{':
          case '[':
            if (stack_.size() >= kMaxDepth) {
              pos = static_cast<size_t>(p - begin);
              return fail("exceeded max depth", pos);
            }
            stack_.push_back(static_cast<char>(c));
            state_ = c == '{' ? kKeyOrClose : kValueOrClose;
            break;
          case '"':
            inKey_ = false;
            state_ = kString;
            break;
          case '-':
            state_ = kMinus;
            break;
          case '0':
            state_ = kZero;
            break;
          case 't':
            literal_ = "true";
            literalPos_ = 1;
            state_ = kLiteral;
            break;
          case 'f':
            literal_ = "false";
            literalPos_ = 1;
            state_ = kLiteral;
            break;
          case 'n':
            literal_ = "null";
            literalPos_ = 1;
            state_ = kLiteral;
            break;
          default:
            if (c < '1' || c > '9') return failAt("looking for beginning of value");
            state_ = kInt;
            break;
        }
        ++p;
        break;

      case kKeyOrClose:
        if (c == '}') {
          ++p;
          stack_.pop_back();
          endValue();
          break;
        }
        [[fallthrough]];
      case kKey:
        if (isSpace(c)) {
          ++p;
          break;
        }
        if (c != '"') return failAt("looking for beginning of object key string");
        inKey_ = true;
        state_ = kString;
        ++p;
        break;

      case kColon:
        if (isSpace(c)) {
          ++p;
          break;
        }
        if (c != ':') return failAt("after object key");
        state_ = kValue;
        ++p;
        break;

      case kAfterValue: {
        if (isSpace(c)) {
          ++p;
          break;
        }
        const bool inObject = stack_.back() == '{';
        if (c == ',') {
          state_ = inObject ? kKey : kValue;
        } else if (c == static_cast<unsigned char>(inObject ? '}' : ']')) {
          stack_.pop_back();
          endValue();
        } else {
          return failAt(inObject ? "after object key:value pair" : "after array element");
        }
        ++p;
        break;
      }

      case kString:
        p = skipPlainString(p, stop);
        if (p == stop) break;
        c = *p;
        if (c == '"') {
          if (inKey_) {
            state_ = kColon;
          } else {
            endValue();
          }
        } else if (c == '\\') {
          state_ = kEscape;
        } else {
          return failAt("in string literal");
        }
        ++p;
        break;

      case kEscape:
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
            break;
          case 'u':
            hexLeft_ = 4;
            state_ = kHex;
            break;
          default:
            return failAt("in string escape code");
        }
        ++p;
        break;

      case kHex:
        if (hexValue(c) < 0) return failAt("in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = kString;
        ++p;
        break;

      case kMinus:
        if (c == '0') {
          state_ = kZero;
        } else if (c >= '1' && c <= '9') {
          state_ = kInt;
        } else {
          return failAt("in numeric literal");
        }
        ++p;
        break;

      case kInt:
        while (p < stop && isDigit(*p)) ++p;
        if (p == stop) break;
        c = *p;
        [[fallthrough]];
      case kZero:
        if (c == '.') {
          state_ = kDot;
          ++p;
        } else if (c == 'e' || c == 'E') {
          state_ = kExpMark;
          ++p;
        } else {
          // The byte after a number belongs to what follows it.
          endValue();
        }
        break;

      case kDot:
        if (!isDigit(c)) return failAt("after decimal point in numeric literal");
        state_ = kFrac;
        ++p;
        break;

      case kFrac:
        while (p < stop && isDigit(*p)) ++p;
        if (p == stop) break;
        c = *p;
        if (c == 'e' || c == 'E') {
          state_ = kExpMark;
          ++p;
        } else {
          endValue();
        }
        break;

      case kExpMark:
        if (c == '+' || c == '-') {
          state_ = kExpSign;
        } else if (isDigit(c)) {
          state_ = kExp;
        } else {
          return failAt("in exponent of numeric literal");
        }
        ++p;
        break;

      case kExpSign:
        if (!isDigit(c)) return failAt("in exponent of numeric literal");
        state_ = kExp;
        ++p;
        break;

      case kExp:
        while (p < stop && isDigit(*p)) ++p;
        if (p == stop) break;
        endValue();
        break;

      case kLiteral:
        if (c != static_cast<unsigned char>(literal_[literalPos_])) {
          return failAt(std::string("in literal ") + literal_ + " (expecting '" +
                        literal_[literalPos_] + "')");
        }
        ++p;
        if (literal_[++literalPos_] == '\0') endValue();
        break;

      case kDone:
      case kError:
        break;
    }
  }
  pos = static_cast<size_t>(p - begin);
  return state_ == kDone ? Step::kDone : Step::kNeedMore;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

struct StreamReader::State {
  explicit State(ReadFn r) : read(std::move(r)) {}

  // Drops what has been handed over, makes room, and reads once.
  Status fill();
  Result<std::optional<std::string_view>> fail(Error error) {
    failure = error;
    return error;
  }

  ReadFn read;
  // malloc'ed so that growing a large buffer can use realloc, which may move
  // pages instead of copying them.
  std::unique_ptr<char, FreeDeleter> buffer;
  size_t capacity = 0;
  size_t begin = 0;     // first byte neither handed over nor skipped as white space
  size_t scanned = 0;   // how far the scanner has got in the current value
  size_t end = 0;       // end of the bytes read
  uint64_t offset = 0;  // stream offset of buffer[0]
  bool inValue = false;
  bool eof = false;
  Scanner scanner;
  std::optional<Error> failure;
};

Status StreamReader::State::fill() {
  if (begin > 0) {
    std::memmove(buffer.get(), buffer.get() + begin, end - begin);
    end -= begin;
    scanned -= begin;
    offset += begin;
    begin = 0;
  }
  size_t wanted = capacity;
  if (capacity - end < kChunkSize / 2) {
    wanted = std::max(capacity * 2, end + kChunkSize);
  } else if (capacity > 4 * kChunkSize && end < capacity / 4) {
    // Give back what an earlier large value left behind.
    wanted = std::max(kChunkSize, capacity / 2);
  }
  if (wanted != capacity) {
    char* grown = static_cast<char*>(std::realloc(buffer.get(), wanted));
    if (grown == nullptr)
      return Error("out of memory for a JSON value of " + std::to_string(end) + " bytes");
    (void)buffer.release();
    buffer.reset(grown);
    capacity = wanted;
  }
  for (;;) {
    ssize_t n = read(buffer.get() + end, capacity - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(std::strerror(errno)).wrap("read input");
    if (static_cast<size_t>(n) > capacity - end)
      return Error("read input: reader returned too many bytes");
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
    return {};
  }
}

StreamReader::StreamReader(ReadFn read) : s_(std::make_unique<State>(std::move(read))) {}

StreamReader StreamReader::fromFd(int fd) {
  return StreamReader([fd](char* buffer, size_t capacity) { return ::read(fd, buffer, capacity); });
}

StreamReader::StreamReader(StreamReader&&) noexcept = default;
StreamReader& StreamReader::operator=(StreamReader&&) noexcept = default;
StreamReader::~StreamReader() = default;

Result<std::optional<std::string_view>> StreamReader::next() {
  State& s = *s_;
  if (s.failure) return *s.failure;
  for (;;) {
    if (!s.inValue) {
      while (s.begin < s.end && isSpace(static_cast<unsigned char>(s.buffer.get()[s.begin]))) {
        ++s.begin;
      }
      if (s.begin < s.end) {
        s.inValue = true;
        s.scanned = s.begin;
        s.scanner.reset();
      }
    }
    Scanner::Step step = Scanner::Step::kNeedMore;
    if (s.inValue) {
      step = s.scanner.scan(s.buffer.get(), s.scanned, s.end);
      if (step == Scanner::Step::kNeedMore && s.eof) step = s.scanner.finish();
    } else if (s.eof) {
      return std::optional<std::string_view>();
    }
    if (step == Scanner::Step::kDone) {
      std::string_view value(s.buffer.get() + s.begin, s.scanned - s.begin);
      s.begin = s.scanned;
      s.inValue = false;
      return std::optional<std::string_view>(value);
    }
    if (step == Scanner::Step::kError) return s.fail(s.scanner.error(s.offset));
    if (Status read = s.fill(); !read.ok()) return s.fail(read.error());
  }
}

Status validate(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && isSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos == text.size()) return unexpectedEnd();
  Scanner scanner;
  Scanner::Step step = scanner.scan(text.data(), pos, text.size());
  if (step == Scanner::Step::kNeedMore) step = scanner.finish();
  if (step == Scanner::Step::kError) return scanner.error(0);
  while (pos < text.size() && isSpace(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos < text.size()) {
    return syntaxError("invalid character " + describeByte(static_cast<unsigned char>(text[pos])) +
                           " after top-level value",
                       pos);
  }
  return {};
}

// The functions below trust that their input is valid, but they stay within
// its bounds and end whatever it holds.

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// `i` is on an opening quote; returns the index after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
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

// Numbers in messages are cut short: a number may be megabytes long.
std::string shownNumber(std::string_view number) {
  constexpr size_t kMaxShown = 40;
  if (number.size() <= kMaxShown) return std::string(number);
  return std::string(number.substr(0, kMaxShown)) + "...";
}

}  // namespace

Kind kindOf(std::string_view value) {
  if (value.empty()) return Kind::kNull;
  switch (value[0]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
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

void forEachMember(std::string_view object,
                   const std::function<void(const std::string& name, std::string_view value)>& fn) {
  size_t i = skipSpace(object, 0);
  if (i >= object.size() || object[i] != '{') return;
  ++i;
  for (;;) {
    i = skipSpace(object, i);
    if (i >= object.size() || object[i] == '}') return;
    if (object[i] == ',') {
      ++i;
      continue;
    }
    if (object[i] != '"') return;
    const size_t nameEnd = skipString(object, i);
    const std::string name = decodeString(object.substr(i, nameEnd - i));
    i = skipSpace(object, nameEnd);
    if (i < object.size() && object[i] == ':') ++i;
    i = skipSpace(object, i);
    const size_t valueEnd = skipValue(object, i);
    if (valueEnd == i) return;
    fn(name, object.substr(i, valueEnd - i));
    i = valueEnd;
  }
}

void forEachElement(std::string_view array, const std::function<void(std::string_view value)>& fn) {
  size_t i = skipSpace(array, 0);
  if (i >= array.size() || array[i] != '[') return;
  ++i;
  for (;;) {
    i = skipSpace(array, i);
    if (i >= array.size() || array[i] == ']') return;
    if (array[i] == ',') {
      ++i;
      continue;
    }
    const size_t valueEnd = skipValue(array, i);
    if (valueEnd == i) return;
    fn(array.substr(i, valueEnd - i));
    i = valueEnd;
  }
}

std::string decodeString(std::string_view value) {
  std::string_view s = value;
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80 && c != '\\') {
      size_t run = i + 1;
      while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && s[run] != '\\') ++run;
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    if (c >= 0x80) {
      size_t size = 1;
      const char32_t rune = decodeRune(s.substr(i), size);
      if (rune == kReplacementChar && size == 1) {
        appendRune(out, kReplacementChar);
      } else {
        out.append(s.data() + i, size);
      }
      i += size;
      continue;
    }
    if (i + 1 >= s.size()) break;
    const char escape = s[i + 1];
    i += 2;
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
      case 'u': {
        char32_t unit = 0;
        if (!readHex4(s, i, unit)) {
          appendRune(out, kReplacementChar);
          break;
        }
        i += 4;
        if (unit >= 0xD800 && unit < 0xDC00) {
          char32_t low = 0;
          if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && readHex4(s, i + 2, low) &&
              low >= 0xDC00 && low < 0xE000) {
            i += 6;
            appendRune(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          } else {
            appendRune(out, kReplacementChar);
          }
        } else if (unit >= 0xDC00 && unit < 0xE000) {
          appendRune(out, kReplacementChar);
        } else if (unit < 0x80) {
          out.push_back(static_cast<char>(unit));
        } else {
          appendRune(out, unit);
        }
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out.push_back(escape);
        break;
    }
  }
  return out;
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
      if (!isSpace(c)) out.push_back(static_cast<char>(c));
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
