#include "loop.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

#include "json_stream.h"
#include "posix.h"

namespace kovad {

using support::Error;
using support::Result;
using support::Status;
using namespace wire;
namespace json = support::json;

namespace {

// The host may hand over descriptors with O_NONBLOCK set (the flag belongs
// to the open file description, which it can share with others), so "try
// again" from a read or write means waiting here the way a blocking call
// would. False with errno set when the wait itself fails.
bool waitUntilReady(int fd, short events) {
  pollfd ready{fd, events, 0};
  for (;;) {
    if (::poll(&ready, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// read(2) as on a blocking descriptor; the reader itself retries EINTR.
ssize_t readWaiting(int fd, char* buffer, size_t capacity) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, capacity);
    if (n >= 0 || !wouldBlock(errno)) return n;
    if (!waitUntilReady(fd, POLLIN)) return -1;
  }
}

}  // namespace

namespace {

// A result up to this size is copied behind the head so that the whole line
// goes out in one write(2), which costs less than a writev of three pieces;
// a larger one is written from where it lies.
constexpr size_t kCopiedResult = 64 * 1024;

// Writes the pieces in order, continuing after partial writes.
Status writeAll(int fd, iovec* next, int count) {
  while (count > 0) {
    ssize_t n = count == 1 ? ::write(fd, next->iov_base, next->iov_len) : ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Giving up here could leave part of a line behind; the rest must
      // follow before anything else is written.
      if (wouldBlock(errno) && waitUntilReady(fd, POLLOUT)) continue;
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

}  // namespace

Status writeResponse(int fd, const response& resp, std::string& scratch) {
  scratch.clear();
  encodedResponse line = encodeResponse(resp, scratch);
  if (line.result.size() <= kCopiedResult) {
    scratch += line.result;
    scratch += line.tail;
    iovec whole{scratch.data(), scratch.size()};
    return writeAll(fd, &whole, 1);
  }
  iovec parts[3] = {
      {scratch.data(), scratch.size()},
      {const_cast<char*>(line.result.data()), line.result.size()},
      {const_cast<char*>(line.tail.data()), line.tail.size()},
  };
  return writeAll(fd, parts, 3);
}

Status serve(const support::ContextPtr& ctx, int in, int out, service& svc) {
  json::StreamReader reader(
      [in](char* buffer, size_t capacity) { return readWaiting(in, buffer, capacity); });
  // Kept from one response to the next for its capacity only: each line is
  // written whole before the next request is read.
  std::string line;
  for (;;) {
    auto value = reader.next();
    if (value && !value->has_value()) return {};  // clean end between values
    Result<request> req = value ? decodeRequest(**value) : Result<request>(value.error());
    if (!req) {
      // The host learns why, then must start a new process: nothing after
      // an unreadable value is trusted to be framed correctly.
      (void)writeResponse(
          out, errorResponse("", kParseError, "failed to decode request", &req.error()), line);
      return req.error().wrap("decode request");
    }
    response resp = req->Method.empty()
                        ? errorResponse(req->ID, kInvalidRequest, "method is required", nullptr)
                        : svc.handle(ctx, *req);
    if (Status s = writeResponse(out, resp, line); !s) return s.error().wrap("encode response");
  }
}

}  // namespace kovad
