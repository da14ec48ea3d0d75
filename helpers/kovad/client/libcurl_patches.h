// What the project's changes to the shipped libcurl (scripts/patches) let
// kovad rely on. Each is known from the libcurl headers kovad was built
// with and confirmed by the library it runs with; with any other libcurl
// (Debian 12's 7.88 in the developer build, a distribution's) each is
// false, and kovad takes the sound path that does without it.
#pragma once

namespace kovad {

// Whether libcurl resends a request that is not safe to repeat only on the
// server's word that it did not process it (attempt_guard.h):
// curl-retry-only-refused.patch.
bool libcurlRetriesOnlyRefused();

// Whether curl_easy_upkeep puts an HTTP/2 PING on the wire on the
// connections of a share's pool, where the transport keeps its
// connections (socket_registry.h): curl-upkeep-sends-ping.patch. Upstream
// libcurl leaves the PING in the connection's send buffer until its next
// transfer (8.21), or sends none on a share's connections at all (7.88):
// there no proof can be had, and every idle connection is given up.
bool libcurlPingsSharedConnections();

}  // namespace kovad
