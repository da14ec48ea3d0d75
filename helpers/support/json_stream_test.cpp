/*
 * Checks that StreamReader yields the same values and errors however the bytes are split over
 * reads, and that it does not read on once a value is complete. Many tests wrap fixed text in a
 * ReadFn, call next() until the clean end or the first error, and compare the outcomes as strings.
 * Others script each read and count the calls, or put a real pipe behind the reader. The member
 * tests compare what members() listed during the scan with a separate walk over the same object.
 */
#include "json_stream.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "json_test_cases.h"
#include "json_value.h"

namespace support::json {
namespace {

using namespace std::string_literals;

// Hands out `text` in pieces of `sizes` (the last size repeats), then end of
// input.
ReadFn pieces(std::string text, std::vector<size_t> sizes) {
  // Position and piece index live inside the lambda, so it runs through its text once. `sizes`
  // needs at least one entry, because sizes.size() - 1 would wrap on an empty vector, and a size
  // of 0 would look like the end of input.
  return [text = std::move(text), sizes = std::move(sizes), pos = size_t{0}, index = size_t{0}](
             char* buffer, size_t capacity) mutable -> ssize_t {
    const size_t size = sizes[std::min(index++, sizes.size() - 1)];
    // A piece is also cut to the room offered; the index has moved on by then, so the remainder
    // goes out under the next size. With the text used up, n is 0 on every further call.
    const size_t n = std::min({size, capacity, text.size() - pos});
    text.copy(buffer, n, pos);
    pos += n;
    return static_cast<ssize_t>(n);
  };
}

// SIZE_MAX never limits a piece, so the reader's free room does: text of up to 64 KiB comes in one
// read, longer text in several.
ReadFn whole(std::string text) { return pieces(std::move(text), {SIZE_MAX}); }

// One outcome of next() as text: the value, "<end>" or "error: ...".
std::string outcome(const Result<std::optional<std::string_view>>& result) {
  // No JSON value starts with '<' or with "error" (a string starts with its quote), so the three
  // kinds of outcome cannot be mistaken for one another.
  if (!result.ok()) return "error: " + result.error().text();
  if (!result.value().has_value()) return "<end>";
  // Copied, because the view is valid only until the next call of next().
  return std::string(*result.value());
}

// Every outcome up to and including the clean end or the first error.
std::vector<std::string> readAll(ReadFn read) {
  StreamReader reader(std::move(read));
  std::vector<std::string> out;
  for (;;) {
    out.push_back(outcome(reader.next()));
    // An error has to end the loop too: the reader repeats it on every later call.
    if (out.back() == "<end>" || out.back().starts_with("error: ")) return out;
  }
}

TEST(StreamReader, ReadsEachValidValueAlone) {
  for (const char* text : kValidValues) {
    SCOPED_TRACE(text);
    const std::vector<std::string> want = {text, "<end>"};
    EXPECT_EQ(readAll(whole(text)), want);
    // The padding must not show up in the value. For a number, the space after it ends the value
    // here, while in the check above only the end of input can.
    EXPECT_EQ(readAll(whole("\r\n\t "s + text + " \n")), want);
    // With one byte per read the scanner stops after each byte and must resume from its saved
    // state.
    EXPECT_EQ(readAll(pieces(text, {1})), want);
  }
}

// Several values of every kind, on one line and spread over lines, with a
// number last so that only the end of input can end it.
const std::string kStream =
    "{\"a\":[1,2.5e-3,\"x\\u00e9\\\\\\\"\"],\"b\":{}} 12 \"s\"true false "
    "null[]-0.5e+7{\"k\":\"v\"}\n"
    "[\n  1,\n  {\"x\" :\n\t\"y\"}\r\n]\n\"a\\\"b\"\"c\"0 -1";
// White space inside a value is kept as written, while white space between values is gone.
// Neighbours such as "s"true and null[]-0.5e+7 check that a value may start right after the last
// byte of the one before.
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
    EXPECT_EQ(readAll(pieces(kStream, {split, SIZE_MAX})), kStreamValues);
  }
}

