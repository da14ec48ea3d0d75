#include "json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_test_cases.h"

namespace support::json {
namespace {

using namespace std::string_literals;

TEST(Validate, AcceptsValidValues) {
  for (const char* text : kValidValues) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(validate(text).ok());
    EXPECT_TRUE(validate(" \t\r\n"s + text + "\n ").ok());
  }
}

TEST(Validate, RefusesInvalidValues) {
  for (const auto& c : kInvalidValues) {
    SCOPED_TRACE(c.text);
    const Status status = validate(c.text);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.error);
  }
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
  EXPECT_EQ(membersOf(R"({ "a" : 1 , "b\u0041" : [ 1, {"x": "}"} ] , "c":{"d":null},)"
                      R"("a":"two" , "e\"" :)"
                      "\n-1.5e3,\"\xff\":true }"),
            want);
  EXPECT_EQ(membersOf("{}"), Members{});
  EXPECT_EQ(membersOf("{ \n }"), Members{});
}

TEST(ForEachElement, GivesExactValuesInOrder) {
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
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(*result, c.value);
  }
}

TEST(DecodeInt64, RefusesFractionsExponentsAndOverflow) {
  struct Case {
    std::string number;
    std::string error;
  };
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
