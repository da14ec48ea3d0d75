// Watches every attempt libcurl makes to send one hop of a request.
//
// libcurl calls CURLOPT_PREREQFUNCTION each time a request is about to go
// out on a connection: once on the connection it picked, then again on each
// connection it resends the request on. There the guard applies the rules
// of resend.h and may end the transfer before anything is sent:
//   - a pooled HTTP/1.1 connection with bytes waiting (an answer nobody
//     asked for, or its peer's close) is refused: the hop is then sent again
//     on a fresh connection, which is safe for every method since nothing
//     went out;
//   - a pooled connection that socketRegistry::take refuses (given up, its
//     proof of life awaited or missing after an idle spell, an error on its
//     socket) is refused the same way;
//   - a resend that mayResend forbids is refused: the request went out once,
//     and the hop fails;
//   - the resend after a 417 to the caller's expectation, on the HTTP/1.1
//     connection that carried the 417, is refused: the hop then goes out on
//     a fresh connection, as the server may still read that one's next
//     bytes as the body it refused.
//
// Whether an earlier attempt was refused is read from how libcurl decides
// to send a request again, not from what it says about it. Upstream libcurl
// (7.88, 8.14 and 8.21 alike, in Curl_retry_request) resends after a failed
// attempt that received no response byte in two cases only:
//   - the attempt went out on a reused connection: the connection may have
//     died under it, or the server may have refused its stream; libcurl
//     does not tell the two apart, and neither its error text nor its
//     ordering of messages is the same from one generation to the next;
//   - the server refused the attempt's HTTP/2 stream (RST_STREAM
//     REFUSED_STREAM, or a GOAWAY whose last stream id is below it, which
//     nghttp2 hands over as the same refusal); the stream was never
//     processed, by the protocol's promise.
// Besides these, libcurl resends over HTTP/1.1 when an HTTP/2 server resets
// the stream with HTTP_1_1_REQUIRED, which promises nothing about whether
// the request was processed; and it resends a request that carried the
// caller's own "Expect: 100-continue" once the server answered it "417
// Expectation Failed" before the whole body went out (7.88 and 8.21 alike),
// which the server refused unprocessed.
//
// With upstream libcurl, then, the transport sends every request that is
// not safe to repeat on a connection of its own (CURLOPT_FRESH_CONNECT),
// where the first case cannot arise. A resend after an attempt that got a
// final answer is allowed once, for the 417 of the caller's expectation
// (libcurl then drops its own wait for a 100); any further one ends the
// transfer, and the answer stands. A resend after an attempt with no
// answer counts as a refusal only when the earlier attempt went out on a
// fresh HTTP/2 connection and the resend goes out on HTTP/2 again.
// Anything else counts as a lost connection: where the evidence is
// missing, a write fails rather than goes out twice.
//
// libcurl resends a refused request at once, up to five times in a row.
// The guard lets the first such resend of a hop go out and ends the
// transfer at any later one (verdict refused): the transport sends the
// request again after a pause that grows, so that a server shedding load
// is given time.
//
// Upstream libcurl keeps its mark of a refused stream on the easy handle,
// and only the second case clears it: after a refusal on a reused
// connection it stays, into later transfers of the handle, where a fresh
// connection that dies unanswered then takes the second case too. So a
// request not safe to repeat also goes out on an easy handle that carried
// no transfer before.
//
// The libcurl that ships (libcurlRetriesOnlyRefused, libcurl_patches.h) is changed so that the
// first case resends only a request safe to repeat, or one whose own stream
// the server refused, and the mark is the attempt's own: set where nghttp2
// closes the transfer's stream with REFUSED_STREAM before any response,
// cleared when a transfer starts and taken by every decision to resend.
// nghttp2 closes a client's stream with that code only when the server
// refused it (RST_STREAM) or left it above the last stream id of a GOAWAY,
// both the protocol's promise that it was not processed, or when it could
// not open the stream at all, when nothing was sent. There, a second
// attempt of a write on HTTP/2 after one on HTTP/2 can follow nothing but
// that promise, pooled connection or fresh, and writes share the session's
// pooled connection like reads. A second attempt in any other shape (after
// HTTP_1_1_REQUIRED, onto HTTP/1.1) still ends the call. A read resent from
// a pooled connection is still no proof of a refusal there: the change
// resends it after the connection's death too.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>
#include <vector>

#include "response_reader.h"
#include "socket_registry.h"

