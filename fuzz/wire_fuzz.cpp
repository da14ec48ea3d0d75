// kovad's request channel on arbitrary input, as the loop reads it: the
// values of a stream, each decoded as a request and its params as both
// params records. Checks:
//   - decoding from the text and from the members the reader listed agree,
//     and decoding into a used record equals decoding into a fresh one;
//   - a request written back as JSON decodes to the same request;
//   - the error response for it is one line of valid compact JSON whose
//     "id", message and data read back as given (as valid UTF-8);
//   - params decode the same from their text as from its compact form, and
//     a decoded body is the exact JSON text of a value.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "error.h"
#include "fuzz_support.h"
#include "json_escape.h"
#include "json_stream.h"
#include "json_value.h"
#include "text.h"
#include "wire.h"

namespace json = support::json;
namespace wire = kovad::wire;

namespace {

using fuzz::require;

bool same(const wire::request& a, const wire::request& b) {
  return a.ID == b.ID && a.Method == b.Method && a.Params == b.Params;
}

bool same(const support::Status& a, const support::Status& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() || a.error().text() == b.error().text();
}

std::string literal(std::string_view text) {
  std::string out;
  json::appendString(out, text, false);
  return out;
}

void checkErrorResponse(const wire::request& req) {
  const support::Error data(req.Params);
  std::string line =
      wire::encodeLine(wire::errorResponse(req.ID, wire::kInvalidRequest, req.Method, &data));
  require(!line.empty() && line.back() == '\n', "a response ends its line");
  line.pop_back();
  require(line.find('\n') == std::string::npos, "a response is one line");
  require(json::validate(line).ok() && json::compact(line) == line, "valid compact JSON");
  std::string id;
  bool hasID = false;
  std::string message;
  std::string text;
  int64_t code = 0;
  json::forEachMember(line, [&](const std::string& name, std::string_view value) {
    if (name == "id") {
      hasID = true;
      id = json::decodeString(value);
    }
    if (name != "error") return;
    json::forEachMember(value, [&](const std::string& field, std::string_view v) {
      if (field == "code") code = *json::decodeInt64(v);
      if (field == "message") message = json::decodeString(v);
      if (field == "data") text = json::decodeString(v);
    });
  });
  require(hasID == !req.ID.empty() && id == support::toValidUTF8(req.ID), "the id reads back");
  require(code == wire::kInvalidRequest, "the code reads back");
  require(message == support::toValidUTF8(req.Method), "the message reads back");
  require(text == support::toValidUTF8(req.Params), "the data reads back");
}

template <typename Params>
void checkParams(std::string_view raw) {
  Params fromText;
  const support::Status s = wire::decodeParams(raw, fromText);
  const std::string_view trimmed = support::trimSpace(raw);
  if (!trimmed.empty() && json::validate(trimmed).ok()) {
    Params fromCompact;
    require(same(wire::decodeParams(json::compact(trimmed), fromCompact), s),
            "params decode as their compact form does");
  }
}

void checkRequest(std::string_view value, std::optional<std::span<const json::Member>> members) {
  wire::request fresh;
  const support::Status s = wire::decodeRequest(value, fresh);
  if (members) {
    wire::request listed{"used", "used", "[1]"};
    const support::Status t = wire::decodeRequest(*members, listed);
    require(same(s, t), "listed members decode as the text does");
    require(!s.ok() || same(fresh, listed), "listed members give the same request");
  }
  wire::request used{"x", "y", "{}"};
  require(same(wire::decodeRequest(value, used), s), "a used record decodes the same");
  require(!s.ok() || same(fresh, used), "a used record gives the same request");
  if (!s.ok()) return;

  // Written back, it reads back.
  std::string again = "{\"id\":" + literal(fresh.ID) + ",\"method\":" + literal(fresh.Method);
  if (!fresh.Params.empty()) again += ",\"params\":" + fresh.Params;
  again += "}";
  require(json::validate(again).ok(), "a request written back is valid JSON");
  auto reread = wire::decodeRequest(again);
  require(reread.ok() && same(*reread, fresh), "a request written back reads back");

  checkErrorResponse(fresh);
  checkParams<wire::cliExecParams>(fresh.Params);
  wire::sessionRequestParams params;
  if (wire::decodeParams(fresh.Params, params).ok() && !params.Body.empty()) {
    require(json::validate(params.Body).ok(), "a body is a JSON value");
  }
  checkParams<wire::sessionRequestParams>(fresh.Params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t delivered = 0;
  json::StreamReader reader([&](char* buffer, size_t capacity) -> ssize_t {
    const size_t n = std::min(capacity, input.size() - delivered);
    input.copy(buffer, n, delivered);
    delivered += n;
    return static_cast<ssize_t>(n);
  });
  for (int values = 0; values < 8; ++values) {
    auto next = reader.next();
    if (!next.ok() || !next.value()) break;
    checkRequest(*next.value(), reader.members());
  }
  return 0;
}
