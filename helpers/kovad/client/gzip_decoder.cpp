#include "gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace kovad {
namespace {

// Output is produced in blocks of this size, with a look at the context
// after each: inflating one block takes well under a millisecond.
constexpr size_t kBlockSize = 64 * 1024;
// 15 bits of window plus 16: gzip framing only, no raw or zlib streams.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

struct gzipDecoder::stream {
  z_stream z{};
  bool ready = false;     // inflateInit2 succeeded
  bool inMember = false;  // bytes of a member have been read, its end not yet
  unsigned char block[kBlockSize];
};

gzipDecoder::gzipDecoder() : stream_(std::make_unique<stream>()) {
  stream_->ready = inflateInit2(&stream_->z, kGzipWindowBits) == Z_OK;
}

gzipDecoder::~gzipDecoder() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

support::Status gzipDecoder::feed(const char* data, size_t size, support::ChunkedText& out,
                                  const support::Context& ctx) {
  stream& s = *stream_;
  if (!s.ready) return support::Error("gzip: cannot set up the decoder");
  while (size > 0) {
    // avail_in is 32 bits wide; larger pieces go in several rounds.
    const auto piece = static_cast<uInt>(std::min<size_t>(size, std::numeric_limits<uInt>::max()));
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    s.z.avail_in = piece;
    // inflate() stops when the input is taken or the block is full; a full
    // block may leave output of the input already taken still to come, so
    // the loop ends only when a block is left part empty.
    for (;;) {
      s.inMember = true;
      s.z.next_out = s.block;
      s.z.avail_out = kBlockSize;
      const int rc = inflate(&s.z, Z_NO_FLUSH);
      out.append({reinterpret_cast<const char*>(s.block), kBlockSize - s.z.avail_out});
      if (rc == Z_STREAM_END) {
        // Another member may follow.
        s.inMember = false;
        inflateReset(&s.z);
        if (s.z.avail_in == 0) break;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return support::Error(std::string("gzip: ") +
                              (s.z.msg != nullptr ? s.z.msg : "invalid compressed data"));
      } else if (s.z.avail_out != 0) {
        break;  // all input taken and all it yields out; the member goes on
      }
      if (auto err = ctx.err()) return *err;
    }
    data += piece;
    size -= piece;
  }
  return {};
}

support::Status gzipDecoder::finish() const {
  if (stream_->inMember) return support::Error("gzip: unexpected end of data");
  return {};
}

}  // namespace kovad
