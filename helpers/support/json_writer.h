// A compact JSON writer that builds its output in memory.
//
// Output is compact (no white space); strings are written as appendString
// (json_escape.h) writes them. Commas between members and elements are
// placed by the writer. Members are written in the order the
// caller gives; a caller writing a map sorts the names itself (byte order).
//
// The calls must describe one well-formed value: a key only directly inside
// an object and followed by its value, a member only after its key, each
// end matching the innermost open container, and no second value at the
// top level. Anything else is a bug in the caller, caught by assert. The
// output may be taken while containers are still open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json_escape.h"

namespace support::json {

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
  void beginValue();
  void separate();

  // An open container.
  struct Open {
    bool object;      // else an array
    bool hasElement;  // a member or element is written
  };

  bool escapeHTML_;
  std::string out_;
  std::vector<Open> open_;  // innermost last
  bool afterKey_ = false;
};

}  // namespace support::json
