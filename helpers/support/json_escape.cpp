#include "json_escape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "hot_path.h"
#include "text.h"

namespace support::json {

namespace {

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

// The first byte at or after `p` that ends a run; almost all of the time
// for ordinary text goes here. It tests sixteen bytes at a time in a vector
// type of the compiler, which becomes SSE2 or NEON code.
template <bool kEscapeHTML>
const char* skipRun(const char* p, const char* end) {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  while (end - p >= 16) {
    Bytes v;
    std::memcpy(&v, p, 16);
    auto stops = (v < 0x20) | (v >= 0x80) | (v == '"') | (v == '\\');
    if constexpr (kEscapeHTML) stops |= (v == '<') | (v == '>') | (v == '&');
    uint64_t halves[2];
    std::memcpy(halves, &stops, 16);
    if constexpr (std::endian::native == std::endian::little) {
      // Each stop is a byte of ones: the first one is at the lowest set bit.
      if (halves[0] != 0) return p + std::countr_zero(halves[0]) / 8;
      if (halves[1] != 0) return p + 8 + std::countr_zero(halves[1]) / 8;
    } else if (halves[0] | halves[1]) {
      break;
    }
    p += 16;
  }
  const auto& table = kEscapeHTML ? kStopHTML : kStopPlain;
  while (p < end && !table[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Eight bytes so that an escape is copied with one fixed-size store.
struct Escape {
  char text[8];
  unsigned char size;
};

// The escape of each ASCII byte that stops a run ("<", ">" and "&" only
// stop one when HTML escaping is on).
constexpr std::array<Escape, 128> makeEscapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> table{};
  for (int b = 0; b < 0x80; ++b) {
    table[b] = {{'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]}, 6};
  }
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  return table;
}

constexpr std::array<Escape, 128> kEscapes = makeEscapes();

// Where a Sink's pieces go: a string (appendString) or an Output.
void emit(std::string& out, const char* p, size_t n) { out.append(p, n); }
void emit(Output& out, const char* p, size_t n) { out.write({p, n}); }

// Gathers short pieces in a local buffer: a text full of escapes then costs
// a few stores per piece rather than an append each. Long runs go to the
// target directly.
template <typename Target>
class Sink {
 public:
  explicit Sink(Target& out) : out_(out) {}
  ~Sink() { flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void putEscape(const Escape& escape) {
    if (kSize - used_ < sizeof escape.text) flush();
    std::memcpy(buffer_ + used_, escape.text, sizeof escape.text);
    used_ += escape.size;
  }

  void put(const char* p, size_t n) {
    if (n <= kSize - used_ && n < kDirect) {
      std::memcpy(buffer_ + used_, p, n);
      used_ += n;
      return;
    }
    flush();
    if (n >= kDirect) {
      emit(out_, p, n);
    } else {
      std::memcpy(buffer_, p, n);
      used_ = n;
    }
  }

  void flush() {
    if (used_ > 0) emit(out_, buffer_, used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kSize = 4096;
  static constexpr size_t kDirect = 256;

  Target& out_;
  char buffer_[kSize];
  size_t used_ = 0;
};

template <bool kEscapeHTML, typename Out>
void escapeBody(Out& sink, const char* p, const char* end) {
  const auto& stop = kEscapeHTML ? kStopHTML : kStopPlain;
  const char* run = p;  // start of the bytes not yet copied
  while (p < end) {
    // Escapes often come in clusters: test the next byte before setting
    // up a scan of the run.
    if (!stop[static_cast<unsigned char>(*p)]) {
      p = skipRun<kEscapeHTML>(p, end);
      if (p == end) break;
    }
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      if (p != run) sink.put(run, p - run);
      sink.putEscape(kEscapes[b]);
      run = ++p;
      continue;
    }
    // Two-byte sequences (most accented Latin, Greek and Cyrillic letters)
    // are always valid when the lead byte is and need no escape.
    if (b >= 0xC2 && b <= 0xDF && end - p >= 2 &&
        (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
      p += 2;
      continue;
    }
    size_t size = 0;
    const char32_t c = decodeRune(std::string_view(p, end - p), size);
    if (c == kReplacementChar && size == 1) {
      sink.put(run, p - run);
      sink.put("\xEF\xBF\xBD", 3);
      run = ++p;
    } else if (c == 0x2028 || c == 0x2029) {
      // Valid JSON, but line terminators in JavaScript source.
      sink.put(run, p - run);
      sink.put(c == 0x2028 ? "\\u2028" : "\\u2029", 6);
      run = p += size;
    } else {
      p += size;
    }
  }
  sink.put(run, end - run);
}

template <typename Target>
void escape(Sink<Target>& sink, std::string_view text, bool escapeHTML) {
  if (escapeHTML) {
    escapeBody<true>(sink, text.data(), text.data() + text.size());
  } else {
    escapeBody<false>(sink, text.data(), text.data() + text.size());
  }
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
  {
    Sink<std::string> sink(out);
    escape(sink, text, escapeHTML);
  }
  out += '"';
}

namespace {

// The rest of a literal from its first byte that needs escaping; out of
// line, so that writeString stays short for the plain texts of most ids.
[[gnu::noinline]] void writeEscaped(Output& out, std::string_view text, bool escapeHTML) {
  Sink<Output> sink(out);
  escape(sink, text, escapeHTML);
}

}  // namespace

HOT_PATH void writeString(Output& out, std::string_view text, bool escapeHTML) {
  // The plain start of the text, all of it for most ids and names, goes
  // out from where it lies; only the rest is escaped.
  const char* end = text.data() + text.size();
  const char* stop =
      escapeHTML ? skipRun<true>(text.data(), end) : skipRun<false>(text.data(), end);
  out.write("\"");
  out.write({text.data(), static_cast<size_t>(stop - text.data())});
  if (stop != end) writeEscaped(out, {stop, static_cast<size_t>(end - stop)}, escapeHTML);
  out.write("\"");
}

void writeChunks(Output& out, ChunkedText&& text, bool escapeHTML) {
  Sink<Output> sink(out);
  sink.put("\"", 1);
  while (text.chunkCount() > 0) {
    escape(sink, text.chunk(0), escapeHTML);
    // What the sink still holds of this chunk is a copy.
    text.releaseFirst();
  }
  sink.put("\"", 1);
}

}  // namespace support::json
