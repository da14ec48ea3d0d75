// Where API requests may go: the one URL reading shared by the path check
// and the HTTP layer, and the resolution of a request's path against the
// API origin.
//
// Pure functions without state or locks; safe to call from any thread.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "error.h"
#include "handle.h"

namespace kovad {

// The API origin every session talks to: scheme and host, no port, no path.
extern const char* const kAPIBaseURL;

using UrlHandle = support::Handle<CURLU, curl_url_cleanup>;

// Reads `text` as an absolute http or https URL with the flags the HTTP layer
// sends with: dot segments are kept as written, and spaces and bytes above
// 0x7F in path and query are stored percent-encoded (a space in the query
// as "+"), so they never go out raw. The host is what libcurl will contact
// (percent escapes in it decoded). Fails with libcurl's description, e.g.
// "Bad hostname"; text holding a NUL byte is malformed, and a "%" that
// does not begin an escape of two hex digits outside the query fails with
// "invalid URL escape %q".
support::Result<UrlHandle> parseURL(std::string_view text);

// One part of a parsed URL, or "" when it has none. `flags` as for
// curl_url_get (CURLU_DEFAULT_PORT gives the scheme's port when none is
// written).
std::string urlPart(const CURLU* url, CURLUPart part, unsigned int flags = 0);

// The URL handed to libcurl for a request: no user information (credentials
// in a URL are never used) and no fragment; the path ("/" when empty) and
// the query with every byte that may not stand raw in a request target
// percent-encoded, so nothing in them changes the shape of the request line.
std::string wireURL(const CURLU* url);

// The absolute URL for a request `path` (a path on the API with an optional
// query, or an absolute URL on `baseURL`'s scheme and host), or why it may
// not be requested:
//   "request path is required"
//   "invalid URL: %w", "invalid base URL: %w"
//   "URL host %q is not the App Store Connect API"
//   "API path contains control character: %q"
//   "API path contains unsafe character (#, %, or \): %q"
//   "API path contains empty segment (//): %q"
//   "API path contains traversal segment: %q"
// An accepted absolute URL comes back as given (trimmed); a path comes back
// as `baseURL` + the path with a leading "/" ensured. Only the part before
// the first "?" of a path is examined.
support::Result<std::string> resolveURL(std::string_view baseURL, std::string_view path);

}  // namespace kovad
