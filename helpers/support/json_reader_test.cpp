/*
 * Exercises the JSON validator, the stream reader and the in-memory helpers against fixed
 * expectations. The tables of valid and invalid texts go through both validate() and StreamReader,
 * so the two entry points are held to the same grammar and the same messages. Stream tests build a
 * ReadFn that controls how the bytes are cut into reads, drain the reader, and compare the
 * outcomes as plain strings. Where the number of reads matters, a scripted source counts them, and
 * a real pipe shows that a value is handed over while the writer is still open. The remaining
 * tests call the helpers directly on small values.
 */
#include "json_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace support::json {
namespace {

using namespace std::string_literals;

// Hands out `text` in pieces of `sizes` (the last size repeats), then end of
// input.
ReadFn pieces(std::string text, std::vector<size_t> sizes) {
  // The position in the text and in the list of sizes lives in the closure, which is why the
  // lambda is mutable: each call carries on where the last one stopped.
  return [text = std::move(text), sizes = std::move(sizes), pos = size_t{0}, index = size_t{0}](
             char* buffer, size_t capacity) mutable -> ssize_t {
    // The index is held at the last entry, so {5, SIZE_MAX} gives 5 bytes and then as much as
    // fits. `sizes` needs at least one entry, because size() - 1 would wrap around on an empty
    // list.
    const size_t size = sizes[std::min(index++, sizes.size() - 1)];
    // Once the text is used up the remainder is 0, so n is 0 and the reader takes that as the end
    // of input. A size of 0 in the list would end the input early in the same way.
    const size_t n = std::min({size, capacity, text.size() - pos});
    text.copy(buffer, n, pos);
    pos += n;
    return static_cast<ssize_t>(n);
  };
}

// SIZE_MAX leaves the reader's free buffer space as the only limit, so a text larger than that
// still arrives in several reads.
ReadFn whole(std::string text) { return pieces(std::move(text), {SIZE_MAX}); }

// One outcome of next() as text: the value, "<end>" or "error: ...".
std::string outcome(const Result<std::optional<std::string_view>>& result) {
  // The markers cannot be mistaken for values: no JSON value starts with '<' or 'e', and string
  // values keep their quotes.
  if (!result.ok()) return "error: " + result.error().text();
  if (!result.value().has_value()) return "<end>";
  // The view is valid only until the next call of next(), so the bytes are copied out here.
  return std::string(*result.value());
}

// Every outcome up to and including the clean end or the first error.
std::vector<std::string> readAll(ReadFn read) {
  StreamReader reader(std::move(read));
  std::vector<std::string> out;
  for (;;) {
    out.push_back(outcome(reader.next()));
    // The reader repeats an error on each later call, so the loop has to stop at the first one or
    // it would never end.
    if (out.back() == "<end>" || out.back().starts_with("error: ")) return out;
  }
}

// nested(3) is "[[[]]]": the innermost array is empty and counts as a level.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// nestedObjects(2) is {"a":{"a":1}}. Each level adds a 5-byte prefix, which the depth tests use to
// work out their error offset.
std::string nestedObjects(size_t depth) {
  std::string out;
  for (size_t k = 0; k < depth; ++k) out += "{\"a\":";
  out += "1";
  return out + std::string(depth, '}');
}

// Entries carry no surrounding white space, since the stream tests expect exactly these bytes
// back. Lone surrogate escapes and invalid UTF-8 belong here because the scanner accepts them;
// replacing them is left to decodeString(). "1e999" passes since only the syntax of a number is
// checked, not its range.
const char* const kValidValues[] = {
    "0",
    "-0",
    "1",
    "-1",
    "1234567890",
    "1.5",
    "-1.5",
    "0.0",
    "1e5",
    "1E5",
    "1e+5",
    "1e-5",
    "1.5E-10",
    "-0.0e0",
    "123456789012345678901234567890",
    "1e999",
    R"("")",
    R"("a")",
    R"("\u0000")",
    R"("\ud83d\ude00")",
    R"("\"\\\/\b\f\n\r\t")",
    R"("\uABCD\uabcd")",
    R"("\ud800")",
    "\"\xc3\xa9\"",
    "\"\xff\xfe\"",
    "\"\x7f\"",
    "true",
    "false",
    "null",
    "[]",
    "{}",
    "[1,2,3]",
    R"({"a":1})",
    "[ 1 , [ ] , { } ]",
    "{\t\"a\" :\r\n[ true , null ] }",
    R"({"a":{"b":[{"c":"d"}]}})",
    R"(["\"]"])",
    R"({"}":"{"})",
    R"({"a\\":"b"})",
};

