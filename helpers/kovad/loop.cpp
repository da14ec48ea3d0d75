#include "loop.h"

#include <sys/uio.h>
#include <cerrno>
#include <cstring>
#include <utility>

#include "json_reader.h"

namespace kovad {

using support::Error;
using support::Result;
using support::Status;
namespace json = support::json;

Status writeResponse(int fd, const response& resp) {
  encodedResponse line = encodeResponse(resp);
  iovec parts[3] = {
      {line.head.data(), line.head.size()},
      {line.result != nullptr ? const_cast<char*>(line.result->data()) : nullptr,
       line.result != nullptr ? line.result->size() : 0},
      {line.tail.data(), line.tail.size()},
  };
  iovec* next = parts;
  int count = 3;
  while (count > 0) {
    ssize_t n = ::writev(fd, next, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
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

Status serve(const support::ContextPtr& ctx, int in, int out, service& svc) {
  json::StreamReader reader = json::StreamReader::fromFd(in);
  for (;;) {
    auto value = reader.next();
    if (value && !value->has_value()) return {};  // clean end between values
    Result<request> req = value ? decodeRequest(**value) : Result<request>(value.error());
    if (!req) {
      // The host learns why, then must start a new process: nothing after
      // an unreadable value is trusted to be framed correctly.
      (void)writeResponse(out,
                          errorResponse("", kParseError, "failed to decode request", &req.error()));
      return req.error().wrap("decode request");
    }
    response resp = req->Method.empty()
                        ? errorResponse(req->ID, kInvalidRequest, "method is required", nullptr)
                        : svc.handle(ctx, *req);
    if (Status s = writeResponse(out, resp); !s) return s.error().wrap("encode response");
  }
}

}  // namespace kovad
