// The gzip decoder on arbitrary streams, and on real gzip data built here
// from the input: whole, cut short, several members in a row, and a small
// stream that inflates to a megabyte. The first byte picks the case and how
// the stream is cut into pieces. Checks:
//   - feeding in pieces gives the same output and outcome as one piece;
//   - gzip data made from a text decodes back to exactly that text, and
//     data cut short fails (in feed or in finish) after a prefix of it;
//   - with a context that has ended, no call yields more than one block of
//     output, and a stream that yields more fails with the context's error.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "chunked_text.h"
#include "context.h"
#include "fuzz_support.h"
#include "gzip_decoder.h"

namespace {

using fuzz::require;

// The decoder's block: what one look at the context may let through.
constexpr size_t kBlockSize = 64 * 1024;
constexpr size_t kBombSize = 256 * 1024;
constexpr size_t kRawOutputCap = 1024 * 1024;

// The size of the longest prefix of `data` that inflates (as zlib reads
// it, members in a row) to at most kRawOutputCap bytes. A few kilobytes of
// input can inflate a thousandfold; decoding megabytes three times over
// would make each run slow and find nothing more.
size_t rawPrefix(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return data.size();
  std::string block(64 * 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  size_t prefix = data.size();
  size_t out = 0;  // inflateReset clears z.total_out
  while (z.avail_in > 0) {
    z.next_out = reinterpret_cast<Bytef*>(block.data());
    z.avail_out = static_cast<uInt>(block.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    out += block.size() - z.avail_out;
    if (out > kRawOutputCap) {
      prefix = data.size() - z.avail_in;
      break;
    }
    if (rc == Z_STREAM_END) {
      inflateReset(&z);
    } else if (rc != Z_OK) {
      break;
    }
  }
  inflateEnd(&z);
  return prefix;
}

struct Outcome {
  std::string output;
  bool fed = false;       // every feed succeeded
  bool finished = false;  // and so did finish()
  std::string error;
};

// Decodes `data` in pieces of the sizes `pieceSize` gives (0: all at once).
template <typename PieceSize>
Outcome decode(std::string_view data, PieceSize pieceSize, const support::Context& ctx) {
  kovad::gzipDecoder decoder;
  support::ChunkedText out;
  Outcome o;
  size_t at = 0;
  do {
    size_t n = pieceSize();
    if (n == 0 || n > data.size() - at) n = data.size() - at;
    const size_t before = out.size();
    support::Status s = decoder.feed(data.data() + at, n, out, ctx);
    if (ctx.done()) {
      require(out.size() - before <= kBlockSize, "an ended context lets one block through");
    }
    at += n;
    if (!s.ok()) {
      o.error = s.error().text();
      o.output = out.str();
      return o;
    }
  } while (at < data.size());
  o.fed = true;
  support::Status s = decoder.finish();
  o.finished = s.ok();
  if (!s.ok()) o.error = s.error().text();
  o.output = out.str();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t cut = data[1];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const int level = mode % 10;

  // What the decoder is given, and the text it must yield when whole.
  std::string stream;
  std::string text;
  bool twoMembers = false;
  size_t firstMember = 0;  // the size of the first member's text, when there are two
  bool wellFormed = true;
  switch ((mode >> 4) & 3) {
    case 0:  // the input as it is, up to what inflates to kRawOutputCap
      stream = input.substr(0, rawPrefix(input));
      wellFormed = false;
      break;
    case 1:  // one member
      text = input;
      stream = fuzz::gzipMember(text, level);
      break;
    case 2: {  // two members in a row decode as one text
      const std::string_view first = input.substr(0, input.size() / 2);
      const std::string_view second = input.substr(input.size() / 2);
      text = std::string(first) + std::string(second);
      twoMembers = true;
      firstMember = first.size();
      stream = fuzz::gzipMember(first, level) + fuzz::gzipMember(second, level);
      break;
    }
    case 3:  // bomb-shaped: 256 KiB of the input repeated
      if (input.empty()) return 0;
      while (text.size() < kBombSize) text += input;
      stream = fuzz::gzipMember(text, 9);
      break;
  }
  // Cut short: a stream ending inside a member.
  bool cutShort = false;
  if (wellFormed && (mode & 0x40) != 0 && !stream.empty()) {
    stream.resize(cut * stream.size() / 256);
    cutShort = true;
  }

  const auto live = support::Context::root();
  const Outcome whole = decode(
      stream, [] { return size_t{0}; }, *live);

  const Outcome pieces =
      decode(stream, fuzz::PieceSizes(uint32_t(mode) << 8 | cut, size_t{1} << (cut % 17)), *live);
  require(pieces.output == whole.output, "pieces yield what one piece yields");
  require(pieces.fed == whole.fed && pieces.finished == whole.finished,
          "pieces end as one piece does");
  require(pieces.error == whole.error, "pieces fail as one piece does");
  require(whole.finished || whole.error.rfind("gzip: ", 0) == 0, "errors are gzip's");

  if (wellFormed && !cutShort) {
    require(whole.finished && whole.output == text, "gzip data decodes back to its text");
  }
  if (cutShort) {
    require(whole.output == std::string_view(text).substr(0, whole.output.size()),
            "data cut short yields a prefix of the text");
    if (whole.finished) {
      // A cut between members leaves whole members: a valid, shorter body.
      require(whole.output == text || stream.empty() ||
                  (twoMembers && whole.output.size() == firstMember),
              "only an empty body or whole members end well");
    }
    if (!whole.finished && whole.fed) {
      require(whole.error == "gzip: unexpected end of data", "finish names the cut");
    }
  }

  const auto ended = support::Context::root();
  ended->cancel();
  const Outcome stopped = decode(
      stream, [] { return size_t{0}; }, *ended);
  if (!stream.empty()) {
    // A stream whose output ends within the first block may end before the
    // decoder looks at the context; any other stops there.
    require(stopped.error == "context canceled" || stopped.error.rfind("gzip: ", 0) == 0 ||
                stopped.output.size() < kBlockSize,
            "an ended context stops the decoder");
    require(stopped.output.size() <= kBlockSize, "an ended context lets one block through");
  }
  return 0;
}