TEST(Validate, AcceptsValidValues) {
  for (const char* text : kValidValues) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(validate(text).ok());
    // The trailing white space takes numbers down another path: here the line feed ends "12",
    // while in the bare text above only finish() can end it.
    EXPECT_TRUE(validate(" \t\r\n"s + text + "\n ").ok());
  }
}

// The text is a std::string, not a C string, so that a case can contain a NUL byte.
struct InvalidCase {
  std::string text;
  const char* error;
};

// Messages are those of validate(), with zero-based byte offsets. In "1e+-1" the bytes '1', 'e'
// and '+' are accepted and the second sign is refused at offset 3. In "01" the number is complete
// after '0', so the '1' is reported as trailing data. Text that merely stops too soon gets a
// message without an offset.
const InvalidCase kInvalidValues[] = {
    {"", "unexpected end of JSON input"},
    {" \t\r\n", "unexpected end of JSON input"},
    {"01", "invalid character '1' after top-level value at offset 1"},
    {"+1", "invalid character '+' looking for beginning of value at offset 0"},
    {".5", "invalid character '.' looking for beginning of value at offset 0"},
    {"1.", "unexpected end of JSON input"},
    {"1.e5", "invalid character 'e' after decimal point in numeric literal at offset 2"},
    {"-", "unexpected end of JSON input"},
    {"-a", "invalid character 'a' in numeric literal at offset 1"},
    {"--1", "invalid character '-' in numeric literal at offset 1"},
    {"1e", "unexpected end of JSON input"},
    {"1e+", "unexpected end of JSON input"},
    {"1ea", "invalid character 'a' in exponent of numeric literal at offset 2"},
    {"1e+-1", "invalid character '-' in exponent of numeric literal at offset 3"},
    {"NaN", "invalid character 'N' looking for beginning of value at offset 0"},
    {"Infinity", "invalid character 'I' looking for beginning of value at offset 0"},
    {"-Infinity", "invalid character 'I' in numeric literal at offset 1"},
    {"tru", "unexpected end of JSON input"},
    {"True", "invalid character 'T' looking for beginning of value at offset 0"},
    {"trUe", "invalid character 'U' in literal true (expecting 'u') at offset 2"},
    {"nul", "unexpected end of JSON input"},
    {"nulll", "invalid character 'l' after top-level value at offset 4"},
    {"fals e", "invalid character ' ' in literal false (expecting 'e') at offset 4"},
    {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
    {"[,1]", "invalid character ',' looking for beginning of value at offset 1"},
    {"[1 2]", "invalid character '2' after array element at offset 3"},
    {"[1}", "invalid character '}' after array element at offset 2"},
    {R"({"a":1,})", "invalid character '}' looking for beginning of object key string at offset 7"},
    {"{a:1}", "invalid character 'a' looking for beginning of object key string at offset 1"},
    {"{1:1}", "invalid character '1' looking for beginning of object key string at offset 1"},
    {R"({"a" 1})", "invalid character '1' after object key at offset 5"},
    {R"({"a":})", "invalid character '}' looking for beginning of value at offset 5"},
    {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair at offset 7"},
    {R"({"a":1])", "invalid character ']' after object key:value pair at offset 6"},
    {"]", "invalid character ']' looking for beginning of value at offset 0"},
    {"}", "invalid character '}' looking for beginning of value at offset 0"},
    {"\"a\x01\"", "invalid character '\\x01' in string literal at offset 2"},
    {"\"\0\""s, "invalid character '\\x00' in string literal at offset 1"},
    {"\"\t\"", "invalid character '\\x09' in string literal at offset 1"},
    {"\"\n\"", "invalid character '\\x0a' in string literal at offset 1"},
    {"\"\x1f\"", "invalid character '\\x1f' in string literal at offset 1"},
    {R"("\x")", "invalid character 'x' in string escape code at offset 2"},
    {R"("\U0041")", "invalid character 'U' in string escape code at offset 2"},
    {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape at offset 5"},
    {R"("\u12")", "invalid character '\"' in \\u hexadecimal character escape at offset 5"},
    {R"("abc)", "unexpected end of JSON input"},
    {"'a'", "invalid character '\\'' looking for beginning of value at offset 0"},
    {"\f1", "invalid character '\\x0c' looking for beginning of value at offset 0"},
    {"\v1", "invalid character '\\x0b' looking for beginning of value at offset 0"},
    {"\xc2\xa0"
     "1",
     "invalid character '\\xc2' looking for beginning of value at offset 0"},
    {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value at offset 0"},
    {"1 2", "invalid character '2' after top-level value at offset 2"},
    {"{}{}", "invalid character '{' after top-level value at offset 2"},
    {"[", "unexpected end of JSON input"},
    {R"({"a")", "unexpected end of JSON input"},
    {R"({"a":)", "unexpected end of JSON input"},
};

TEST(Validate, RefusesInvalidValues) {
  for (const auto& c : kInvalidValues) {
    SCOPED_TRACE(c.text);
    const Status status = validate(c.text);
    // ASSERT rather than EXPECT, so that the error is not asked for when the text was accepted.
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
  }
}

TEST(StreamReader, ReadsEachValidValueAlone) {
  for (const char* text : kValidValues) {
    SCOPED_TRACE(text);
    const std::vector<std::string> want = {text, "<end>"};
    EXPECT_EQ(readAll(whole(text)), want);
    EXPECT_EQ(readAll(whole("\r\n\t "s + text + " \n")), want);
    // With one byte per read the scanner is left and entered again between any two bytes, so its
    // whole state has to survive from one scan() call to the next.
    EXPECT_EQ(readAll(pieces(text, {1})), want);
  }
}

// Several values of every kind, on one line and spread over lines, with a
// number last so that only the end of input can end it.
const std::string kStream =
    "{\"a\":[1,2.5e-3,\"x\\u00e9\\\\\\\"\"],\"b\":{}} 12 \"s\"true false "
    "null[]-0.5e+7{\"k\":\"v\"}\n"
    "[\n  1,\n  {\"x\" :\n\t\"y\"}\r\n]\n\"a\\\"b\"\"c\"0 -1";
// White space inside a value is kept byte for byte, as in the array that spans lines, while white
// space between values disappears. Some neighbours touch, such as "s" and true, or [] and -0.5e+7,
// so the end of a value must be found without a separator.
const std::vector<std::string> kStreamValues = {
    "{\"a\":[1,2.5e-3,\"x\\u00e9\\\\\\\"\"],\"b\":{}}",
    "12",
    "\"s\"",
    "true",
    "false",
    "null",
    "[]",
    "-0.5e+7",
    "{\"k\":\"v\"}",
    "[\n  1,\n  {\"x\" :\n\t\"y\"}\r\n]",
    "\"a\\\"b\"",
    "\"c\"",
    "0",
    "-1",
    "<end>",
};

TEST(StreamReader, ReadsSeveralValuesPerLineAndValuesSpanningLines) {
  EXPECT_EQ(readAll(whole(kStream)), kStreamValues);
}

TEST(StreamReader, ReadsOneByteAtATime) { EXPECT_EQ(readAll(pieces(kStream, {1})), kStreamValues); }

TEST(StreamReader, ReadsInputSplitAtEveryPosition) {
  // A read of 0 bytes is the end of input, so every piece holds a byte.
  for (size_t split = 1; split < kStream.size(); ++split) {
    SCOPED_TRACE(split);
    // The first read ends at `split` and the second brings the rest, so each token, escape and
    // number of the stream gets cut at each of its inner positions.
    EXPECT_EQ(readAll(pieces(kStream, {split, SIZE_MAX})), kStreamValues);
  }
}

TEST(StreamReader, ReadsInputInUnevenPieces) {
  for (size_t size = 2; size < 40; ++size) {
    SCOPED_TRACE(size);
    // For size 2 the reads are 2, 2 and then 6 bytes each. No entry can be 0, which would pass for
    // the end of input.
    EXPECT_EQ(readAll(pieces(kStream, {size, size / 2 + 1, 3 * size})), kStreamValues);
  }
}

TEST(StreamReader, TellsCleanEndFromValueCutShort) {
  struct Case {
    std::string input;
    std::vector<std::string> outcomes;
  };
  const std::string cutShort = "error: unexpected end of JSON input";
  // Each list runs up to the clean end or the error. "0123" gives 0 and 123 because a leading zero
  // completes the integer part. In "12x" the 'x' ends the number and is then refused as the start
  // of the next value, with its offset counted from the start of the stream.
  const Case cases[] = {
      {"", {"<end>"}},
      {" \t\r\n ", {"<end>"}},
      {"{} \n", {"{}", "<end>"}},
      {"12", {"12", "<end>"}},
      {"12\n", {"12", "<end>"}},
      {"0123", {"0", "123", "<end>"}},
      {"{\"a\":1", {cutShort}},
      {"{\"a\":", {cutShort}},
      {"{\"a\"", {cutShort}},
      {"{", {cutShort}},
      {"[1,2", {cutShort}},
      {"[1,", {cutShort}},
      {"\"abc", {cutShort}},
      {"\"\\", {cutShort}},
      {"\"\\u12", {cutShort}},
      {"tru", {cutShort}},
      {"-", {cutShort}},
      {"1.", {cutShort}},
      {"1e", {cutShort}},
      {"1e-", {cutShort}},
      {"{} {", {"{}", cutShort}},
      {"[1] [2", {"[1]", cutShort}},
      {"{}x", {"{}", "error: invalid character 'x' looking for beginning of value at offset 2"}},
      {"1 2 x",
       {"1", "2", "error: invalid character 'x' looking for beginning of value at offset 4"}},
      {"12x", {"12", "error: invalid character 'x' looking for beginning of value at offset 2"}},
      {"\f", {"error: invalid character '\\x0c' looking for beginning of value at offset 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(readAll(whole(c.input)), c.outcomes);
    // Reading byte by byte makes fill() drop handed-over bytes and move the rest to the front of
    // the buffer; the reported offsets must not change because of that.
    EXPECT_EQ(readAll(pieces(c.input, {1})), c.outcomes);
  }
}

TEST(StreamReader, RefusesEveryInvalidValue) {
  for (const auto& c : kInvalidValues) {
    SCOPED_TRACE(c.text);
    // The stream reads on after a complete value, so only its first outcome
    // is comparable with validate(); empty input is a clean end there.
    const std::string first = readAll(whole(c.text)).front();
    // These texts begin with a complete value, which the stream hands over before it meets the
    // rest: "1 2" gives "1" first, and "nulll" gives "null".
    if (validate(c.text).error().text().find("after top-level value") != std::string::npos) {
      EXPECT_FALSE(first.starts_with("error: "));
    } else if (c.text.find_first_not_of(" \t\r\n") == std::string::npos) {
      EXPECT_EQ(first, "<end>");
    } else {
      EXPECT_EQ(first, "error: "s + c.error);
    }
  }
}

// A reader over scripted pieces that fails the test when it is asked for
// more than the script holds: the value must have been handed over by then.
class ScriptedInput {
 public:
  explicit ScriptedInput(std::vector<std::string> script) : script_(std::move(script)) {}

  ReadFn fn() {
    // The closure points back at this object, so the ScriptedInput must stay in place and outlive
    // the reader that uses it.
    return [this](char* buffer, size_t capacity) -> ssize_t {
      ++reads_;
      if (next_ == script_.size()) {
        ADD_FAILURE() << "read after the last scripted piece";
        // Reporting the end of input lets next() return, so an unwanted read shows up as a failed
        // test and not as a loop.
        return 0;
      }
      const std::string& piece = script_[next_++];
      // EXPECT is used because ASSERT macros can only stand in functions that return void, and
      // this lambda returns a count. The piece is copied whole, so it has to fit the space
      // offered.
      EXPECT_LE(piece.size(), capacity);
      piece.copy(buffer, piece.size());
      return static_cast<ssize_t>(piece.size());
    };
  }
  int reads() const { return reads_; }

 private:
  std::vector<std::string> script_;
  size_t next_ = 0;
  int reads_ = 0;
};

std::vector<std::string> bytesOf(std::string_view text) {
  std::vector<std::string> out;
  for (char c : text) out.emplace_back(1, c);
  return out;
}

TEST(StreamReader, HandsOverValueWithoutReadingFurther) {
  // Top-level numbers are left out, since they need one more byte or the end of input before they
  // are complete.
  const char* const values[] = {
      R"({"a":[1,"}"]})",
      "[true,{}]",
      R"("str\"ing")",
      "true",
      "false",
      "null",
      "[]",
      "{}",
      R"("")",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // This local variable hides the function whole() for the rest of the loop body.
    ScriptedInput whole({value});
    StreamReader reader(whole.fn());
    EXPECT_EQ(outcome(reader.next()), value);

    ScriptedInput byteByByte(bytesOf(value));
    StreamReader slow(byteByByte.fn());
    EXPECT_EQ(outcome(slow.next()), value);
    // One read per byte of the value means that the last byte alone was enough to complete it.
    EXPECT_EQ(byteByByte.reads(), static_cast<int>(std::string_view(value).size()));
  }
}

TEST(StreamReader, HandsOverBufferedValuesWithoutReadingFurther) {
  // The first piece holds three complete values, so a single read serves three calls. The fourth
  // value is split, and it takes both remaining pieces to finish "null", which makes three reads
  // in all.
  ScriptedInput input({"{\"a\":1}\n[2] \"three\"", " nu", "ll"});
  StreamReader reader(input.fn());
  EXPECT_EQ(outcome(reader.next()), "{\"a\":1}");
  EXPECT_EQ(outcome(reader.next()), "[2]");
  EXPECT_EQ(outcome(reader.next()), "\"three\"");
  EXPECT_EQ(input.reads(), 1);
  EXPECT_EQ(outcome(reader.next()), "null");
  EXPECT_EQ(input.reads(), 3);
}

TEST(StreamReader, EndsTopLevelNumberAtFollowingByteOrEndOfInput) {
  ScriptedInput followed({"1", "2", " "});
  StreamReader reader(followed.fn());
  EXPECT_EQ(outcome(reader.next()), "12");
  // After "1" and "2" the number could still go on; only the space in the third piece settles that
  // it is 12.
  EXPECT_EQ(followed.reads(), 3);

  // The empty piece makes the read return 0, which is the end of input and completes the number
  // joined from "-1" and "2.5".
  ScriptedInput ended({"-1", "2.5", ""});
  StreamReader atEnd(ended.fn());
  EXPECT_EQ(outcome(atEnd.next()), "-12.5");
  // The end of input is remembered, not asked for again.
  EXPECT_EQ(outcome(atEnd.next()), "<end>");
  EXPECT_EQ(ended.reads(), 3);
}

TEST(StreamReader, RepeatsErrorWithoutReadingFurther) {
  ScriptedInput input({"[1,]", "{}"});
  StreamReader reader(input.fn());
  const std::string error =
      "error: invalid character ']' looking for beginning of value at offset 3";
  EXPECT_EQ(outcome(reader.next()), error);
  EXPECT_EQ(outcome(reader.next()), error);
  // The second piece is never fetched: the failure is stored, and next() returns it before
  // touching the input.
  EXPECT_EQ(input.reads(), 1);
}

// A pipe whose writer stays open: a reader that wanted more input than the
// value would block for good, so each next() gets a deadline.
class PipeInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    closeWriter();
    close(fds_[0]);
  }
  void write(std::string_view text) {
    // The global scope is named because this member function hides the system call. Nothing may be
    // reading yet, so the text has to be small enough for the pipe to hold it. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    // The -1 marks the descriptor as closed, so TearDown() can call this again after a test has
    // already closed the writer.
    fds_[1] = -1;
  }
  std::string next(StreamReader& reader) {
    // next() runs on its own thread so that the wait can be given up. Capturing by reference works
    // because get() below waits for that thread before this function returns.
    auto pending = std::async(std::launch::async, [&] { return outcome(reader.next()); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Closing the write end makes the blocked read return 0, so next() finishes. Without this,
      // get() would wait forever and the failure would never be reported.
      closeWriter();
      ADD_FAILURE() << "next() waited for input after a complete value";
    }
    return pending.get();
  }

  // Read end first, then write end, as pipe() fills them. The reader does not own its descriptor,
  // so the fixture closes both.
  int fds_[2] = {-1, -1};
};

TEST_F(PipeInput, HandsOverValueWhileWriterKeepsPipeOpen) {
  StreamReader reader = StreamReader::fromFd(fds_[0]);
  // The write ends in the middle of a second value. The "[1" stays buffered when the object is
  // handed over, and the next write completes it.
  write("{\"id\":\"1\",\n\"method\":\"ping\"} [1");
  EXPECT_EQ(next(reader), "{\"id\":\"1\",\n\"method\":\"ping\"}");
  write(",2]");
  EXPECT_EQ(next(reader), "[1,2]");
  write("\"x\"");
  EXPECT_EQ(next(reader), "\"x\"");
  closeWriter();
  EXPECT_EQ(next(reader), "<end>");
}

TEST(StreamReader, RetriesInterruptedReads) {
  const std::string text = "{\"a\":[1,2]} 3";
  ReadFn read = [text, pos = size_t{0}, interrupt = true](char* buffer, size_t) mutable -> ssize_t {
    // The flag starts true and is flipped first, so the calls alternate: EINTR, one byte, EINTR,
    // one byte. The final read of 0 bytes comes after an interruption as well.
    interrupt = !interrupt;
    if (!interrupt) {
      errno = EINTR;
      return -1;
    }
    if (pos == text.size()) return 0;
    buffer[0] = text[pos++];
    return 1;
  };
  const std::vector<std::string> want = {"{\"a\":[1,2]}", "3", "<end>"};
  EXPECT_EQ(readAll(std::move(read)), want);
}

TEST(StreamReader, ReportsFailedReadAndRepeatsIt) {
  int reads = 0;
  StreamReader reader([&reads](char* buffer, size_t) -> ssize_t {
    // The first read delivers an unfinished array, so the reader has to ask again, and that second
    // read fails.
    if (reads++ == 0) {
      std::string("[1,").copy(buffer, 3);
      return 3;
    }
    errno = EIO;
    return -1;
  });
  // The system's wording for EIO differs between platforms, so the expected text is built with
  // strerror() as well.
  const std::string error = "error: read input: "s + std::strerror(EIO);
  EXPECT_EQ(outcome(reader.next()), error);
  EXPECT_EQ(outcome(reader.next()), error);
  EXPECT_EQ(reads, 2);
}

TEST(StreamReader, AcceptsNestingUpToMaxDepth) {
  for (const std::string& value : {nested(kMaxDepth), nestedObjects(kMaxDepth)}) {
    const std::vector<std::string> want = {value, "<end>"};
    EXPECT_EQ(readAll(whole(value)), want);
    // Pieces of 7 bytes do not line up with the 5-byte object prefix, so the cuts move through all
    // positions of it.
    EXPECT_EQ(readAll(pieces(value, {7})), want);
    EXPECT_TRUE(validate(value).ok());
  }
}

TEST(StreamReader, RefusesNestingDeeperThanMaxDepth) {
  struct Case {
    std::string value;
    const char* error;
  };
  // The offset is that of the first bracket too many. Bracket number 10,001 stands at offset
  // 10,000 in an array nest and at 10,000 * 5 = 50,000 in an object nest. The million brackets
  // show that scanning stops at the limit and does not run on to the end of the text.
  const Case cases[] = {
      {nested(kMaxDepth + 1), "exceeded max depth at offset 10000"},
      {nestedObjects(kMaxDepth + 1), "exceeded max depth at offset 50000"},
      {std::string(1000000, '['), "exceeded max depth at offset 10000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(readAll(whole(c.value)), std::vector<std::string>{"error: "s + c.error});
    EXPECT_EQ(validate(c.value).error().text(), c.error);
  }
}

TEST(StreamReader, ReadsLongStreamOfSmallValues) {
  std::string text;
  std::vector<std::string> want;
  for (int k = 0; k < 50000; ++k) {
    want.push_back("{\"n\":" + std::to_string(k) + "}");
    text += want.back() + (k % 3 == 0 ? "\n" : " ");
  }
  want.push_back("<end>");
  // The text is roughly 589,000 bytes, and 4093 does not line up with the values, so many reads
  // end inside a value whose first part must be moved to the front of the buffer.
  EXPECT_EQ(readAll(pieces(text, {4093})), want);
}

TEST(StreamReader, CountsErrorOffsetOverWholeStream) {
  std::string text;
  for (int k = 0; k < 10000; ++k) text += "[1] ";
  text += "x";
  const std::vector<std::string> outcomes = readAll(pieces(text, {1000}));
  // 10,000 arrays and the final error. Each "[1] " is 4 bytes, which puts the 'x' at offset
  // 40,000, long after the earlier bytes have left the buffer.
  ASSERT_EQ(outcomes.size(), 10001u);
  EXPECT_EQ(outcomes.back(),
            "error: invalid character 'x' looking for beginning of value at offset 40000");
}

TEST(StreamReader, ReadsLargeValueBetweenSmallOnes) {
  // A little over 4 MiB in one value, so the buffer has to grow several times over. The read after
  // the last small value then finds a large and empty buffer, which fill() cuts to half its size.
  std::string big = "[\"" + std::string(3 << 20, 'a') + "\",\"" + std::string(1 << 20, 'b') + "\"]";
  const std::vector<std::string> want = {"1", big, "{}", "<end>"};
  EXPECT_EQ(readAll(pieces("1 " + big + "{}", {65536})), want);
  EXPECT_EQ(readAll(whole("1 " + big + "{}")), want);
}

TEST(KindOf, NamesEachKind) {
  struct Case {
    const char* value;
    Kind kind;
    const char* name;
  };
  const Case cases[] = {
      {"null", Kind::kNull, "null"},       {"true", Kind::kBool, "bool"},
      {"false", Kind::kBool, "bool"},      {"0", Kind::kNumber, "number"},
      {"-1.5e3", Kind::kNumber, "number"}, {R"("x")", Kind::kString, "string"},
      {"[1]", Kind::kArray, "array"},      {R"({"a":1})", Kind::kObject, "object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(kindOf(c.value), c.kind);
    EXPECT_STREQ(kindName(kindOf(c.value)), c.name);
  }
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A list of pairs rather than a map, so that the order and repeated names can be checked.
Members membersOf(std::string_view object) {
  Members out;
  forEachMember(object, [&](const std::string& name, std::string_view value) {
    out.emplace_back(name, std::string(value));
  });
  return out;
}

std::vector<std::string> elementsOf(std::string_view array) {
  std::vector<std::string> out;
  forEachElement(array, [&](std::string_view value) { out.emplace_back(value); });
  return out;
}

TEST(ForEachMember, GivesDecodedNamesAndExactValuesInOrder) {
  const Members want = {
      {"a", "1"},        {"bA", R"([ 1, {"x": "}"} ])"}, {"c", R"({"d":null})"}, {"a", R"("two")"},
      {"e\"", "-1.5e3"}, {"\xef\xbf\xbd", "true"},
  };
  // The input mixes raw and ordinary literals because a raw one would keep \n and \xff as written,
  // and this test needs the actual line feed and byte.
  EXPECT_EQ(membersOf(R"({ "a" : 1 , "b\u0041" : [ 1, {"x": "}"} ] , "c":{"d":null},)"
                      R"("a":"two" , "e\"" :)"
                      "\n-1.5e3,\"\xff\":true }"),
            want);
  EXPECT_EQ(membersOf("{}"), Members{});
  EXPECT_EQ(membersOf("{ \n }"), Members{});
}

TEST(ForEachElement, GivesExactValuesInOrder) {
  // The comma in "a,b" and the bracket in "]" are string content, so they neither split nor end
  // the array.
  const std::vector<std::string> want = {
      "1", R"("a,b")", "[ [ ] ]", R"({ "k" : [ 2 ] })", "true", "null", "-0.5", R"("]")",
  };
  EXPECT_EQ(elementsOf(R"([ 1 , "a,b" , [ [ ] ] , { "k" : [ 2 ] } , true,null,-0.5,"]"])"), want);
  EXPECT_EQ(elementsOf("[]"), std::vector<std::string>{});
  EXPECT_EQ(elementsOf("[ ]"), std::vector<std::string>{});
}

TEST(ForEachElement, WalksMaxDepthWithoutRecursing) {
  const std::string deep = nested(kMaxDepth);
  EXPECT_EQ(kindOf(deep), Kind::kArray);
  // The outermost array has a single element, the same nest one level shallower. Finding its end
  // means counting all the brackets inside it.
  EXPECT_EQ(elementsOf(deep), std::vector<std::string>{nested(kMaxDepth - 1)});
  EXPECT_EQ(compact(deep), deep);

  const std::string deepObject = nestedObjects(kMaxDepth);
  EXPECT_EQ(membersOf(deepObject), (Members{{"a", nestedObjects(kMaxDepth - 1)}}));
}

TEST(DecodeString, DecodesEscapesAndReplacesInvalidText) {
  struct Case {
    std::string value;
    std::string text;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("a\u0000b")", "a\0b"s},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud800")", fffd},
      {R"("\udc00")", fffd},
      {R"("\ud800x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\ude00\ud83d")", fffd + fffd},
      {"\"\xff\"", fffd},
      {"\"a\xfe\xff"
       "b\"",
       "a" + fffd + fffd + "b"},
      {"\"\xe2\x82\"", fffd + fffd},
      {"\"\xc0\xaf\"", fffd + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},
      {"\"\xf4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\"\xef\xbf\xbd\"", fffd},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(decodeString(c.value), c.text);
  }
}

