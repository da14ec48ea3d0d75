// Reading one JSON value held in memory: checking it, telling its kind,
// walking the members of an object or the elements of an array, and
// decoding strings and integers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace support::json {

// Checks that `text`, without surrounding white space, is exactly one valid
// JSON value (json_scanner.h has the grammar, its limits and its messages).
Status validate(std::string_view text);

// The functions below take one valid JSON value without surrounding white
// space, as StreamReader (json_stream.h) or validate() accepted it. Given
// anything else they still stay within its bounds and return, but what they
// return is unspecified.

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
inline Kind kindOf(std::string_view value) {
  if (value.empty()) return Kind::kNull;
  switch (value[0]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return Kind::kNumber;
  }
}
const char* kindName(Kind kind);  // "null", "bool", "number", "string", "array", "object"

// The text of a string value (quotes removed, escapes decoded). Invalid
// UTF-8 and lone surrogate escapes decode as U+FFFD.
std::string decodeString(std::string_view value);
// The same into `out`, replacing what it held and keeping its room.
void decodeStringTo(std::string_view value, std::string& out);

namespace internal {
// The steps of forEachMember and forEachElement. Items start just after the
// opening `bracket` (at the end when `container` does not open with it);
// next*() finds the item at or after `pos` and moves `pos` past it, or
// returns false when there is none. `name` is the member name as written.
size_t itemsBegin(std::string_view container, char bracket);
bool nextMember(std::string_view object, size_t& pos, std::string_view& name,
                std::string_view& value);
bool nextElement(std::string_view array, size_t& pos, std::string_view& value);
}  // namespace internal

// Calls fn(name, value) for each member of an object, in order, with the
// decoded member name and the member's exact value bytes.
template <typename Fn>
requires std::invocable<Fn&, const std::string&, std::string_view>
void forEachMember(std::string_view object, Fn&& fn) {
  size_t pos = internal::itemsBegin(object, '{');
  std::string_view name;
  std::string_view value;
  while (internal::nextMember(object, pos, name, value)) {
    const std::string decoded = decodeString(name);
    fn(decoded, value);
  }
}

// Calls fn(value) for each element of an array, in order.
template <typename Fn>
requires std::invocable<Fn&, std::string_view>
void forEachElement(std::string_view array, Fn&& fn) {
  size_t pos = internal::itemsBegin(array, '[');
  std::string_view value;
  while (internal::nextElement(array, pos, value)) fn(value);
}

// The value of a number that is a plain integer: refused when it carries a
// fraction or an exponent or does not fit 64 bits.
Result<int64_t> decodeInt64(std::string_view number);

// `value` rewritten without white space between tokens; strings unchanged.
std::string compact(std::string_view value);

// Matches a member name to one of `fields`: the index of the field equal to
// `name`, else of the first field equal to it under simple case folding,
// else -1. Nothing else is normalised ("-" and "_" count).
int matchField(std::string_view name, std::span<const std::string_view> fields);

}  // namespace support::json
