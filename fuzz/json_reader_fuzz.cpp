// Feeds the input through StreamReader twice, in one piece and in pieces
// whose sizes come from the input's first byte, and checks that both runs
// agree with each other, with validate() and with the in-memory functions.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "json_stream.h"
#include "json_value.h"
#include "text.h"

namespace json = support::json;

// A failed check aborts; libFuzzer then reports the input that caused it.
#define CHECK(condition) \
  do {                   \
    if (!(condition)) {  \
      std::abort();      \
    }                    \
  } while (0)

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Outcome {
  std::vector<std::string> values;
  bool clean = false;  // ended cleanly rather than with an error
  std::string error;
};

// The members that the reader listed while scanning `value` are those that
// walking it finds, and it lists exactly the flat objects of at most
// kMaxListedMembers members.
void checkListedMembers(std::string_view value,
                        std::optional<std::span<const json::Member>> listed) {
  bool flat = json::kindOf(value) == json::Kind::kObject;
  std::vector<json::Member> walked;
  size_t pos = json::internal::itemsBegin(value, '{');
  std::string_view name;
  std::string_view member;
  while (flat && json::internal::nextMember(value, pos, name, member)) {
    const json::Kind kind = json::kindOf(member);
    flat = kind != json::Kind::kObject && kind != json::Kind::kArray;
    walked.push_back({name, member});
  }
  const bool shouldList = flat && walked.size() <= json::Scanner::kMaxListedMembers;
  CHECK(listed.has_value() == shouldList);
  if (!listed) return;
  CHECK(listed->size() == walked.size());
  for (size_t i = 0; i < walked.size(); ++i) {
    CHECK((*listed)[i].name == walked[i].name && (*listed)[i].value == walked[i].value);
    // Views into the value itself, not copies.
    CHECK((*listed)[i].name.data() == walked[i].name.data());
  }
}

// Reads all of `text`. `pieceSize` gives the size of each read (0: as much
// as fits); with `interrupt`, every read is first refused with EINTR once.
template <typename PieceSize>
Outcome readAll(std::string_view text, PieceSize pieceSize, bool interrupt) {
  size_t delivered = 0;
  size_t lastReadFrom = 0;  // `delivered` when the latest read began
  int reads = 0;
  bool ended = false;
  bool interruptNext = interrupt;
  json::StreamReader reader([&](char* buffer, size_t capacity) -> ssize_t {
    // Nothing may be read after the end of input has been seen.
    CHECK(!ended);
    ++reads;
    lastReadFrom = delivered;
    if (interruptNext) {
      interruptNext = false;
      errno = EINTR;
      return -1;
    }
    interruptNext = interrupt;
    size_t n = pieceSize();
    if (n == 0 || n > capacity) n = capacity;
    if (n > text.size() - delivered) n = text.size() - delivered;
    text.copy(buffer, n, delivered);
    delivered += n;
    ended = n == 0;
    return static_cast<ssize_t>(n);
  });

  Outcome out;
  size_t pos = 0;  // where the previous value ended in `text`
  for (;;) {
    const int readsBefore = reads;
    auto next = reader.next();
    if (!next.ok()) {
      out.error = next.error().text();
      // The error repeats, and nothing more is read for it.
      const int readsAtError = reads;
      auto again = reader.next();
      CHECK(!again.ok() && again.error().text() == out.error);
      CHECK(reads == readsAtError);
      return out;
    }
    if (!next.value()) {
      while (pos < text.size() && isSpace(text[pos])) ++pos;
      CHECK(pos == text.size());
      out.clean = true;
      return out;
    }
    const std::string_view value = *next.value();
    // The value is the input's exact bytes after white space.
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    CHECK(!value.empty() && text.substr(pos, value.size()) == value);
    pos += value.size();
    // A value is handed over as soon as its last byte is in; a number needs
    // the byte after it, or the end of input.
    const bool isNumber = json::kindOf(value) == json::Kind::kNumber;
    if (reads > readsBefore) CHECK(isNumber ? lastReadFrom <= pos : lastReadFrom < pos);
    CHECK(isNumber ? (delivered > pos || ended) : delivered >= pos);
    checkListedMembers(value, reader.members());
    out.values.emplace_back(value);
  }
}

// Properties of one valid value and of the values inside it, walked without
// recursion. The walk is capped: deep inputs would otherwise cost time
// quadratic in their size.
void checkValue(std::string_view top) {
  std::vector<std::string> pending = {std::string(top)};
  int budget = 256;
  while (!pending.empty() && budget-- > 0) {
    const std::string value = std::move(pending.back());
    pending.pop_back();
    CHECK(json::validate(value).ok());
    const std::string compacted = json::compact(value);
    CHECK(json::validate(compacted).ok());
    CHECK(json::compact(compacted) == compacted);
    const json::Kind kind = json::kindOf(value);
    CHECK(json::kindOf(compacted) == kind);
    switch (kind) {
      case json::Kind::kNull:
        CHECK(value == "null");
        break;
      case json::Kind::kBool:
        CHECK(value == "true" || value == "false");
        break;
      case json::Kind::kNumber: {
        auto integer = json::decodeInt64(value);
        if (integer.ok()) CHECK(std::to_string(*integer) == value || value == "-0");
        break;
      }
      case json::Kind::kString: {
        const std::string text = json::decodeString(value);
        CHECK(support::isValidUTF8(text));
        const std::string_view body = std::string_view(value).substr(1, value.size() - 2);
        if (body.find('\\') == std::string_view::npos && support::isValidUTF8(body)) {
          CHECK(text == body);
        }
        break;
      }
      case json::Kind::kArray: {
        std::string rebuilt = "[";
        json::forEachElement(value, [&](std::string_view element) {
          if (rebuilt.size() > 1) rebuilt += ',';
          rebuilt += json::compact(element);
          pending.emplace_back(element);
        });
        CHECK(rebuilt + "]" == compacted);
        break;
      }
      case json::Kind::kObject: {
        size_t members = 0;
        json::forEachMember(value, [&](const std::string& name, std::string_view member) {
          CHECK(support::isValidUTF8(name));
          ++members;
          pending.emplace_back(member);
        });
        CHECK((members == 0) == (compacted == "{}"));
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = readAll(
      text, [] { return size_t{0}; }, false);

  const Outcome pieces =
      readAll(text, fuzz::PieceSizes(mode, size_t{1} << ((mode & 0x0f) % 13)), (mode & 0x10) != 0);

  // How the input is cut into reads changes nothing.
  CHECK(pieces.values == whole.values);
  CHECK(pieces.clean == whole.clean);
  CHECK(pieces.error == whole.error);

  // validate() accepts exactly the inputs that hold one value, and fails a
  // broken first value with the same error as the stream.
  const support::Status valid = json::validate(text);
  CHECK(valid.ok() == (whole.clean && whole.values.size() == 1));
  if (!whole.clean && whole.values.empty())
    CHECK(!valid.ok() && valid.error().text() == whole.error);

  for (const std::string& value : whole.values) checkValue(value);
  return 0;
}