TEST(DecodeInt64, DecodesPlainIntegers) {
  struct Case {
    const char* number;
    int64_t value;
  };
  // The last two entries are the ends of the range. The negative end has a magnitude of 2^63, one
  // more than the positive end allows, so the limit depends on the sign.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-7", -7},
      {"1234567890123", 1234567890123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const Result<int64_t> result = decodeInt64(c.number);
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(*result, c.value);
  }
}

TEST(DecodeInt64, RefusesFractionsExponentsAndOverflow) {
  struct Case {
    std::string number;
    std::string error;
  };
  // 18446744073709551616 is 2^64, whose magnitude wraps to 0 in 64 bits; the overflow flag, not
  // the limit, is what refuses it. Digits are read up to the first other byte, so "-1.5e3" is
  // refused for its fraction before the exponent is seen. The 100-digit number is shown as 40
  // digits and "...".
  const Case cases[] = {
      {"1.0", "number 1.0 has a fraction"},
      {"-1.5e3", "number -1.5e3 has a fraction"},
      {"1e2", "number 1e2 has an exponent"},
      {"-1E+2", "number -1E+2 has an exponent"},
      {"9223372036854775808", "number 9223372036854775808 does not fit a 64-bit integer"},
      {"-9223372036854775809", "number -9223372036854775809 does not fit a 64-bit integer"},
      {"18446744073709551616", "number 18446744073709551616 does not fit a 64-bit integer"},
      {"184467440737095516150", "number 184467440737095516150 does not fit a 64-bit integer"},
      {std::string(100, '9'),
       "number " + std::string(40, '9') + "... does not fit a 64-bit integer"},
      {"", "invalid number \"\""},
      {"-", "invalid number \"-\""},
      {"01", "invalid number \"01\""},
      {"true", "invalid number \"true\""},
      {"12x", "invalid number \"12x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const Result<int64_t> result = decodeInt64(c.number);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.error);
  }
}

TEST(Compact, RemovesWhiteSpaceOutsideStrings) {
  struct Case {
    const char* value;
    const char* compacted;
  };
  // In "\" " the escaped quote does not close the string, so the space after it stays. In "a\\"
  // the second backslash is itself escaped, so the quote does close the string and the spaces
  // behind it go.
  const Case cases[] = {
      {R"({ "a" : [ 1 , 2 ] })", R"({"a":[1,2]})"},
      {R"([ " a b " , "\" " ])", R"([" a b ","\" "])"},
      {R"({"a\\" : " "})", R"({"a\\":" "})"},
      {"[\n\t1\r\n]", "[1]"},
      {R"("\\")", R"("\\")"},
      {"12", "12"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(compact(c.value), c.compacted);
  }
}

TEST(MatchField, MatchesExactlyThenUnderSimpleCaseFolding) {
  struct Case {
    std::vector<std::string_view> fields;
    const char* name;
    int index;
  };
  const std::vector<std::string_view> request = {"id", "method", "params"};
  // An exact match wins over an earlier folded one: "NAME" gives 2 although "Name" at index 0 also
  // matches when case is ignored. "nAmE" has no exact match and gets the first folded one, index
  // 0. An empty field list gives -1.
  const Case cases[] = {
      {request, "id", 0},
      {request, "ID", 0},
      {request, "Id", 0},
      {request, "METHOD", 1},
      {request, "Params", 2},
      {request, "jsonrpc", -1},
      {request, "", -1},
      {request, "ids", -1},
      {request, "i d", -1},
      {{"Name", "name", "NAME"}, "name", 1},
      {{"Name", "name", "NAME"}, "NAME", 2},
      {{"Name", "name", "NAME"}, "nAmE", 0},
      {{"kid", "sub"}, "\u212Aid", 0},  // KELVIN SIGN
      {{"kid", "sub"}, "KID", 0},
      {{"kid", "sub"}, "\u017Fub", 1},  // LATIN SMALL LETTER LONG S
      {{"user_id", "user-id"}, "user_id", 0},
      {{"user_id", "user-id"}, "USER-ID", 1},
      {{"user_id"}, "user-id", -1},
      {{"user_id"}, "userid", -1},
      {{"userid"}, "user_id", -1},
      {{"userid"}, "user-id", -1},
      {{}, "id", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(matchField(c.name, c.fields), c.index);
  }
}

}  // namespace
}  // namespace support::json
