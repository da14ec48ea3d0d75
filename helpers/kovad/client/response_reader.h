// Collects what one exchange (one hop of a redirect chain) brings back:
// status, header block and body, fed by libcurl's header and write
// callbacks.
//
// The callbacks look at the caller's context on every call and stop the
// transfer once it has ended: one call of curl_multi_perform can deliver a
// large part of a body, and the loop around it cannot interrupt that. One
// reader per hop; used by the thread that drives the transfer only.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "chunked_text.h"
#include "context.h"
#include "error.h"
#include "gzip_decoder.h"
#include "requester.h"

namespace kovad {

struct responseReader {
  // `decodeGzip`: kovad offered gzip on its own, so a body in exactly that
  // coding is decoded (and its Content-Encoding and Content-Length are no
  // longer reported); any other coding is kept as received.
  responseReader(const support::Context& ctx, bool decodeGzip) : ctx(ctx), decodeGzip(decodeGzip) {}

  // libcurl callbacks; `userdata` is the responseReader.
  static size_t onHeaderLine(char* data, size_t size, size_t count, void* userdata);
  static size_t onBodyData(char* data, size_t size, size_t count, void* userdata);

  // The headers handed on for the final response: the map without what
  // described only the bytes on the wire of this hop.
  headerMap takeReportedHeaders();

  // Forgets the answer to an earlier attempt of the hop, which libcurl is
  // about to send again: the next status line starts the response.
  void restart();

  const support::Context& ctx;
  const bool decodeGzip;
  long status = 0;  // of the last status line seen; 0 before the first
  // The headers of a final (non-1xx) response are complete; whatever fails
  // after this fails while reading the body.
  bool headersDone = false;
  bool redirect = false;  // a redirect that will be followed: body dropped
  headerMap headers;
  support::ChunkedText body;            // in chunks: a large body is never moved
  std::unique_ptr<gzipDecoder> gunzip;  // set when the body is decoded
  // Why a callback stopped the transfer.
  std::optional<support::Error> callbackError;
  bool outOfMemory = false;
  // The transfer is ended as soon as the headers are in (a HEAD that carries
  // a body), which then counts as its successful end.
  bool endAfterHeaders = false;
  bool endedAfterHeaders = false;

 private:
  void headersComplete();
  std::string lastName_;  // for folded continuation lines
};

}  // namespace kovad
