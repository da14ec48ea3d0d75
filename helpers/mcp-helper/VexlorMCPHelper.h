// The bridge between an MCP client on standard input and output and the
// host application's per-user Unix-domain socket.
//
// One message per input line travels, trimmed, over a fresh connection to
// the host; the host's one-line reply comes back unchanged on standard
// output, or the bridge writes a JSON-RPC error reply of its own (code
// -32000) when the host cannot be reached or does not answer. Everything
// runs on the calling thread and blocks it; messages are handled strictly one
// after another.
//
// Failures are thrown as HelperError values. Only main is meant for the
// program; the rest is reachable from tests through VexlorMCPHelperTesting.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

class VexlorMCPHelper {
 public:
  // Reads standard input to its end, handling each line in turn, and ends
  // the process: status 0 at end of input, 1 after "MCP helper stopped: ".
  [[noreturn]] static void main();

  enum class HelperError {
    bridgeUnavailable,
    responseTimeout,
    emptyResponse,
    invalidSocketPath,
    socketCreateFailed,
    writeFailed,
  };

  // What one input line asks of the exchange.
  struct RequestMetadata {
    bool expectsResponse = true;
    // The message's "id" as compact JSON text; "null" when it has none or is
    // not a JSON object.
    std::string id = "null";
    double startupTimeout = 10;   // seconds of trying to reach the host
    double responseTimeout = 30;  // longest silence, in seconds, while the reply arrives
  };

 private:
  friend struct VexlorMCPHelperTesting;

  // Where one exchange connects and how long it pauses between attempts.
  // The program always uses the host's socket and 250 ms.
  struct ExchangeOptions {
    std::string socketPath;
    std::chrono::microseconds retryPause;
  };

  // Trims `line` of Unicode white space; sends what is left, if anything,
  // and writes the reply or the failure. Throws writeFailed only when an
  // error reply cannot be written to standard output.
  static void handleLine(std::string_view line);

  // Reads "id" and "method" of a JSON object; anything else gets the
  // defaults of RequestMetadata. Never fails; the last of repeated members
  // counts.
  static RequestMetadata parseRequestMetadata(std::string_view line);

  // One compact JSON-RPC error reply without line feed. `id` must be compact
  // JSON; when it is not, or the reply would not be valid UTF-8, the reply
  // names no id and an unknown error instead.
  static std::string errorResponse(std::string_view id, std::string_view message);

  // Delivers `line` plus a line feed on a fresh connection to the host's
  // socket, retrying while the host cannot be reached until the startup
  // window has passed, and returns the reply line without its line feed
  // when one is expected (nullopt otherwise). No connect waits past the
  // window: a host that listens but never accepts counts as unreachable.
  // The response timeout, rounded up to whole seconds, bounds both the
  // silence while the reply arrives and the sending of the line: a host
  // that accepts but does not read it all in that time fails the exchange
  // with writeFailed, without retry. Blocks for the whole
  // exchange. Throws HelperError only.
  static std::optional<std::string> sendRequest(std::string_view line,
                                                const RequestMetadata& metadata);
  static std::optional<std::string> sendRequest(std::string_view line,
                                                const RequestMetadata& metadata,
                                                const ExchangeOptions& options);

  // Throws invalidSocketPath when `path` does not fit the address's path
  // field with its terminating NUL.
  static sockaddr_un makeSocketAddress(std::string_view path);

  // What writeLine does when `descriptor` takes no more for now.
  enum class WhenFull {
    // Waits for room as long as it takes, as a blocking write would: standard
    // output and standard error, which the MCP client may hand over
    // non-blocking.
    wait,
    // Throws writeFailed once the socket's send timeout (SO_SNDTIMEO) has
    // passed since the call began and the line is not all out: the host's
    // socket.
    fail,
  };

  // Writes `text` and one line feed straight to `descriptor`, so the line is
  // out when the call returns. Throws writeFailed on the first failed write,
  // and with WhenFull::fail once the send timeout has passed;
  // SIGPIPE must be ignored or suppressed by the caller's process.
  static void writeLine(std::string_view text, int descriptor, WhenFull whenFull = WhenFull::wait);

  // Reads from a connected socket up to and including the first line feed
  // and never past it. Returns the text before the line feed (a carriage
  // return stays), the bytes so far when the stream ends without one, and
  // nullopt when it ends before any byte or the line is not valid UTF-8.
  // The socket's receive timeout bounds the silence between bytes: throws
  // responseTimeout when it expires, bridgeUnavailable on any other error.
  static std::optional<std::string> readLine(int descriptor);
};

// The user-facing text of each failure, shown to the MCP client or on
// standard error.
const char* describe(VexlorMCPHelper::HelperError error);
