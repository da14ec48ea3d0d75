#include "json_writer.h"

#include <cassert>
#include <charconv>
#include <utility>

namespace support::json {

// Before every value: the value of the member whose key was just written,
// an element of the open array, or the one value at the top level.
void Writer::beginValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) {
    assert(out_.empty() && "json::Writer: a second value at the top level");
    return;
  }
  assert(!open_.back().object && "json::Writer: a member value without a key");
  separate();
}

// The comma before every element and member but the first.
void Writer::separate() {
  if (open_.empty()) return;
  if (open_.back().hasElement) out_ += ',';
  open_.back().hasElement = true;
}

Writer& Writer::beginObject() {
  beginValue();
  out_ += '{';
  open_.push_back({true, false});
  return *this;
}

Writer& Writer::endObject() {
  assert(!open_.empty() && open_.back().object && "json::Writer: endObject without an open object");
  assert(!afterKey_ && "json::Writer: endObject after a key without its value");
  out_ += '}';
  open_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  beginValue();
  out_ += '[';
  open_.push_back({false, false});
  return *this;
}

Writer& Writer::endArray() {
  assert(!open_.empty() && !open_.back().object && "json::Writer: endArray without an open array");
  out_ += ']';
  open_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view name) {
  assert(!open_.empty() && open_.back().object && "json::Writer: a key outside an object");
  assert(!afterKey_ && "json::Writer: a key after a key without its value");
  separate();
  appendString(out_, name, escapeHTML_);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beginValue();
  appendString(out_, text, escapeHTML_);
  return *this;
}

Writer& Writer::int64(int64_t value) {
  beginValue();
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
  return *this;
}

Writer& Writer::boolean(bool value) {
  beginValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beginValue();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beginValue();
  out_ += json;
  return *this;
}

std::string Writer::take() {
  std::string out = std::move(out_);
  out_.clear();
  open_.clear();
  afterKey_ = false;
  return out;
}

}  // namespace support::json
