// Bytes collected piece by piece into chunks that never move.
//
// A large output (a tool's standard output, a response body) would cost a
// copy of everything so far each time a contiguous buffer grows, and on a
// virtual machine the fresh pages of each copy cost more than the copy.
// Chunks are filled once and handed on as they are; a consumer can release
// each as soon as it is done with it, so the bytes are never held twice.
//
// Chunk boundaries never split a UTF-8 sequence that could be valid: a
// sequence begun at the end of a full chunk starts the next one instead.
// So a text read chunk by chunk decodes exactly as the whole would, invalid
// bytes included (each of those decodes on its own).
//
// Not thread-safe; movable, not copyable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace support {

class ChunkedText {
 public:
  ChunkedText() = default;
  // A copy of `text`: for small texts and tests.
  ChunkedText(std::string_view text);    // NOLINT(google-explicit-constructor)
  ChunkedText(const std::string& text);  // NOLINT(google-explicit-constructor)
  ChunkedText(const char* text);         // NOLINT(google-explicit-constructor)
  ChunkedText(ChunkedText&&) noexcept = default;
  ChunkedText& operator=(ChunkedText&&) noexcept = default;
  // A copy holds the same bytes in chunks of its own.
  ChunkedText(const ChunkedText& other);
  ChunkedText& operator=(const ChunkedText& other);

  void append(std::string_view bytes);

  // One read(2) of at most one chunk's free space from `fd`; returns what
  // read returned (0 at end of input, -1 with errno set).
  ssize_t readFrom(int fd);

  // Lets `fill(free, room)` write up to `room` (at least 1) bytes in place,
  // into the free space of the last chunk, and keeps as many as it returns;
  // a count below 1 keeps nothing. Returns what `fill` returned.
  template <typename Fill>
  ssize_t appendInPlace(Fill&& fill) {
    Chunk& c = writable();
    const ssize_t n = fill(c.data.get() + c.used, c.capacity - c.used);
    if (n > 0) {
      c.used += static_cast<size_t>(n);
      size_ += static_cast<size_t>(n);
    }
    return n;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t chunkCount() const { return chunks_.size(); }
  std::string_view chunk(size_t i) const;

  // Frees the first chunk; the others keep their places.
  void releaseFirst();

  // All bytes in one string: for small texts and tests.
  std::string str() const;

  bool operator==(std::string_view other) const;

 private:
  struct Free {
    void operator()(char* p) const;
  };
  struct Chunk {
    std::unique_ptr<char, Free> data;
    size_t capacity = 0;
    size_t used = 0;
  };
  // Room for at least one more byte in the last chunk.
  Chunk& writable();

  std::deque<Chunk> chunks_;
  size_t size_ = 0;
};

// Prints the bytes, for test failure messages.
std::ostream& operator<<(std::ostream& out, const ChunkedText& text);

}  // namespace support
