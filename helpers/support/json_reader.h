// A strict RFC 8259 JSON reader.
//
// Two layers. StreamReader cuts a byte stream into consecutive top-level
// values: it validates each value completely and hands over its exact bytes
// as soon as the last byte has arrived, without waiting for more input (only
// a top-level number needs the byte after it, or the end of input, to end).
// The functions below it then work on such a validated value in memory:
// kind, members of an object, elements of an array, string and integer
// decoding, and matching member names to record fields.
//
// White space between tokens and values is space, tab, line feed and
// carriage return only. Syntax errors name the byte offset in the input at
// which they were found.
//
// Strings: invalid UTF-8 and lone surrogate escapes decode as U+FFFD; raw
// control characters (below U+0020) inside strings are syntax errors.
// Nesting deeper than kMaxDepth is an error: a value may hold kMaxDepth
// containers inside one another ("[" written 10,000 times, then "]" as
// often), one more is refused. Nothing here recurses.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace support::json {

constexpr size_t kMaxDepth = 10000;

// Reads up to `capacity` bytes into `buffer`; returns the count, 0 at end of
// input, or -1 with errno set. EINTR is retried by the reader.
using ReadFn = std::function<ssize_t(char* buffer, size_t capacity)>;

class StreamReader {
 public:
  explicit StreamReader(ReadFn read);
  // Reads from a file descriptor, which the reader does not own.
  static StreamReader fromFd(int fd);

  StreamReader(StreamReader&&) noexcept;
  StreamReader& operator=(StreamReader&&) noexcept;
  ~StreamReader();

  // The next top-level value. Values need no white space between them
  // ("{}[]" is two values); a number ends at the first byte that cannot
  // continue it, so "0123" is 0, then 123.
  //  - a view of its exact bytes (no surrounding white space), valid until
  //    the next call;
  //  - nullopt when the input ended cleanly: nothing but white space after
  //    the previous value, or no input at all;
  //  - an error for a syntax error, input that ends inside a value, nesting
  //    deeper than kMaxDepth, or a failed read.
  // After an error the reader is unusable: later calls repeat the error.
  Result<std::optional<std::string_view>> next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Checks that `text`, without surrounding white space, is exactly one valid
// JSON value.
Status validate(std::string_view text);

// The functions below take one valid JSON value without surrounding white
// space (as StreamReader or validate accepted it).

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
Kind kindOf(std::string_view value);
const char* kindName(Kind kind);  // "null", "bool", "number", "string", "array", "object"

// Calls fn(name, value) for each member of an object, in order, with the
// decoded member name and the member's exact value bytes.
void forEachMember(std::string_view object,
                   const std::function<void(const std::string& name, std::string_view value)>& fn);

// Calls fn(value) for each element of an array, in order.
void forEachElement(std::string_view array, const std::function<void(std::string_view value)>& fn);

// The text of a string value (quotes removed, escapes decoded).
std::string decodeString(std::string_view value);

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
