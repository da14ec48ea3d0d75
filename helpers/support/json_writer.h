// A compact JSON writer that builds its output in memory.
//
// Output is compact (no white space). Strings are written as JSON requires,
// plus: U+2028 and U+2029 always as \u2028 and \u2029; every byte that is not
// part of a valid UTF-8 sequence as U+FFFD; and, only when HTML escaping is
// on, "<", ">" and "&" as \u003c, \u003e and \u0026. Commas between members
// and elements are placed by the writer. Members are written in the order the
// caller gives; a caller writing a map sorts the names itself (byte order).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support::json {

// Appends `text` as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view text, bool escapeHTML);

class Writer {
 public:
  explicit Writer(bool escapeHTML = false) : escapeHTML_(escapeHTML) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The name of the next member; the value follows with one of the calls below.
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& int64(int64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // Inserts `json`, which must already be one valid compact JSON value.
  Writer& raw(std::string_view json);

  void reserve(size_t bytes) { out_.reserve(bytes); }
  const std::string& str() const { return out_; }
  // Hands over the output; the writer is left empty.
  std::string take();

 private:
  void separate();

  bool escapeHTML_;
  std::string out_;
  // For each open container: whether it already has an element.
  std::vector<bool> hasElement_;
  bool afterKey_ = false;
};

}  // namespace support::json
