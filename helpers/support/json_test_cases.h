// JSON texts shared by the tests of StreamReader and of validate(): valid
// values, invalid ones with their errors, and nesting at the depth limit.
#pragma once

#include <string>

#include "json_scanner.h"

namespace support::json {

using namespace std::string_literals;

inline std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

inline std::string nestedObjects(size_t depth) {
  std::string out;
  for (size_t k = 0; k < depth; ++k) out += "{\"a\":";
  out += "1";
  return out + std::string(depth, '}');
}

inline const char* const kValidValues[] = {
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

struct InvalidCase {
  std::string text;
  const char* error;
};

inline const InvalidCase kInvalidValues[] = {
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

}  // namespace support::json
