// The response reader fed as libcurl feeds it: the input's header block one
// line per call, then its body in pieces; then the response written as the
// session.request result and read back. Input: mode byte, header block, a
// NUL, body. Mode bit 0 lets the reader decode gzip; bit 1 has the body
// gzipped here, with a "Content-Encoding: gzip" line added to the block.
// Checks:
//   - every header name kovad reports is canonical, and canonicalHeaderKey
//     agrees with a reference written here on every name it saw;
//   - values carry no surrounding blanks and no line break at their end;
//   - the body is the bytes received, or the text that was gzipped when
//     kovad decoded it, and then no header describes the coded bytes;
//   - the result record is valid compact JSON whose status, headers (in
//     order, names and values as valid UTF-8) and body read back equal, with
//     the exact bytes in "bodyBase64" when the body is not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base64.h"
#include "chunked_text.h"
#include "context.h"
#include "fuzz_support.h"
#include "http_header.h"
#include "json_escape.h"
#include "json_value.h"
#include "response_reader.h"
#include "text.h"
#include "wire.h"

namespace json = support::json;

namespace {

using fuzz::require;

bool isTChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Canonical header names, written from the definition.
std::string referenceCanonical(std::string_view name) {
  if (name.empty()) return std::string(name);
  for (char c : name) {
    if (!isTChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void checkName(std::string_view name) {
  const std::string canonical = kovad::canonicalHeaderKey(name);
  require(canonical == referenceCanonical(name), "canonical name as defined");
  require(kovad::canonicalHeaderKey(canonical) == canonical, "canonical names stay so");
  require(kovad::isHTTPToken(canonical) == kovad::isHTTPToken(name), "canonicalising keeps tokens");
  require(kovad::equalASCIIFold(canonical, name), "canonical name equals the name without case");
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

using HeaderList = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The status, headers and body that the result record `record` holds.
void readBack(std::string_view record, int64_t& status, HeaderList& headers, std::string& body,
              std::string& bodyBase64) {
  json::forEachMember(record, [&](const std::string& name, std::string_view value) {
    if (name == "statusCode") {
      auto n = json::decodeInt64(value);
      require(n.ok(), "statusCode is an integer");
      status = *n;
    } else if (name == "headers") {
      json::forEachMember(value, [&](const std::string& header, std::string_view values) {
        headers.emplace_back(header, std::vector<std::string>());
        json::forEachElement(values, [&](std::string_view v) {
          require(json::kindOf(v) == json::Kind::kString, "header values are strings");
          headers.back().second.push_back(json::decodeString(v));
        });
      });
    } else if (name == "body") {
      body = json::decodeString(value);
    } else if (name == "bodyBase64") {
      bodyBase64 = json::decodeString(value);
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = input.find('\0');
  std::string block(input.substr(0, nul));
  const std::string_view plain =
      nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  const bool decodeGzip = (mode & 1) != 0;
  const bool gzipped = (mode & 2) != 0;
  const std::string wire = gzipped ? fuzz::gzipMember(plain, 6) : std::string(plain);

  // libcurl hands over one line per call, each with its line break, and
  // ends the block with an empty line.
  std::vector<std::string> lines;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\n', at);
    end = end == std::string::npos ? block.size() : end + 1;
    lines.emplace_back(block.substr(at, end - at));
    at = end;
  }
  if (gzipped) lines.emplace_back("Content-Encoding: gzip\r\n");
  lines.emplace_back("\r\n");

  const auto ctx = support::Context::root();
  kovad::responseReader reader(*ctx, decodeGzip);
  for (std::string& line : lines) {
    require(
        kovad::responseReader::onHeaderLine(line.data(), 1, line.size(), &reader) == line.size(),
        "every header line is taken");
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (size_t colon = text.find(':'); colon != std::string_view::npos && !text.empty() &&
                                       !isBlank(text.front()) && text.substr(0, 5) != "HTTP/") {
      checkName(text.substr(0, colon));
    }
  }
  const uint8_t step = static_cast<uint8_t>((mode >> 2) + 1);
  bool bodyTaken = true;
  for (size_t at = 0; at < wire.size();) {
    const size_t n = std::min<size_t>(step * size_t{7}, wire.size() - at);
    std::string piece = wire.substr(at, n);
    if (kovad::responseReader::onBodyData(piece.data(), 1, n, &reader) != n) {
      bodyTaken = false;
      break;
    }
    at += n;
  }
  require(!reader.outOfMemory, "no allocation fails");
  // The block always ends; only a final status completes it.
  require(reader.headersDone == (reader.status >= 200), "a final status completes the headers");

  for (const auto& [name, values] : reader.headers) {
    require(kovad::canonicalHeaderKey(name) == name, "reported names are canonical");
    for (const std::string& v : values) {
      require(v.empty() || (!isBlank(v.front()) && !isBlank(v.back())), "values are trimmed");
      require(v.empty() || (v.back() != '\r' && v.back() != '\n'), "values end without a break");
    }
  }

  const bool decoded = reader.gunzip != nullptr;
  require(!decoded || decodeGzip, "gzip is undone only when kovad offered it");
  std::string body = reader.body.str();
  if (reader.redirect) {
    require(body.empty(), "a redirect's body is dropped");
  } else if (!decoded) {
    require(bodyTaken && body == wire, "a body not decoded is the bytes received");
  } else if (gzipped && bodyTaken) {
    // The block may name other codings beside the one added here; kovad
    // then decodes nothing, which the branch above checked.
    require(body == plain, "a gzipped body decodes to its text");
  }
  if (!bodyTaken) {
    require(decoded && reader.callbackError.has_value(), "only decoding stops the body");
    require(reader.callbackError->text().rfind("gzip: ", 0) == 0, "and names gzip");
  }

  kovad::wire::sessionRequestResult result;
  result.StatusCode = reader.status;
  result.Headers = reader.takeReportedHeaders();
  require(!result.Headers.contains("Transfer-Encoding"), "hop framing is not reported");
  if (decoded) {
    require(
        !result.Headers.contains("Content-Encoding") && !result.Headers.contains("Content-Length"),
        "nothing describes the coded bytes");
  }
  HeaderList expected;
  for (const auto& [name, values] : result.Headers) {
    std::vector<std::string> valid;
    for (const std::string& v : values) valid.push_back(support::toValidUTF8(v));
    expected.emplace_back(support::toValidUTF8(name), std::move(valid));
  }
  result.Body = support::ChunkedText(body);
  kovad::wire::resultText text = kovad::wire::encodeResult(std::move(result));
  std::string record;
  json::StringOutput out(record);
  text.writeTo(out);

  require(json::validate(record).ok(), "the record is valid JSON");
  require(json::compact(record) == record, "the record is compact");
  int64_t status = -1;
  HeaderList headers;
  std::string bodyText;
  std::string bodyBase64;
  readBack(record, status, headers, bodyText, bodyBase64);
  require(status == reader.status, "the status reads back");
  require(headers == expected, "the headers read back, in order");
  require(bodyText == support::toValidUTF8(body), "the body reads back as text");
  if (support::isValidUTF8(body)) {
    require(bodyBase64.empty(), "no base64 for a text body");
  } else {
    auto bytes = support::decodeBase64(bodyBase64);
    require(bytes.ok() && *bytes == body, "base64 holds the exact bytes");
  }
  return 0;
}
