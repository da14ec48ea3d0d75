// When a request may go out again, and when a pooled connection may carry
// the next one.
//
// libcurl resends a request by itself when the reused connection it went
// out on ends before any response byte, whatever the method. For a write
// that is wrong: the server may have performed it and then closed, and a
// second delivery performs it twice. These rules decide what the transport
// lets libcurl do (see attempt_guard.h).
//
// Pure functions: no I/O, no state; safe to call from any thread.
#pragma once

#include <chrono>
#include <string_view>

namespace kovad {

// GET, HEAD, OPTIONS and TRACE: methods whose repetition the server must
// treat as harmless. Every other method, unknown ones included, is not.
// A caller's Idempotency-Key header does not change this: the API does not
// promise to honour one, so its presence proves nothing about the server.
bool isSafeToRepeat(std::string_view method);

// How an earlier attempt of the same request ended: with no response byte,
// or with the server's refusal.
enum class attemptEnd {
  // The connection closed or broke after the request may have reached the
  // server.
  connectionLost,
  // The server said it did nothing with the request: an HTTP/2 stream it
  // refused, or one above the last stream id of its GOAWAY.
  streamRefused,
  // The server answered "417 Expectation Failed" to the request's own
  // "Expect: 100-continue": it refused the request before taking its body.
  expectationFailed,
};

// Whether the request may go out once more after an attempt ended so.
bool mayResend(std::string_view method, attemptEnd how);

// What a failed call can tell its caller about the server's side of it.
enum class requestOutcome {
  // Nothing of the request reached the server's application: it was never
  // sent, nothing of it was written, or the server said it did nothing
  // with it. Sending it again is safe.
  notPerformed,
  // It was written and no complete final answer came: the server may have
  // acted on it. The caller looks before it sends it again.
  mayHaveBeenPerformed,
};

// The words that end the error of a call that failed so:
// "(the request was not performed)" or "(the request may have been
// performed)".
std::string_view outcomePhrase(requestOutcome outcome);

// A request the server refused goes out again, at most this many times in
// all, while its deadline allows.
inline constexpr int kMaxRefusedAttempts = 5;

// The pause before the next attempt of a request whose `refusals` attempts
// so far (one or more) the server all refused: none after the first, then
// about 1 s, 2 s and 4 s, each stretched or shrunk by up to a fifth as
// `jitter` (in [0, 1)) says, so that the clients a busy server turned away
// together do not come back together.
std::chrono::milliseconds pauseAfterRefusal(int refusals, double jitter);

// What is known of a connection at the moment a request is about to go out
// on it.
struct connectionState {
  bool reused = false;       // it carried an earlier request
  bool multiplexed = false;  // HTTP/2: responses are framed per stream
  // Bytes are waiting to be read, or the peer has closed it or reset it.
  bool readable = false;
};

// Whether the connection may carry the request. An HTTP/1.1 connection
// that has bytes waiting before anything was sent on it holds an answer
// nobody asked for (a second response, a "408 Request Timeout" before an
// idle close) or its peer's close: a request sent there would be answered
// by those bytes, or lost.
bool fitForRequest(const connectionState& conn);

}  // namespace kovad
