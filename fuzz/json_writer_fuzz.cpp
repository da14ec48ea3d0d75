// What the JSON writer writes, the reader reads back equal. The first byte
// picks HTML escaping and the piece sizes; the rest is the text. Checks:
//   - appendString, writeString and writeChunks write the same literal, a
//     valid JSON string with no raw control character, U+2028 or U+2029
//     (nor "<", ">" or "&" with HTML escaping) that decodes to the text
//     with each invalid byte as U+FFFD;
//   - a document built with the Writer from the text's pieces (separated by
//     0x01 bytes) is valid compact JSON whose names, strings, integers and
//     literals read back in order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_text.h"
#include "fuzz_support.h"
#include "json_escape.h"
#include "json_value.h"
#include "json_writer.h"
#include "text.h"

namespace json = support::json;

namespace {

using fuzz::require;

void checkLiteral(std::string_view text, bool html, size_t pieceSize) {
  std::string appended;
  json::appendString(appended, text, html);

  std::string written;
  json::StringOutput out(written);
  json::writeString(out, text, html);
  require(written == appended, "writeString writes what appendString appends");

  support::ChunkedText chunks;
  for (size_t at = 0; at < text.size(); at += pieceSize) chunks.append(text.substr(at, pieceSize));
  std::string streamed;
  json::StringOutput chunkOut(streamed);
  json::writeChunks(chunkOut, std::move(chunks), html);
  require(streamed == appended, "writeChunks writes what appendString appends");

  require(json::validate(appended).ok() && json::kindOf(appended) == json::Kind::kString,
          "a literal is a valid JSON string");
  for (unsigned char c : appended) require(c >= 0x20, "no raw control character");
  require(appended.find("\xE2\x80\xA8") == std::string::npos &&
              appended.find("\xE2\x80\xA9") == std::string::npos,
          "no raw line or paragraph separator");
  if (html) {
    require(appended.find_first_of("<>&") == std::string::npos, "HTML characters escaped");
  }
  require(json::decodeString(appended) == support::toValidUTF8(text), "the literal reads back");
}

void checkDocument(std::string_view text, bool html) {
  std::vector<std::string_view> pieces;
  for (size_t at = 0;;) {
    const size_t end = text.find('\x01', at);
    pieces.push_back(text.substr(at, end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  json::Writer w(html);
  w.beginObject();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const int64_t n = static_cast<int64_t>(pieces[i].size() * 0x9E3779B97F4A7C15ull) - int64_t(i);
    w.key(pieces[i]).beginArray().string(pieces[i]).int64(n).boolean(i % 2 == 0).null();
    w.beginObject().endObject().endArray();
  }
  w.endObject();
  const std::string doc = w.take();
  require(json::validate(doc).ok() && json::compact(doc) == doc, "a document is compact JSON");

  size_t i = 0;
  json::forEachMember(doc, [&](const std::string& name, std::string_view value) {
    require(i < pieces.size(), "no extra member");
    require(name == support::toValidUTF8(pieces[i]), "the name reads back");
    std::vector<std::string> elements;
    json::forEachElement(value, [&](std::string_view e) { elements.emplace_back(e); });
    const int64_t n = static_cast<int64_t>(pieces[i].size() * 0x9E3779B97F4A7C15ull) - int64_t(i);
    require(elements.size() == 5, "every element reads back");
    require(json::decodeString(elements[0]) == support::toValidUTF8(pieces[i]),
            "the string reads back");
    auto number = json::decodeInt64(elements[1]);
    require(number.ok() && *number == n, "the integer reads back");
    require(elements[2] == (i % 2 == 0 ? "true" : "false") && elements[3] == "null" &&
                elements[4] == "{}",
            "the literals read back");
    ++i;
  });
  require(i == pieces.size(), "every member reads back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool html = (data[0] & 1) != 0;
  const size_t pieceSize = 1 + (data[0] >> 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  checkLiteral(text, html, pieceSize);
  checkDocument(text, html);
  return 0;
}
