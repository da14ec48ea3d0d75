// Helpers that the fuzz targets share: a property check that aborts (so
// libFuzzer reports the input and the property it broke), piece sizes for
// feeding an input in reads, and gzip data made from a text.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

// Sizes from 1 to `max`, in a sequence that `seed` fixes (xorshift): how a
// target cuts its input into reads, the same way on every replay.
class PieceSizes {
 public:
  PieceSizes(uint32_t seed, size_t max) : state_(0x9E3779B9u ^ seed), max_(max) {}
  size_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % max_;
  }

 private:
  uint32_t state_;
  size_t max_;
};

// `text` as one gzip member, compressed at `level` (0 to 9).
inline std::string gzipMember(std::string_view text, int level) {
  z_stream z{};
  require(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK,
          "deflateInit2");
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  require(deflate(&z, Z_FINISH) == Z_STREAM_END, "deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace fuzz
