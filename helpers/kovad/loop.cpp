#include "loop.h"

#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "hot_path.h"
#include "json_stream.h"
#include "posix.h"

namespace kovad {

using support::Status;
using namespace wire;
namespace json = support::json;

namespace {

// The host may hand over descriptors with O_NONBLOCK set (the flag belongs
// to the open file description, which it can share with others), so "try
// again" from a read or write means waiting the way a blocking call would.
// A terminal is waited on too, although poll cannot watch one on macOS
// (support::waitUntilReady). False with errno set when the wait fails.
bool waitAsBlocking(int fd, support::Await what) {
  return support::waitUntilReady(fd, what) == support::Readiness::ready;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// read(2) as on a blocking descriptor; the reader itself retries EINTR.
ssize_t readWaiting(int fd, char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, capacity);
    if (n >= 0 || !wouldBlock(errno)) return n;
    if (!waitAsBlocking(fd, support::Await::reading)) return -1;
  }
}

}  // namespace

namespace {

// Writes the pieces in order, continuing after partial writes.
HOT_PATH Status writeAll(int fd, iovec* next, int count) {
  while (count > 0) {
    ssize_t n = count == 1 ? ::write(fd, next->iov_base, next->iov_len) : ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Giving up here could leave part of a line behind; the rest must
      // follow before anything else is written.
      if (wouldBlock(errno) && waitAsBlocking(fd, support::Await::writing)) continue;
      return support::errnoError(errno);
    }
    auto written = static_cast<size_t>(n);
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return {};
}

// Takes a response line piece by piece and writes it in batches: a short
// line in one write(2), which costs less than a writev of its pieces; a
// long one as a run of writes from one buffer that stays warm in the cache.
// A piece of half a batch or more goes out from where it lies.
class LineWriter final : public json::Output {
 public:
  LineWriter(int fd, std::unique_ptr<char[]>& buffer) : fd_(fd) {
    // Allocated without filling it: only the pages that long lines reach
    // ever become resident.
    if (!buffer) buffer.reset(new char[kBatch]);
    begin_ = buffer.get();
    next_ = begin_;
    limit_ = begin_ + kBatch;
  }

  HOT_PATH Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr size_t kBatch = 256 * 1024;

  void overflow(std::string_view piece) override {
    if (piece.size() >= kBatch / 2) {
      if (status_) {
        iovec parts[2] = {{begin_, static_cast<size_t>(next_ - begin_)},
                          {const_cast<char*>(piece.data()), piece.size()}};
        status_ = next_ == begin_ ? writeAll(fd_, parts + 1, 1) : writeAll(fd_, parts, 2);
      }
      next_ = begin_;
      return;
    }
    flush();
    std::memcpy(begin_, piece.data(), piece.size());
    next_ = begin_ + piece.size();
  }

  // Nothing more may follow a failed write: later pieces are dropped.
  HOT_PATH void flush() {
    if (status_ && next_ != begin_) {
      iovec whole{begin_, static_cast<size_t>(next_ - begin_)};
      status_ = writeAll(fd_, &whole, 1);
    }
    next_ = begin_;
  }

  int fd_;
  char* begin_;
  Status status_;
};

}  // namespace

HOT_PATH Status writeResponse(int fd, response&& resp, std::unique_ptr<char[]>& buffer) {
  LineWriter line(fd, buffer);
  encodeResponse(std::move(resp), line);
  return line.finish();
}

namespace {

// Answers a value that cannot be read as a request. The host learns why,
// then must start a new process: nothing after an unreadable value is
// trusted to be framed correctly.
[[gnu::noinline]] Status refuse(int out, const support::Error& why,
                                std::unique_ptr<char[]>& buffer) {
  (void)writeResponse(out, errorResponse("", kParseError, "failed to decode request", &why),
                      buffer);
  return why.wrap("decode request");
}

}  // namespace

HOT_PATH Status serve(const support::ContextPtr& ctx, int in, int out, service& svc) {
  json::StreamReader reader(
      [in](char* buffer, size_t capacity) { return readWaiting(in, buffer, capacity); });
  // Kept from one response to the next: each line is written whole before
  // the next request is read.
  std::unique_ptr<char[]> buffer;
  request req;  // reused, so that its strings keep their room
  for (;;) {
    auto value = reader.next();
    if (value && !value->has_value()) [[unlikely]]
      return {};  // clean end between values
    // A request is usually an object of a few members, which the reader
    // listed as it scanned them.
    auto members = value ? reader.members() : std::nullopt;
    Status decoded = !value    ? Status(value.error())
                     : members ? decodeRequest(*members, req)
                               : decodeRequest(**value, req);
    if (!decoded) [[unlikely]]
      return refuse(out, decoded.error(), buffer);
    response resp = req.Method.empty()
                        ? errorResponse(req.ID, kInvalidRequest, "method is required", nullptr)
                        : svc.handle(ctx, req);
    if (Status s = writeResponse(out, std::move(resp), buffer); !s) [[unlikely]]
      return s.error().wrap("encode response");
  }
}

}  // namespace kovad
