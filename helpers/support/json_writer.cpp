#include "json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "text.h"

namespace support::json {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Each byte of `word` that is zero gets its high bit set (exact for the
// question "is there any", which is all the scanner asks).
constexpr uint64_t zeroBytes(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

constexpr uint64_t bytesEqual(uint64_t word, unsigned char c) {
  return zeroBytes(word ^ (kOnes * c));
}

// Bytes that end a run of bytes copied unchanged: the ones JSON escapes,
// the ones that start a multi-byte sequence (which may be invalid or U+2028)
// and, for HTML escaping, "<", ">" and "&".
constexpr std::array<bool, 256> makeStopTable(bool escapeHTML) {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\';
  if (escapeHTML) table['<'] = table['>'] = table['&'] = true;
  return table;
}

constexpr std::array<bool, 256> kStopPlain = makeStopTable(false);
constexpr std::array<bool, 256> kStopHTML = makeStopTable(true);

// The first byte at or after `p` that ends a run. Looks at eight bytes at a
// time while none of them does; this loop is where almost all of the time
// goes for ordinary text.
template <bool kEscapeHTML>
const char* skipRun(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    // Bytes below 0x20: subtracting 0x20 borrows into the high bit of a byte
    // that had it clear; bytes with the high bit set are stops anyway.
    uint64_t stops = word | ((word - kOnes * 0x20) & ~word);
    stops |= bytesEqual(word, '"') | bytesEqual(word, '\\');
    if constexpr (kEscapeHTML) {
      stops |= bytesEqual(word, '<') | bytesEqual(word, '>') | bytesEqual(word, '&');
    }
    if (stops & kHighBits) break;
    p += 8;
  }
  const auto& table = kEscapeHTML ? kStopHTML : kStopPlain;
  while (p < end && !table[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// The escape for an ASCII byte that stops a run.
void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escape, 6);
      return;
    }
  }
}

template <bool kEscapeHTML>
void appendBody(std::string& out, const char* p, const char* end) {
  const char* run = p;  // start of the bytes not yet copied
  while (true) {
    p = skipRun<kEscapeHTML>(p, end);
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      out.append(run, p - run);
      appendEscape(out, b);
      run = ++p;
      continue;
    }
    size_t size = 0;
    const char32_t c = decodeRune(std::string_view(p, end - p), size);
    if (c == kReplacementChar && size == 1) {
      out.append(run, p - run);
      out.append("\xEF\xBF\xBD", 3);
      run = ++p;
    } else if (c == 0x2028 || c == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      out.append(run, p - run);
      out.append(c == 0x2028 ? "\\u2028" : "\\u2029", 6);
      run = p += size;
    } else {
      p += size;
    }
  }
  out.append(run, end - run);
}

}  // namespace

void appendString(std::string& out, std::string_view text, bool escapeHTML) {
  // Grow once to what the text needs if nothing must be escaped, plus a
  // little room for escapes and the caller's closing brackets: letting the
  // string double while copying a body of many megabytes would hold three
  // times its size at the peak. Small appends keep the usual doubling.
  const size_t needed = out.size() + text.size() + 2;
  if (out.capacity() < needed) {
    out.reserve(std::max(needed + text.size() / 16 + 64, 2 * out.capacity()));
  }
  out += '"';
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (escapeHTML) {
    appendBody<true>(out, begin, end);
  } else {
    appendBody<false>(out, begin, end);
  }
  out += '"';
}

void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (hasElement_.empty()) return;
  if (hasElement_.back()) out_ += ',';
  hasElement_.back() = true;
}

Writer& Writer::beginObject() {
  separate();
  out_ += '{';
  hasElement_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  out_ += '}';
  hasElement_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_ += '[';
  hasElement_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  hasElement_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  appendString(out_, name, escapeHTML_);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  separate();
  appendString(out_, text, escapeHTML_);
  return *this;
}

Writer& Writer::int64(int64_t value) {
  separate();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  return *this;
}

Writer& Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_ += json;
  return *this;
}

std::string Writer::take() {
  std::string out = std::move(out_);
  out_.clear();
  hasElement_.clear();
  afterKey_ = false;
  return out;
}

}  // namespace support::json
