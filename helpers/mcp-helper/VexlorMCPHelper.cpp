#include "VexlorMCPHelper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "VexlorMCPCommon.h"
#include "chunked_text.h"
#include "json_value.h"
#include "json_writer.h"
#include "posix.h"
#include "text.h"

namespace json = support::json;

namespace {

using HelperError = VexlorMCPHelper::HelperError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFallbackErrorResponse =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Unknown Vexlor MCP error."}})";
constexpr std::chrono::microseconds kRetryPause{250000};
// The least time a connect in progress gets, even when the window has
// already closed: the first attempt is always made and must be able to
// finish. A local connect that is not stuck completes in microseconds, so
// this leaves room on a busy machine and stretches the window by no more
// than a retry pause would.
constexpr std::chrono::milliseconds kMinimumConnectWait{100};

// Connects `fd` to `address` without waiting past `deadline`, then puts the
// socket back in blocking mode for the write and the reply read, whose
// silence limit is the receive timeout. A blocking connect could wait
// forever on a host that listens but never accepts: on Linux a full backlog
// makes it wait for room. In non-blocking mode Linux refuses such a connect
// at once with EAGAIN (macOS refuses it in any mode), which the retry loop
// handles; a platform that reports the connect in progress instead gets
// until the deadline, but at least kMinimumConnectWait.
bool connectBy(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // An interrupted connect goes on by itself, as one in progress does.
  if (!connected && (errno == EINPROGRESS || errno == EINTR)) {
    Clock::time_point bound = std::max(deadline, Clock::now() + kMinimumConnectWait);
    if (support::waitUntilReady(fd, support::Await::writing, bound) == support::Readiness::ready) {
      int error = 0;
      socklen_t size = sizeof error;
      connected = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  return connected && fcntl(fd, F_SETFL, flags) == 0;
}

// The effective user ID of the process at the other end of a connected
// Unix-domain socket, as the kernel recorded it when that end connected or
// started listening.
std::optional<uid_t> peerUserID(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
#else
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
#endif
}

// Where the platform has a per-socket switch, a write to a host that went
// away fails instead of raising SIGPIPE even if the process-wide setting is
// not in place.
void suppressBrokenPipeSignal([[maybe_unused]] int fd) {
#if defined(__APPLE__)
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

std::string_view trimJSONSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

const char* describe(HelperError error) {
  switch (error) {
    case HelperError::bridgeUnavailable:
      return "Cannot connect to Vexlor. Is it running?";
    case HelperError::responseTimeout:
      return "Timed out waiting for a response from Vexlor.";
    case HelperError::emptyResponse:
      return "Vexlor returned an empty MCP response.";
    case HelperError::invalidSocketPath:
      return "Vexlor MCP socket path is invalid.";
    case HelperError::socketCreateFailed:
      return "Failed to open the Vexlor MCP socket.";
    case HelperError::writeFailed:
      return "Failed to send the MCP request to Vexlor.";
  }
  return "Unknown Vexlor MCP error.";
}

void VexlorMCPHelper::main() {
  // A reader that went away must show up as a failed write, not end the
  // process before it can say why it stopped.
  signal(SIGPIPE, SIG_IGN);

  auto stop = [](std::string_view description) {
    try {
      writeLine(std::string("MCP helper stopped: ").append(description), STDERR_FILENO);
    } catch (HelperError) {
    }
    std::exit(1);
  };

  try {
    std::string pending;
    std::string chunk(64 * 1024, '\0');
    size_t searchFrom = 0;
    for (;;) {
      ssize_t count = read(STDIN_FILENO, chunk.data(), chunk.size());
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The client handed over a non-blocking descriptor; wait the way a
          // blocking read would.
          if (support::waitUntilReady(STDIN_FILENO, support::Await::reading) ==
              support::Readiness::failed) {
            stop(support::errnoError(errno).text());
          }
          continue;
        }
        stop(support::errnoError(errno).text());
      }
      if (count == 0) break;
      pending.append(chunk.data(), static_cast<size_t>(count));

      size_t lineStart = 0;
      for (size_t lineFeed; (lineFeed = pending.find('\n', searchFrom)) != std::string::npos;) {
        handleLine(support::toValidUTF8(
            std::string_view(pending).substr(lineStart, lineFeed - lineStart)));
        lineStart = lineFeed + 1;
        searchFrom = lineStart;
      }
      pending.erase(0, lineStart);
      searchFrom = pending.size();
    }
    // Text after the last line feed is a message too: a client that closes
    // its end right after writing one must still get the reply.
    if (!pending.empty()) handleLine(support::toValidUTF8(pending));
  } catch (HelperError error) {
    stop(describe(error));
  } catch (const std::exception& error) {
    stop(error.what());
  }
  std::exit(0);
}

void VexlorMCPHelper::handleLine(std::string_view line) {
  std::string_view message = support::trimSpace(line);
  if (message.empty()) return;
  RequestMetadata metadata = parseRequestMetadata(message);
  try {
    std::optional<std::string> reply = sendRequest(message, metadata);
    if (reply) writeLine(*reply, STDOUT_FILENO);
  } catch (HelperError error) {
    if (metadata.expectsResponse) {
      // A failure here is the caller's to report: standard output is gone.
      writeLine(errorResponse(metadata.id, describe(error)), STDOUT_FILENO);
    } else {
      try {
        writeLine(std::string("Notification failed: ") + describe(error), STDERR_FILENO);
      } catch (HelperError) {
      }
    }
  }
}

VexlorMCPHelper::RequestMetadata VexlorMCPHelper::parseRequestMetadata(std::string_view line) {
  RequestMetadata metadata;
  std::string_view value = trimJSONSpace(line);
  if (!json::validate(value).ok() || json::kindOf(value) != json::Kind::kObject) return metadata;

  bool hasID = false;
  std::string id = "null";
  std::string method;
  json::forEachMember(value, [&](const std::string& name, std::string_view member) {
    if (name == "id") {
      hasID = true;
      id = json::compact(member);
    } else if (name == "method") {
      method = json::kindOf(member) == json::Kind::kString ? json::decodeString(member) : "";
    }
  });
  metadata.expectsResponse = hasID;
  metadata.id = std::move(id);
  if (method == "initialize") {
    metadata.startupTimeout = 30;
    metadata.responseTimeout = 30;
  } else {
    metadata.startupTimeout = 10;
    metadata.responseTimeout = 300;
  }
  return metadata;
}

std::string VexlorMCPHelper::errorResponse(std::string_view id, std::string_view message) {
  if (!json::validate(id).ok()) return std::string(kFallbackErrorResponse);
  json::Writer writer;
  writer.beginObject()
      .key("jsonrpc")
      .string("2.0")
      .key("id")
      .raw(json::compact(id))
      .key("error")
      .beginObject()
      .key("code")
      .int64(-32000)
      .key("message")
      .string(message)
      .endObject()
      .endObject();
  std::string reply = writer.take();
  if (!support::isValidUTF8(reply)) return std::string(kFallbackErrorResponse);
  return reply;
}

std::optional<std::string> VexlorMCPHelper::sendRequest(std::string_view line,
                                                        const RequestMetadata& metadata) {
  return sendRequest(line, metadata, {VexlorMCPTransportPaths::socket(), kRetryPause});
}

std::optional<std::string> VexlorMCPHelper::sendRequest(std::string_view line,
                                                        const RequestMetadata& metadata,
                                                        const ExchangeOptions& options) {
  // A monotonic clock, so that setting the wall clock neither stretches nor
  // cuts the window.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(metadata.startupTimeout));
  // One limit for both directions: a host that takes no byte of the line
  // for that long is as stuck as one that sends no byte of the reply.
  const timeval ioTimeout{static_cast<time_t>(std::ceil(metadata.responseTimeout)), 0};

  auto attempt = [&]() -> std::optional<std::string> {
    // Closed on every way out of the attempt, so a failure is judged (and a
    // retry made) only after the connection is gone.
    const support::UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!connection) throw HelperError::socketCreateFailed;
    const int fd = connection.get();
    // Without the timeouts the write and the reply wait are unbounded, which
    // is still better than no exchange at all.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ioTimeout, sizeof ioTimeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &ioTimeout, sizeof ioTimeout);
    suppressBrokenPipeSignal(fd);
    sockaddr_un address = makeSocketAddress(options.socketPath);
    // Every connect failure counts as the host not accepting yet: a missing
    // socket file, a refused or reset connection, a full backlog, a connect
    // the window ran out on and anything stranger alike.
    if (!connectBy(fd, address, deadline)) throw HelperError::bridgeUnavailable;
    // Another user's process at this path must not see the message.
    std::optional<uid_t> peer = peerUserID(fd);
    if (!peer || *peer != getuid()) throw HelperError::bridgeUnavailable;
    // The host may have read part of the line: sending it again could hand
    // it a fragment and then the whole, so a send that times out is final.
    writeLine(line, fd, WhenFull::fail);
    if (!metadata.expectsResponse) return std::nullopt;
    std::optional<std::string> reply = readLine(fd);
    if (!reply) throw HelperError::emptyResponse;
    return reply;
  };

  for (;;) {
    HelperError failure;
    try {
      return attempt();
    } catch (HelperError error) {
      failure = error;
    }
    // The host being away or the connection breaking is worth another try
    // until the window closes; every other failure would only repeat.
    if (failure != HelperError::bridgeUnavailable) throw failure;
    if (Clock::now() >= deadline) throw HelperError::bridgeUnavailable;
    std::this_thread::sleep_for(options.retryPause);
  }
}

sockaddr_un VexlorMCPHelper::makeSocketAddress(std::string_view path) {
  std::optional<sockaddr_un> address = support::unixSocketAddress(path);
  if (!address) throw HelperError::invalidSocketPath;
  return *address;
}

void VexlorMCPHelper::writeLine(std::string_view text, int descriptor, WhenFull whenFull) {
  // Two pieces instead of a copy with the line feed appended: replies run to
  // several MiB.
  char lineFeed = '\n';
  iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()}, {&lineFeed, 1}};
  iovec* next = pieces;
  int remaining = 2;
  // With WhenFull::fail the socket's send timeout bounds the whole line.
  // The kernel's own bound is looser: Linux starts the timeout anew for
  // each piece of a large send that waits for room, so a blocking send
  // may run past it. The sends do not block here; the waits do, up to the
  // deadline.
  std::optional<Clock::time_point> deadline;
  if (whenFull == WhenFull::fail) {
    timeval timeout{};
    socklen_t size = sizeof timeout;
    if (getsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) == 0 &&
        (timeout.tv_sec > 0 || timeout.tv_usec > 0)) {
      deadline = Clock::now() + std::chrono::seconds(timeout.tv_sec) +
                 std::chrono::microseconds(timeout.tv_usec);
    }
  }
  while (remaining > 0) {
    if (next->iov_len == 0) {
      ++next;
      --remaining;
      continue;
    }
    ssize_t written;
    if (whenFull == WhenFull::fail) {
      msghdr message{};
      message.msg_iov = next;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(remaining);
      written = sendmsg(descriptor, &message, MSG_DONTWAIT);
    } else {
      written = writev(descriptor, next, remaining);
    }
    // An interrupted write wrote nothing: a stop and continue of the
    // process can end a blocking one without any handler installed.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The MCP client may hand over a non-blocking standard output; wait
      // for room the way a blocking write would. The host's socket is
      // waited on until the deadline at most.
      support::Readiness ready =
          support::waitUntilReady(descriptor, support::Await::writing, deadline);
      if (ready != support::Readiness::ready) throw HelperError::writeFailed;
      continue;
    }
    if (written <= 0) throw HelperError::writeFailed;
    for (size_t left = static_cast<size_t>(written); left > 0;) {
      size_t step = std::min(left, next->iov_len);
      next->iov_base = static_cast<char*>(next->iov_base) + step;
      next->iov_len -= step;
      left -= step;
      if (next->iov_len == 0) {
        ++next;
        --remaining;
      }
    }
  }
}

