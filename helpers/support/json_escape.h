// JSON string literals: how the writer and the response encoder escape text.
//
// Strings are written as JSON requires, plus: U+2028 and U+2029 always as
// \u2028 and \u2029; every byte that is not part of a valid UTF-8 sequence
// as U+FFFD; and, only when HTML escaping is on, "<", ">" and "&" as
// \u003c, \u003e and \u0026. A literal is appended to a string, or written
// piece by piece to an Output, so that a large one never has to be held
// whole.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "chunked_text.h"

namespace support::json {

// Receives a JSON text piece by piece, in order. A piece is valid only for
// the duration of the call.
//
// A response is written in many small pieces, so a piece that fits the
// room an implementation offers (from `next_` up to `limit_`) is copied
// there without a call; only one that does not fit goes to overflow().
class Output {
 public:
  void write(std::string_view piece) {
    if (piece.size() <= static_cast<size_t>(limit_ - next_)) [[likely]] {
      if (!piece.empty()) std::memcpy(next_, piece.data(), piece.size());
      next_ += piece.size();
      return;
    }
    overflow(piece);
  }

 protected:
  ~Output() = default;

  // Takes a piece larger than the room left; may offer new room.
  virtual void overflow(std::string_view piece) = 0;

  char* next_ = nullptr;
  char* limit_ = nullptr;
};

// An Output that appends to a string.
class StringOutput final : public Output {
 public:
  explicit StringOutput(std::string& out) : out_(out) {}

 private:
  void overflow(std::string_view piece) override { out_.append(piece); }

  std::string& out_;
};

// Appends `text` as a JSON string literal, quotes included.
void appendString(std::string& out, std::string_view text, bool escapeHTML);

// Writes `text` as a JSON string literal, quotes included, to `out`: short
// pieces gathered a few KiB at a time, long runs that need no escape as
// they lie.
void writeString(Output& out, std::string_view text, bool escapeHTML);

// writeString for a text held in chunks, which are released one by one as
// they are written, so that the text and its literal are never both held
// whole. `text` is left empty.
void writeChunks(Output& out, ChunkedText&& text, bool escapeHTML);

}  // namespace support::json
