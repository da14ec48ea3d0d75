// Cuts a byte stream into consecutive top-level JSON values.
//
// StreamReader validates each value completely (json_scanner.h has the
// grammar and its limits) and hands over the value's exact bytes as soon as
// its last byte has arrived, without waiting for more input; only a
// top-level number needs the byte after it, or the end of input, to end.
// The functions of json_value.h then work on such a value in memory.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "error.h"
#include "json_scanner.h"

namespace support::json {

// An object member as written: its name with quotes and escapes, and its
// value's exact bytes.
struct Member {
  std::string_view name;
  std::string_view value;
};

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
  //  - an error for a syntax error (its offset counts from the start of the
  //    stream), input that ends inside a value, nesting deeper than
  //    kMaxDepth, or a failed read.
  // After an error the reader is unusable: later calls repeat the error.
  Result<std::optional<std::string_view>> next();

  // The members of the value that next() returned last, when it is a flat
  // object (no member value is an object or an array) of at most
  // Scanner::kMaxListedMembers members, as most requests are: each member's
  // name as written (quotes and escapes included) and its value's exact
  // bytes, as internal::nextMember finds them, found while the value was
  // scanned. nullopt for any other value, or after an error. Valid until
  // the next call of next().
  std::optional<std::span<const Member>> members();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace support::json
