#include "chunked_text.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "posix.h"

namespace support {
namespace {

// Chunks start small, for the many short texts, and double up to a size
// at which the per-chunk cost is lost in the copying.
constexpr size_t kFirstChunk = 64 * 1024;
constexpr size_t kLargestChunk = 4 * 1024 * 1024;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Bytes at the end of `chunk` that begin a UTF-8 sequence not complete
// within it: the lead byte is the last byte that is not a continuation,
// and only the last three bytes can hold an unfinished sequence of four.
size_t unfinishedTail(const char* data, size_t used) {
  for (size_t back = 1; back <= std::min<size_t>(3, used); ++back) {
    auto b = static_cast<unsigned char>(data[used - back]);
    if (isContinuation(b)) continue;
    size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

ChunkedText::ChunkedText(std::string_view text) { append(text); }
ChunkedText::ChunkedText(const std::string& text) { append(text); }
ChunkedText::ChunkedText(const char* text) { append(text); }

ChunkedText::ChunkedText(const ChunkedText& other) {
  for (const auto& c : other.chunks_) append({c.data.get(), c.used});
}

ChunkedText& ChunkedText::operator=(const ChunkedText& other) {
  if (this != &other) *this = ChunkedText(other);
  return *this;
}

std::ostream& operator<<(std::ostream& out, const ChunkedText& text) {
  for (size_t i = 0; i < text.chunkCount(); ++i) out << text.chunk(i);
  return out;
}

void ChunkedText::Free::operator()(char* p) const { std::free(p); }

std::string_view ChunkedText::chunk(size_t i) const {
  return {chunks_[i].data.get(), chunks_[i].used};
}

ChunkedText::Chunk& ChunkedText::writable() {
  if (!chunks_.empty() && chunks_.back().used < chunks_.back().capacity) return chunks_.back();
  size_t capacity =
      chunks_.empty() ? kFirstChunk : std::min(chunks_.back().capacity * 2, kLargestChunk);
  Chunk next;
  // Not value-initialised: pages are touched only as bytes arrive.
  next.data.reset(allocateFilledOnce(capacity));
  if (!next.data) throw std::bad_alloc();
  next.capacity = capacity;
  if (!chunks_.empty()) {
    // A sequence begun at the end of the full chunk moves to the new one.
    Chunk& full = chunks_.back();
    size_t tail = unfinishedTail(full.data.get(), full.used);
    std::memcpy(next.data.get(), full.data.get() + full.used - tail, tail);
    full.used -= tail;
    next.used = tail;
  }
  chunks_.push_back(std::move(next));
  return chunks_.back();
}

void ChunkedText::append(std::string_view bytes) {
  while (!bytes.empty()) {
    Chunk& c = writable();
    size_t n = std::min(bytes.size(), c.capacity - c.used);
    std::memcpy(c.data.get() + c.used, bytes.data(), n);
    c.used += n;
    size_ += n;
    bytes.remove_prefix(n);
  }
}

ssize_t ChunkedText::readFrom(int fd) {
  return appendInPlace([fd](char* free, size_t room) { return ::read(fd, free, room); });
}

void ChunkedText::releaseFirst() {
  if (chunks_.empty()) return;
  size_ -= chunks_.front().used;
  chunks_.pop_front();
}

std::string ChunkedText::str() const {
  std::string out;
  out.reserve(size_);
  for (const auto& c : chunks_) out.append(c.data.get(), c.used);
  return out;
}

bool ChunkedText::operator==(std::string_view other) const {
  if (other.size() != size_) return false;
  for (const auto& c : chunks_) {
    if (std::memcmp(c.data.get(), other.data(), c.used) != 0) return false;
    other.remove_prefix(c.used);
  }
  return true;
}

}  // namespace support