namespace kovad {

// One guard per transfer (one hop); used by the thread that drives it.
class attemptGuard {
 public:
  enum class verdict {
    allowed,          // every attempt went out as libcurl chose
    unfitConnection,  // ended before sending: the pooled connection was unfit
    // Ended before a second send of a request not safe to repeat, or of
    // one that has its final answer.
    resendRefused,
    // Ended before libcurl resent, at once, a request the server refused
    // once more (setRefusalsBefore).
    refused,
    // Ended before sending over HTTP/2 a header block that nghttp2 would
    // not send (markTooLargeForHTTP2).
    headersTooLarge,
    // Ended before libcurl resent, on the HTTP/1.1 connection that carried
    // it, a request whose expectation the server refused with a 417: the
    // server may keep that connection and read the body it did not take
    // (HTTP lets it choose), and libcurl, having sent none, would send the
    // next request where the body belongs. The request goes out again on a
    // fresh connection (markExpectationFailed).
    expectationFailedOnThisConnection,
    failed,  // ended before sending: the guard itself failed (no memory)
  };

  // `expectsContinue`: the caller's headers carry "Expect: 100-continue"
  // (as libcurl reads it: anywhere in the value, any case). `reader` reads
  // the transfer's answers; an attempt that goes out again starts it anew.
  attemptGuard(std::string_view method, bool expectsContinue, socketRegistry& sockets,
               responseReader& reader)
      : method_(method), expectsContinue_(expectsContinue), sockets_(sockets), reader_(reader) {}
  attemptGuard(const attemptGuard&) = delete;
  attemptGuard& operator=(const attemptGuard&) = delete;

  // Sets CURLOPT_PREREQFUNCTION on `easy` for the next transfer; the guard
  // must outlive it.
  void attach(CURL* easy);

  // The request's header block is beyond what nghttp2 sends: an attempt
  // over HTTP/2 ends before it goes out, where nghttp2 would take the
  // request, fail to send it and report it as refused.
  void markTooLargeForHTTP2() { tooLargeForHTTP2_ = true; }
  // The server refused the caller's expectation in an earlier transfer of
  // the hop: a 417 now is the answer, and the request is not resent.
  void markExpectationFailed() { resentAfterExpectationFailed_ = true; }
  // How many attempts of the hop the server refused in earlier transfers.
  void setRefusalsBefore(int n) { refusalsBefore_ = n; }
  // How many attempts the server refused in this transfer.
  int refusals() const { return refusals_; }

  verdict outcome() const { return outcome_; }
  // Whether libcurl came as far as sending the request at least once.
  bool attempted() const { return attempts_ > 0; }
  // Whether the server may have acted on an attempt of this transfer,
  // judged once the transfer failed: an earlier attempt whose connection
  // ended unanswered was resent, or the latest one went out and some of it
  // was written. Not so when every attempt that went out was refused.
  bool mayHaveBeenPerformed() const;
  // The latest attempt went out on a pooled HTTP/1.1 connection and not a
  // byte of it was written: the connection failed under the first send.
  bool wroteNothingOnPooledHTTP1() const;
  // The socket the latest attempt went out on, marked in use until the
  // caller releases it (socketRegistry::release); unknown if none.
  socketId socket() const { return socket_; }

 private:
  static int onPrereq(void* guard, char* remoteIP, char* localIP, int remotePort, int localPort);
  int check(const char* remoteIP, const char* localIP, int remotePort, int localPort);
  // libcurl wrote bytes of the request since the latest attempt went out.
  bool latestWroteSomething() const;

  const std::string method_;
  const bool expectsContinue_;
  bool tooLargeForHTTP2_ = false;
  int refusalsBefore_ = 0;
  int refusals_ = 0;
  socketRegistry& sockets_;
  responseReader& reader_;
  CURL* easy_ = nullptr;
  int attempts_ = 0;
  long connectsSeen_ = 0;
  // How the latest attempt went out.
  bool lastFresh_ = false;
  bool lastOnHTTP2_ = false;
  bool resentAfterExpectationFailed_ = false;
  // The latest attempt went out, and how its end was is not known yet.
  bool latestOut_ = false;
  bool latestReused_ = false;
  // What libcurl had written of the transfer's requests when the latest
  // attempt went out (CURLINFO_REQUEST_SIZE).
  long writtenBeforeLatest_ = 0;
  // An earlier attempt ended with its connection, unanswered, and was sent
  // again (a request safe to repeat).
  bool earlierUnanswered_ = false;
  socketId socket_;
  verdict outcome_ = verdict::allowed;
};

}  // namespace kovad
