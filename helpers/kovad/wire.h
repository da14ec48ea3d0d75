// The request channel of kovad: the records read from standard input and
// written to standard output, the error codes, and how each travels as
// JSON. Every method's params and result records live here too, so the
// whole wire format reads in one place.
//
// Pure functions over values; safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chunked_text.h"
#include "error.h"
#include "json_escape.h"
#include "json_stream.h"
#include "requester.h"

namespace kovad::wire {

// One request read from standard input.
struct request {
  std::string ID;
  std::string Method;
  std::string Params;  // the exact JSON text of "params"; empty when absent
};

// The error codes of the request channel (borrowed from JSON-RPC 2.0).
constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInternalError = -32603;

struct responseError {
  int64_t Code = 0;
  std::string Message;
  std::string Data;  // omitted when empty
};

// A result record as compact JSON text. A fixed answer (the ping result)
// is borrowed from a text that outlives the response, which saves a copy
// per request. A large string (a tool's output, a response body) is held
// raw and escaped only while the line is written, so its literal is never
// held whole and no fresh memory is filled with it.
class resultText {
 public:
  resultText(std::string json) {  // NOLINT(google-explicit-constructor)
    parts_.emplace_back(std::move(json));
  }
  static resultText borrowed(std::string_view fixed) {
    resultText r;
    r.borrowed_ = fixed;
    return r;
  }
  // Appends `text` as a JSON string literal.
  void appendString(support::ChunkedText&& text) { parts_.emplace_back(std::move(text)); }
  // Appends JSON text.
  void appendJSON(std::string json) { parts_.emplace_back(std::move(json)); }

  // Writes the JSON text to `out`, releasing each string as it goes: the
  // record is left empty.
  void writeTo(support::json::Output& out) {
    if (parts_.empty()) {
      out.write(borrowed_);
    } else {
      writeParts(out);
    }
  }

 private:
  resultText() = default;
  void writeParts(support::json::Output& out);

  std::string_view borrowed_;
  std::vector<std::variant<std::string, support::ChunkedText>> parts_;
};

// One response: exactly one of Result and Error is set.
struct response {
  std::string ID;                    // omitted when empty
  std::optional<resultText> Result;  // the result record
  std::optional<responseError> Error;
};

// Reads one request from a complete JSON value: an object whose members are
// drawn from "id", "method" and "params" (names matched exactly, else under
// case folding; the last of repeated members counts, a null one too), or a
// bare null.
support::Result<request> decodeRequest(std::string_view value);
// The same into `req`, whose fields are replaced and keep their room.
support::Status decodeRequest(std::string_view value, request& req);
// The same for an object whose members the reader listed while scanning
// it (json::StreamReader::members()): the same result as from its text.
support::Status decodeRequest(std::span<const support::json::Member> members, request& req);

// Writes a response as one line of JSON text to `out`, the line feed
// included, consuming its result.
void encodeResponse(response&& resp, support::json::Output& out);
// The same line in one string: for short responses and tests.
std::string encodeLine(response&& resp);

// The error response for `id`: `code`, `message`, and the text of `err` as
// "data" (none when `err` is null).
response errorResponse(std::string id, int64_t code, std::string message,
                       const support::Error* err);

// Params records.
struct cliExecParams {
  std::vector<std::string> Args;
};

struct sessionRequestParams {
  std::string Method;
  std::string Path;
  std::map<std::string, std::string> Headers;
  std::string Body;  // the exact JSON text of "body"; empty when absent
  int64_t TimeoutMS = 0;
};

// Decodes a method's raw params leniently: undeclared members are ignored,
// names match exactly or else under case folding, the last of repeated
// members counts, null leaves a field empty ("body" then holds "null").
// Empty or "null" params leave `target` untouched. On error `target` may be
// partly filled and must not be used.
support::Status decodeParams(std::string_view raw, cliExecParams& target);
support::Status decodeParams(std::string_view raw, sessionRequestParams& target);

// Result records, and their compact JSON text for response::Result.
struct cliExecResult {
  int64_t ExitCode = 0;
  support::ChunkedText Stdout;
  support::ChunkedText Stderr;
};

struct sessionInfo {
  std::string Profile;
  bool UsesInMemoryKey = false;
};

struct sessionOpenResult {
  sessionInfo Session;
};

// A body that is not valid UTF-8 is written with U+FFFD in place of each
// invalid byte in "body", and byte for byte in "bodyBase64" beside it.
struct sessionRequestResult {
  int64_t StatusCode = 0;
  headerMap Headers;
  std::string ContentType;
  support::ChunkedText Body;
};

// The large results are consumed: their texts move into the record, raw.
resultText encodeResult(cliExecResult&& r);
resultText encodeResult(const sessionOpenResult& r);
resultText encodeResult(sessionRequestResult&& r);

}  // namespace kovad::wire
