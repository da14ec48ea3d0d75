#include "json_stream.h"

#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "hot_path.h"

namespace support::json {

namespace {

// The reader asks for at least this much per read; the buffer starts at this
// size and grows by doubling, so one large value costs at most about twice
// its size.
constexpr size_t kChunkSize = 64 * 1024;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

}  // namespace

// The buffer, in order: bytes handed over or skipped as white space, which
// the next fill() drops (up to `begin`); the part of the current value
// scanned so far (up to `scanned`, while inValue); bytes read but not yet
// scanned (up to `end`); free room (up to `capacity`).
struct StreamReader::State {
  explicit State(ReadFn r) : read(std::move(r)) {}

  // Skips white space up to the next value; starts scanning once a byte of
  // it is in.
  void startValue() {
    const char* data = buffer.get();
    while (begin < end && isWhiteSpace(static_cast<unsigned char>(data[begin]))) ++begin;
    if (begin == end) return;
    inValue = true;
    scanned = begin;
    scanner.reset();
  }

  // Scans the bytes read of the current value. The scanner sees the value
  // from its first byte, wherever the buffer holds it.
  Scanner::Step scanValue() {
    size_t pos = scanned - begin;
    Scanner::Step step = scanner.scan(buffer.get() + begin, pos, end - begin);
    scanned = begin + pos;
    if (step == Scanner::Step::kNeedMore && eof) step = scanner.finish();
    return step;
  }

  // Hands over the value just scanned.
  std::string_view takeValue() {
    std::string_view value(buffer.get() + begin, scanned - begin);
    begin = scanned;
    inValue = false;
    last = value;
    return value;
  }

  // Drops what has been handed over, makes room, and reads once.
  Status fill();
  Status resize();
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
  std::string_view last;  // the value handed over last
  std::array<Member, Scanner::kMaxListedMembers> members;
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
  if (Status room = resize(); !room.ok()) return room;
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

// Grows the buffer when less than half a chunk is free, and shrinks it when
// an earlier large value left it mostly empty.
Status StreamReader::State::resize() {
  size_t wanted = capacity;
  if (capacity - end < kChunkSize / 2) {
    wanted = std::max(capacity * 2, end + kChunkSize);
  } else if (capacity > 4 * kChunkSize && end < capacity / 4) {
    wanted = std::max(kChunkSize, capacity / 2);
  }
  if (wanted == capacity) return {};
  char* resized = static_cast<char*>(std::realloc(buffer.get(), wanted));
  if (resized == nullptr)
    return Error("out of memory for a JSON value of " + std::to_string(end) + " bytes");
  (void)buffer.release();
  buffer.reset(resized);
  capacity = wanted;
  return {};
}

HOT_PATH std::optional<std::span<const Member>> StreamReader::members() {
  State& s = *s_;
  auto spans = s.scanner.members();
  if (s.failure || !spans) return std::nullopt;
  for (size_t i = 0; i < spans->size(); ++i) {
    const Scanner::MemberSpan& at = (*spans)[i];
    s.members[i] = {std::string_view(s.last.data() + at.nameBegin, at.nameEnd - at.nameBegin),
                    std::string_view(s.last.data() + at.valueBegin, at.valueEnd - at.valueBegin)};
  }
  return std::span<const Member>(s.members.data(), spans->size());
}

StreamReader::StreamReader(ReadFn read) : s_(std::make_unique<State>(std::move(read))) {}

StreamReader StreamReader::fromFd(int fd) {
  return StreamReader([fd](char* buffer, size_t capacity) { return ::read(fd, buffer, capacity); });
}

StreamReader::StreamReader(StreamReader&&) noexcept = default;
StreamReader& StreamReader::operator=(StreamReader&&) noexcept = default;
StreamReader::~StreamReader() = default;

HOT_PATH Result<std::optional<std::string_view>> StreamReader::next() {
  State& s = *s_;
  if (s.failure) [[unlikely]]
    return *s.failure;
  for (;;) {
    if (!s.inValue) s.startValue();
    if (s.inValue) [[likely]] {
      const Scanner::Step step = s.scanValue();
      if (step == Scanner::Step::kDone) [[likely]]
        return std::optional<std::string_view>(s.takeValue());
      if (step == Scanner::Step::kError) [[unlikely]]
        return s.fail(s.scanner.error(s.offset + s.begin));
    } else if (s.eof) {
      return std::optional<std::string_view>();
    }
    if (Status read = s.fill(); !read.ok()) [[unlikely]]
      return s.fail(read.error());
  }
}

}  // namespace support::json