std::optional<std::string> VexlorMCPHelper::readLine(int descriptor) {
  // The receive timeout bounds the silence between bytes. The waits happen
  // in poll, not in a blocking recv: Linux ends a socket call that waits
  // under a timeout with EINTR when the process is stopped and continued
  // (job control of the client's terminal, a debugger attaching), handler
  // or not. That is no failure of the connection, and taken for one it
  // would send the host the same line again. poll's wait resumes after the
  // interruption, against the same deadline, so the time already waited
  // still counts, and a stop longer than the limit ends in responseTimeout.
  std::optional<Clock::duration> silenceLimit;
  timeval timeout{};
  socklen_t timeoutSize = sizeof timeout;
  if (getsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, &timeoutSize) == 0 &&
      (timeout.tv_sec > 0 || timeout.tv_usec > 0)) {
    silenceLimit =
        std::chrono::seconds(timeout.tv_sec) + std::chrono::microseconds(timeout.tv_usec);
  }
  // recv as on a blocking socket with that timeout; a stream that ends
  // returns 0.
  auto receive = [&](char* into, size_t size, int flags) -> size_t {
    std::optional<Clock::time_point> deadline;
    if (silenceLimit) deadline = Clock::now() + *silenceLimit;
    for (;;) {
      ssize_t count = recv(descriptor, into, size, flags | MSG_DONTWAIT);
      if (count >= 0) return static_cast<size_t>(count);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) throw HelperError::bridgeUnavailable;
      switch (support::waitUntilReady(descriptor, support::Await::reading, deadline)) {
        case support::Readiness::ready:
          continue;
        case support::Readiness::timedOut:
          throw HelperError::responseTimeout;
        case support::Readiness::failed:
          throw HelperError::bridgeUnavailable;
      }
    }
  };

  // Peeking first lets one call wait for the next byte and then see
  // everything that has arrived; the second call takes exactly the bytes
  // up to the first line feed, so whatever follows it stays in the socket.
  // The bytes land in chunks that are neither cleared nor moved as more
  // arrive, and are copied once, into the line, at the end: growing one
  // buffer would clear and copy it again and again.
  support::ChunkedText reply;
  bool lineFeedSeen = false;
  bool ended = false;
  while (!lineFeedSeen && !ended) {
    reply.appendInPlace([&](char* window, size_t room) -> ssize_t {
      size_t peeked = receive(window, room, MSG_PEEK);
      if (peeked == 0) {
        ended = true;
        return 0;
      }
      const char* lineFeed = static_cast<const char*>(std::memchr(window, '\n', peeked));
      size_t wanted = lineFeed != nullptr ? static_cast<size_t>(lineFeed - window) + 1 : peeked;
      size_t taken = 0;
      while (taken < wanted) {
        size_t count = receive(window + taken, wanted - taken, 0);
        if (count == 0) break;
        taken += count;
      }
      if (taken < wanted) {
        ended = true;
      } else if (lineFeed != nullptr) {
        lineFeedSeen = true;
        --taken;  // the line feed ends the line and is not part of it
      }
      return static_cast<ssize_t>(taken);
    });
  }
  const size_t used = reply.size();
  std::string line;
  line.reserve(used);
  while (reply.chunkCount() > 0) {
    line += reply.chunk(0);
    reply.releaseFirst();  // so that the reply is held about once, not twice
  }
  // A stream that ends before its first byte has no reply; a bare line feed
  // is an empty one.
  if (!lineFeedSeen && used == 0) return std::nullopt;
  if (!support::isValidUTF8(line)) return std::nullopt;
  return line;
}
