// kovad run against a local stand-in for the API host: its network goes
// through a local CONNECT proxy (HTTPS_PROXY) to a local server whose CA it
// trusts through SSL_CERT_FILE, as it would reach the API through a
// corporate proxy, and its API key is a test key.
#pragma once

#include <string>
#include <vector>

#include "process.h"
#include "test_keys.h"

namespace fixtures {

// The API host, whose name the local server's certificate must carry.
inline constexpr char kAPIHost[] = "api.appstoreconnect.apple.com";

// Options that start the kovad of this build that way, with `key` in
// ASC_PRIVATE_KEY and every other proxy and key variable removed.
ProcessOptions kovadAPIOptions(const std::string& proxyURL, const std::string& caFile,
                               const KeyPtr& key);

// Writes `line` and a line feed to `kovad` and returns its next output line
// ("" after a test failure when none came within 15 seconds).
std::string callKovad(Process& kovad, const std::string& line);

// What a search of kovad's memory (process_memory.h) looks for to find a
// copy of the bearer token `token`, in the order of kTokenTraceNames: the
// token, and the end of its signature as text and as bytes, since a freed
// block loses its first 16 to 32 bytes to the allocator's bookkeeping.
// Empty when `token` is no JWT.
std::vector<std::string> tokenTraces(const std::string& token);
inline constexpr const char* kTokenTraceNames[] = {"token", "end of the signature",
                                                   "end of the signature bytes"};

}  // namespace fixtures
