// What a redirect response means for the rest of a request: whether it is
// followed, where to, with which method and body, and whether the
// credentials of the original request may go along.
//
// Pure functions: no I/O, no state; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "url.h"

namespace kovad {

// True when a response with this status and Location is followed: a 301,
// 302, 303, 307 or 308 with a Location that is not empty. Any other
// response, a redirect status without Location included, is the final one.
bool followsRedirect(long status, const std::string* location);

struct redirectHop {
  UrlHandle url;       // the next hop's target
  std::string method;  // the next hop's method
  // 301, 302 and 303 turn the request into a GET (a HEAD stays a HEAD)
  // without body; 307 and 308 keep method and body.
  bool keepBody = true;
  // The token and other credentials stay only on an https hop to the
  // origin's host or a subdomain of it, on the origin's port.
  bool keepCredentials = true;
};

// The hop that follows a response of `status` with `location` (for which
// followsRedirect holds) to a request of `method` on `current`, in a chain
// that began at `origin`. `location` is resolved against `current`. Fails
// with "failed to parse Location header %q: %w" when it is no URL.
support::Result<redirectHop> nextHop(long status, const std::string& location, const CURLU* current,
                                     const CURLU* origin, std::string_view method);

}  // namespace kovad