TEST(StreamReader, ReadsInputInUnevenPieces) {
  // For size 2 the pieces are 2, 2, 6, 6, ...; for 39 they are 39, 20, 117, 117, and so on, so
  // reads end at changing places within the values.
  for (size_t size = 2; size < 40; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(readAll(pieces(kStream, {size, size / 2 + 1, 3 * size})), kStreamValues);
  }
}

TEST(StreamReader, TellsCleanEndFromValueCutShort) {
  struct Case {
    std::string input;
    std::vector<std::string> outcomes;
  };
  const std::string cutShort = "error: unexpected end of JSON input";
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
    // Byte by byte, the end of input arrives in a read of its own, after the scanner has already
    // asked for more. Offsets must still count from the start of the stream.
    EXPECT_EQ(readAll(pieces(c.input, {1})), c.outcomes);
  }
}

std::string memberText(std::string_view name, std::string_view value) {
  std::string text(name);
  text += '=';
  text.append(value);
  return text;
}

// No parts give an empty string, which is how an object without members differs from the "-" of a
// value that was not listed.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

// The members that StreamReader listed for each value of `text`, as
// "name=value" joined by spaces, or "-" for a value it did not list.
std::vector<std::string> listedMembers(ReadFn read) {
  StreamReader reader(std::move(read));
  std::vector<std::string> out;
  for (;;) {
    auto value = reader.next();
    // An error ends the list just as the clean end does and leaves no entry, so a value that
    // failed shows up as a missing element.
    if (!value.ok() || !value->has_value()) return out;
    auto members = reader.members();
    if (!members) {
      out.push_back("-");
      continue;
    }
    std::vector<std::string> listed;
    // The members are views that the next call of next() invalidates, so they are turned into
    // strings within this round.
    for (const Member& m : *members) listed.push_back(memberText(m.name, m.value));
    out.push_back(joined(listed));
  }
}

// What forEachMember's walk finds in `object`, written as listedMembers does.
std::string walkedMembers(std::string_view object) {
  std::vector<std::string> walked;
  size_t pos = internal::itemsBegin(object, '{');
  std::string_view name;
  std::string_view value;
  while (internal::nextMember(object, pos, name, value)) walked.push_back(memberText(name, value));
  return joined(walked);
}

TEST(StreamReader, ListsTheMembersOfFlatObjectsAsTheyAreScanned) {
  struct Case {
    const char* text;
    bool listed;
  };
  // Eight members is the most that is listed (Scanner::kMaxListedMembers), so the object with nine
  // gives "-". One container as a member value is enough to lose the listing as well.
  const Case cases[] = {
      {R"({"id":"1","method":"ping"})", true},
      {R"({})", true},
      {" { \"a\" : 1 , \"b\"\t:\n-2.5e3 ,\"c\":true,\"d\":null, \"e\":false } ", true},
      {R"({"a\"b":"x\\\"y","\u00e9":"\ud83d\ude00"})", true},
      {R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8})", true},
      {R"({"1":1,"2":2,"3":3,"4":4,"5":5,"6":6,"7":7,"8":8,"9":9})", false},
      {R"({"id":"1","params":{"args":[]}})", false},
      {R"({"a":[1,2]})", false},
      {R"([{"a":1}])", false},
      {R"("text")", false},
      {"12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = std::string(c.text) + " ";  // ends a top-level number
    // The stream leaves out the white space around a value, so the walk is given the object
    // without it. The cases have only spaces at their ends, so only spaces are trimmed.
    std::string trimmed(c.text);
    trimmed.erase(0, trimmed.find_first_not_of(' '));
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    // The walk expects an object, so it runs only for the cases that are listed; the others
    // include arrays, a string and a number.
    const std::string want = c.listed ? walkedMembers(trimmed) : "-";
    // Whole, and a byte at a time, so that a value is scanned across reads
    // that move it within the buffer.
    EXPECT_EQ(listedMembers(whole(text)), std::vector<std::string>{want});
    EXPECT_EQ(listedMembers(pieces(text, {1})), std::vector<std::string>{want});
  }
  // Each value of a stream has its own members.
  EXPECT_EQ(listedMembers(whole(R"({"a":1}{"b":"2","c":3}[]{})")),
            (std::vector<std::string>{R"("a"=1)", R"("b"="2" "c"=3)", "-", ""}));
}

