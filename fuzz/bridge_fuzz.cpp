// Feeds arbitrary bytes to the bridge as an input line and checks the error
// reply it would write for it: always one valid compact JSON object whose
// "id" is the message's own "id" (compacted), or null when the message is not
// an object or has none. Text after the first NUL byte, if any, serves as the
// error message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "VexlorMCPHelperTesting.h"
#include "fuzz_support.h"
#include "json_value.h"
#include "text.h"

namespace json = support::json;

namespace {

using fuzz::require;

constexpr std::string_view kFallback =
    R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Unknown Vexlor MCP error."}})";

// The "id" the reply must carry, worked out without the bridge's code: the
// compact form of the last "id" member of a top-level object, else null.
std::string expectedID(std::string_view line) {
  std::string id = "null";
  if (!json::validate(line).ok()) return id;
  std::string_view value = line;
  while (!value.empty() &&
         std::string_view(" \t\r\n").find(value.front()) != std::string_view::npos) {
    value.remove_prefix(1);
  }
  while (!value.empty() &&
         std::string_view(" \t\r\n").find(value.back()) != std::string_view::npos) {
    value.remove_suffix(1);
  }
  if (json::kindOf(value) != json::Kind::kObject) return id;
  json::forEachMember(value, [&](const std::string& name, std::string_view member) {
    if (name == "id") id = json::compact(member);
  });
  return id;
}

void check(std::string_view line, std::string_view message, bool mayFallBack) {
  VexlorMCPHelperTesting::RequestMetadata metadata =
      VexlorMCPHelperTesting::parseRequestMetadata(line);
  const std::string id = expectedID(line);
  require(metadata.id == id, "metadata id is the compact id");
  require(metadata.expectsResponse || id == "null", "a message with an id expects a reply");
  require((metadata.startupTimeout == 30 && metadata.responseTimeout == 30) ||
              (metadata.startupTimeout == 10 &&
               (metadata.responseTimeout == 300 || metadata.responseTimeout == 30)),
          "timeouts are one of the three pairs");

  const std::string reply = VexlorMCPHelperTesting::errorResponse(metadata.id, message);
  require(json::validate(reply).ok(), "reply is valid JSON");
  require(json::compact(reply) == reply, "reply is compact");
  require(support::isValidUTF8(reply), "reply is UTF-8");
  require(json::kindOf(reply) == json::Kind::kObject, "reply is an object");
  if (reply == kFallback) {
    require(mayFallBack && !support::isValidUTF8(id), "fallback only for an id that is not UTF-8");
    return;
  }
  std::string replyID;
  std::string replyMessage;
  json::forEachMember(reply, [&](const std::string& name, std::string_view member) {
    if (name == "id") replyID = member;
    if (name == "error") {
      json::forEachMember(member, [&](const std::string& field, std::string_view value) {
        if (field == "message") replyMessage = json::decodeString(value);
      });
    }
  });
  require(replyID == id, "reply id equals the message id");
  require(replyMessage == support::toValidUTF8(message), "reply message is the message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view line = input;
  std::string_view message = "Cannot connect to Vexlor. Is it running?";
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    line = input.substr(0, nul);
    message = input.substr(nul + 1);
  }
  // As bytes, and the way the program hands it over: decoded and trimmed.
  check(line, message, true);
  const std::string decoded = support::toValidUTF8(line);
  check(support::trimSpace(decoded), message, false);
  return 0;
}
