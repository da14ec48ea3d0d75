// Undoes the "gzip" content coding of a response body as it arrives.
//
// kovad offers gzip on its own and decodes it itself, piece by piece, so a
// small body that inflates to something huge can be stopped as soon as the
// caller's context ends, and so no other coding is ever decoded behind the
// caller's back. One decoder per response body; not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "chunked_text.h"
#include "context.h"
#include "error.h"

namespace kovad {

class gzipDecoder {
 public:
  gzipDecoder();
  ~gzipDecoder();
  gzipDecoder(const gzipDecoder&) = delete;
  gzipDecoder& operator=(const gzipDecoder&) = delete;

  // Inflates `size` bytes of the coded body and appends what they yield to
  // `out`. Several gzip members in a row decode as one body. Looks at `ctx`
  // after every block of output and fails with its error once it has ended;
  // fails with "gzip: ..." when the bytes are not valid gzip data.
  support::Status feed(const char* data, size_t size, support::ChunkedText& out,
                       const support::Context& ctx);

  // Called at the end of the body: fails with "gzip: unexpected end of data"
  // when a member was begun and not finished. An empty body is valid.
  support::Status finish() const;

 private:
  struct stream;
  std::unique_ptr<stream> stream_;
};

}  // namespace kovad