TEST(StreamReader, RefusesEveryInvalidValue) {
  for (const auto& c : kInvalidValues) {
    SCOPED_TRACE(c.text);
    // The stream reads on after a complete value, so only its first outcome
    // is comparable with validate(); empty input is a clean end there.
    const std::string first = readAll(whole(c.text)).front();
    if (validate(c.text).error().text().find("after top-level value") != std::string::npos) {
      // Here the text begins with a complete value, as "{}x" does: validate() refuses the whole,
      // while the reader first hands over "{}".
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
  // fn() captures `this`, so the object must stay in place and outlive the reader that uses its
  // function.
  explicit ScriptedInput(std::vector<std::string> script) : script_(std::move(script)) {}

  ReadFn fn() {
    return [this](char* buffer, size_t capacity) -> ssize_t {
      ++reads_;
      if (next_ == script_.size()) {
        // ADD_FAILURE only records the failure; returning 0 then ends the input, so that next()
        // returns instead of asking again.
        ADD_FAILURE() << "read after the last scripted piece";
        return 0;
      }
      const std::string& piece = script_[next_++];
      // The reader keeps at least 32 KiB free for each read, far more than any scripted piece
      // here. The check does not stop the copy below, so longer pieces would need to be split.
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
  // No top-level number is in the list, because a number needs the byte after it or the end of
  // input.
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
    ScriptedInput whole({value});
    StreamReader reader(whole.fn());
    EXPECT_EQ(outcome(reader.next()), value);

    ScriptedInput byteByByte(bytesOf(value));
    StreamReader slow(byteByByte.fn());
    EXPECT_EQ(outcome(slow.next()), value);
    // One read per byte and none after the last: "[]" takes exactly 2.
    EXPECT_EQ(byteByByte.reads(), static_cast<int>(std::string_view(value).size()));
  }
}

TEST(StreamReader, HandsOverBufferedValuesWithoutReadingFurther) {
  ScriptedInput input({"{\"a\":1}\n[2] \"three\"", " nu", "ll"});
  StreamReader reader(input.fn());
  EXPECT_EQ(outcome(reader.next()), "{\"a\":1}");
  EXPECT_EQ(outcome(reader.next()), "[2]");
  EXPECT_EQ(outcome(reader.next()), "\"three\"");
  // All three values came with the first piece, so the second and third next() are served from the
  // buffer.
  EXPECT_EQ(input.reads(), 1);
  EXPECT_EQ(outcome(reader.next()), "null");
  EXPECT_EQ(input.reads(), 3);
}

TEST(StreamReader, EndsTopLevelNumberAtFollowingByteOrEndOfInput) {
  // "1" and "2" join into 12, and only the space in the third read ends it.
  ScriptedInput followed({"1", "2", " "});
  StreamReader reader(followed.fn());
  EXPECT_EQ(outcome(reader.next()), "12");
  EXPECT_EQ(followed.reads(), 3);

  // The empty piece makes the read return 0, which is the end of input and completes -12.5.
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
  // The second piece stays unread: the repeated error comes from the stored failure.
  EXPECT_EQ(input.reads(), 1);
}

// A pipe whose writer stays open: a reader that wanted more input than the
// value would block for good, so each next() gets a deadline.
class PipeInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    // Does nothing when the test has closed the writer already, since closeWriter() sets the
    // descriptor to -1. The read end is closed here because fromFd() does not take ownership of
    // it.
    closeWriter();
    close(fds_[0]);
  }
  void write(std::string_view text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }
  std::string next(StreamReader& reader) {
    // A separate thread makes the call, so that this one can give up waiting. Capturing by
    // reference holds because get() below waits for the thread to finish.
    auto pending = std::async(std::launch::async, [&] { return outcome(reader.next()); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Closing the only writer gives the blocked read its end of input; without that, get() would
      // wait for ever.
      closeWriter();
      ADD_FAILURE() << "next() waited for input after a complete value";
    }
    return pending.get();
  }

  int fds_[2] = {-1, -1};
};

TEST_F(PipeInput, HandsOverValueWhileWriterKeepsPipeOpen) {
  StreamReader reader = StreamReader::fromFd(fds_[0]);
  // The first two bytes of the next array arrive along with the object and must wait in the buffer
  // until ",2]" follows.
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
    // The flag flips first, so calls alternate: the first fails with EINTR, the second delivers.
    // Each byte, and the end of input too, is thus preceded by an interrupted read.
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
    if (reads++ == 0) {
      std::string("[1,").copy(buffer, 3);
      return 3;
    }
    errno = EIO;
    return -1;
  });
  const std::string error = "error: read input: "s + std::strerror(EIO);
  EXPECT_EQ(outcome(reader.next()), error);
  EXPECT_EQ(outcome(reader.next()), error);
  // One read for "[1," and one that fails. EIO is not retried, and the second next() does not
  // read.
  EXPECT_EQ(reads, 2);
}

