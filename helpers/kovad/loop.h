// The request loop: reads JSON requests from one descriptor and writes one
// response line per request to another, strictly in arrival order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "context.h"
#include "error.h"
#include "service.h"
#include "wire.h"

namespace kovad {

// Writes one response as one line, consuming it: a short one in a single
// write, a long one in a run of writes of a few hundred KiB, during which
// its large strings are escaped and released. `buffer` is working space
// that the caller keeps from one response to the next (allocated here on
// first use).
// A full non-blocking `fd` is waited for, so a line is never left half
// written by choice; after a failure part of it may be out, and nothing more
// may follow on `fd`.
support::Status writeResponse(int fd, wire::response&& resp, std::unique_ptr<char[]>& buffer);

// Serves requests until `in` ends. Either descriptor may be non-blocking;
// the loop then waits for it as a blocking one would have. Returns ok at a
// clean end of input, the "decode request: ..." error after answering an
// unreadable value with -32700, or "encode response: ..." when a response
// cannot be written (no response is written after that).
support::Status serve(const support::ContextPtr& ctx, int in, int out, service& svc);

}  // namespace kovad
