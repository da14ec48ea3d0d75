// The JSON grammar (RFC 8259, strict) as a resumable validator. StreamReader
// (json_stream.h) and validate() (json_value.h) are built on it; other code
// uses those.
//
// White space between tokens is space, tab, line feed and carriage return
// only. Inside strings, raw control characters (below U+0020) are errors;
// invalid UTF-8 is not (decodeString replaces it). Nesting deeper than
// kMaxDepth is an error: a value may hold kMaxDepth containers inside one
// another ("[" written 10,000 times, then "]" as often), one more is
// refused. Nothing here recurses.
//
// Syntax errors read "invalid character 'x' <where> at offset N": the byte
// as 'x', or as '\xNN' when it is not printable ASCII, and its offset in the
// input. Input that ends inside a value is "unexpected end of JSON input".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"

namespace support::json {

constexpr size_t kMaxDepth = 10000;

// The white space the grammar allows between tokens.
inline bool isWhiteSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

Error unexpectedEnd();
// "invalid character 'x' <where> at offset N".
Error invalidCharacter(unsigned char c, const char* where, uint64_t offset);

// Validates one JSON value fed in any number of pieces. Each byte is looked
// at once; open containers live on an explicit stack, so nesting costs
// memory, not call depth.
class Scanner {
 public:
  enum class Step { kNeedMore, kDone, kError };

  // Starts over on a new value.
  void reset();

  // Scans data[pos] up to data[end] and moves pos along. Stops just past the
  // last byte of a complete value (for a number: on the byte after it, which
  // is not part of the value), on the byte that is in error, or at `end`
  // when the value needs more bytes. Once in error, returns kError at once.
  Step scan(const char* data, size_t& pos, size_t end);

  // The input has ended after everything fed so far: only a top-level
  // number can be complete without a closing byte.
  Step finish();

  // The failure, with `base` added to its offset within the scanned buffer.
  Error error(uint64_t base) const;

  // Where a member of a top-level object lies: its name (quotes included)
  // and its value, as offsets from `data`. So that they hold, every scan()
  // of one value must be given `data` pointing at the value's first byte.
  struct MemberSpan {
    size_t nameBegin = 0;
    size_t nameEnd = 0;
    size_t valueBegin = 0;
    size_t valueEnd = 0;
  };
  static constexpr size_t kMaxListedMembers = 8;

  // After kDone: the members of the value, in order, when it is a flat
  // object (no member value is an object or an array) of at most
  // kMaxListedMembers members, as most requests are; the object is then
  // read without a second pass. nullopt for any other value.
  std::optional<std::span<const MemberSpan>> members() const {
    if (state_ != kDone || !listing_) return std::nullopt;
    return std::span<const MemberSpan>(members_.data(), memberCount_);
  }

 private:
  // Grouped by grammar rule. kDone and kError come last: scan() runs while
  // the state is below them.
  enum State : uint8_t {
    // Between tokens.
    kValue,         // a value starts here
    kValueOrClose,  // just after '['
    kKey,           // after ',' in an object
    kKeyOrClose,    // just after '{'
    kColon,         // after an object key
    kAfterValue,    // after a value in a container: ',' or the closing bracket
    // In a string.
    kString,
    kEscape,  // after a backslash
    kHex,     // in the four hex digits of "\u"
    // In a number.
    kMinus,    // after a leading '-'
    kZero,     // integer part ended ("0", or digits already left behind)
    kInt,      // in the digits of an integer part
    kDot,      // after '.'
    kFrac,     // in the digits of a fraction
    kExpMark,  // after 'e' or 'E'
    kExpSign,  // after the exponent's sign
    kExp,      // in the digits of an exponent
    // In true, false or null.
    kLiteral,
    kDone,
    kError,
  };
  using Byte = unsigned char;

  // The grammar rules. scanRule() takes one step by `state`: white space,
  // tokens and the strings between them, or as much of a number or
  // literal as lasts; it moves `state` on and returns where it stopped. On
  // an error it stops on the offending byte.
  const Byte* scanRule(State& state, const Byte* p, const Byte* stop);
  const Byte* inString(State& state, const Byte* p, const Byte* stop);
  const Byte* inNumber(State& state, const Byte* p, const Byte* stop);
  const Byte* inLiteral(State& state, const Byte* p, const Byte* stop);

  // Single bytes: true when taken, false when in error (`state` is then
  // kError).
  bool beginValue(State& state, const Byte* p);
  bool beginLiteral(State& state, const char* text);
  bool beginKey(State& state, const Byte* p);
  bool afterValue(State& state, const Byte* p);
  bool openContainer(State& state, Byte bracket);
  bool closeContainer(State& state, const Byte* p);
  void endString(State& state, const Byte* quote);
  bool escape(State& state, Byte c);
  // A value has ended just before `end`: the whole top-level value, or one
  // inside a container.
  void endValue(State& state, const Byte* end);

  // Failures set `state` to kError and keep the message; the message is
  // built out of line.
  bool fail(State& state, Byte c, const char* where);
  const Byte* failAt(State& state, const Byte* p, const char* where);
  bool failTooDeep(State& state);
  bool failInLiteral(Byte c);
  bool failWith(Byte c, const char* where);
  bool failWith(const char* message);

  State state_ = kValue;
  bool inKey_ = false;   // the string being scanned is an object key
  uint8_t hexLeft_ = 0;  // hex digits still due in a \u escape
  const char* literal_ = nullptr;
  size_t literalPos_ = 0;
  std::vector<Byte> stack_;  // '{' or '[' for each open container
  // The members of a top-level object, while it stays flat and they are
  // few enough: while listing_ is set, the scanner is inside that object
  // and nowhere deeper.
  const Byte* base_ = nullptr;  // `data` of the current scan()
  bool listing_ = false;
  uint8_t memberCount_ = 0;
  std::array<MemberSpan, kMaxListedMembers> members_;
  std::string message_;
  size_t errorPos_ = 0;
  bool hasOffset_ = false;
};

}  // namespace support::json