TEST(StreamReader, AcceptsNestingUpToMaxDepth) {
  for (const std::string& value : {nested(kMaxDepth), nestedObjects(kMaxDepth)}) {
    const std::vector<std::string> want = {value, "<end>"};
    EXPECT_EQ(readAll(whole(value)), want);
    EXPECT_EQ(readAll(pieces(value, {7})), want);
    EXPECT_TRUE(validate(value).ok());
  }
}

TEST(StreamReader, RefusesNestingDeeperThanMaxDepth) {
  struct Case {
    std::string value;
    const char* error;
  };
  // The error lies on the first bracket beyond the limit. With one byte per level that is offset
  // 10000; the nested objects take five bytes per level, hence 50000. The million brackets are
  // refused at the same place as 10,001 of them.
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
  // The text comes to nearly 600,000 bytes, about nine times the starting buffer, so the reader
  // must keep dropping handed-over values and moving a cut one to the front.
  for (int k = 0; k < 50000; ++k) {
    want.push_back("{\"n\":" + std::to_string(k) + "}");
    text += want.back() + (k % 3 == 0 ? "\n" : " ");
  }
  want.push_back("<end>");
  EXPECT_EQ(readAll(pieces(text, {4093})), want);
}

TEST(StreamReader, CountsErrorOffsetOverWholeStream) {
  std::string text;
  // Each round adds four bytes, so "x" lies at 10,000 * 4 = 40000. By then the earlier reads have
  // left the buffer, and the right offset depends on the reader adding up what it dropped.
  for (int k = 0; k < 10000; ++k) text += "[1] ";
  text += "x";
  const std::vector<std::string> outcomes = readAll(pieces(text, {1000}));
  ASSERT_EQ(outcomes.size(), 10001u);
  EXPECT_EQ(outcomes.back(),
            "error: invalid character 'x' looking for beginning of value at offset 40000");
}

TEST(StreamReader, ReadsLargeValueBetweenSmallOnes) {
  // The value is a little over 4 MiB, so the buffer doubles from 64 KiB up to 8 MiB while the
  // value is scanned. After "{}" the buffer is empty, and the read that finds the end of input
  // first halves it.
  std::string big = "[\"" + std::string(3 << 20, 'a') + "\",\"" + std::string(1 << 20, 'b') + "\"]";
  const std::vector<std::string> want = {"1", big, "{}", "<end>"};
  EXPECT_EQ(readAll(pieces("1 " + big + "{}", {65536})), want);
  EXPECT_EQ(readAll(whole("1 " + big + "{}")), want);
}

}  // namespace
}  // namespace support::json
