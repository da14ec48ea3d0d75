#include "json_writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "text.h"

namespace support::json {
namespace {

const std::string kFFFD = "\xef\xbf\xbd";

std::string written(std::string_view text, bool escapeHTML = false) {
  std::string out;
  appendString(out, text, escapeHTML);
  return out;
}

// The text of one JSON string literal as RFC 8259 reads it; nullopt when the
// literal is malformed (including raw control characters, which JSON forbids).
std::optional<std::string> readLiteral(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return std::nullopt;
  std::string out;
  auto hex4 = [&](size_t at) -> std::optional<char32_t> {
    if (at + 4 > json.size()) return std::nullopt;
    char32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      const char h = json[i];
      v <<= 4;
      if (h >= '0' && h <= '9')
        v |= h - '0';
      else if (h >= 'a' && h <= 'f')
        v |= h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        v |= h - 'A' + 10;
      else
        return std::nullopt;
    }
    return v;
  };
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    const auto b = static_cast<unsigned char>(json[i]);
    if (b < 0x20 || b == '"') return std::nullopt;
    if (b != '\\') {
      out += static_cast<char>(b);
      continue;
    }
    if (++i + 1 >= json.size()) return std::nullopt;
    switch (json[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto c = hex4(i + 1);
        if (!c) return std::nullopt;
        i += 4;
        if (*c >= 0xD800 && *c <= 0xDBFF) {
          if (json.substr(i + 1, 2) != "\\u") return std::nullopt;
          auto low = hex4(i + 3);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          c = 0x10000 + ((*c - 0xD800) << 10) + (*low - 0xDC00);
          i += 6;
        }
        appendRune(out, *c);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// A byte-at-a-time writer of the same rules, to check the fast one against.
std::string reference(std::string_view text, bool escapeHTML) {
  std::string out = "\"";
  while (!text.empty()) {
    size_t size = 0;
    const char32_t c = decodeRune(text, size);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
          out += escape;
        } else if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
          out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        } else {
          appendRune(out, c);
        }
    }
    text.remove_prefix(size);
  }
  return out + "\"";
}

TEST(AppendString, EscapesWhatJSONAndJavaScriptRequire) {
  struct Case {
    std::string text;
    std::string plain;
    std::string html;
  };
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"plain text", R"("plain text")", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")",
       R"("\u0000\u0001\u000b\u001f")"},
      // Neither DEL nor the solidus needs escaping.
      {"\x7f/", "\"\x7f/\"", "\"\x7f/\""},
      {"<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\"",
       "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // One U+FFFD for every byte that is not part of a valid sequence.
      {"a\xff"
       "b",
       "\"a" + kFFFD + "b\"", "\"a" + kFFFD + "b\""},
      {"\xe2\x82", "\"" + kFFFD + kFFFD + "\"", "\"" + kFFFD + kFFFD + "\""},
      {"\xe2\x80", "\"" + kFFFD + kFFFD + "\"", "\"" + kFFFD + kFFFD + "\""},
      {"\xc0\xaf", "\"" + kFFFD + kFFFD + "\"", "\"" + kFFFD + kFFFD + "\""},
      {"\xed\xa0\x80", "\"" + kFFFD + kFFFD + kFFFD + "\"", "\"" + kFFFD + kFFFD + kFFFD + "\""},
      {"\xc3\xa9\xa9<", "\"\xc3\xa9" + kFFFD + "<\"", "\"\xc3\xa9" + kFFFD + "\\u003c\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.text));
    EXPECT_EQ(written(c.text, false), c.plain);
    EXPECT_EQ(written(c.text, true), c.html);
  }
}

TEST(AppendString, AppendsToWhatIsThere) {
  std::string out = "{\"a\":";
  appendString(out, "x\ny", false);
  EXPECT_EQ(out, R"({"a":"x\ny")");
}

// The fast path reads eight bytes at a time: every special byte or sequence
// must be found at every offset within and across those words.
TEST(AppendString, FindsSpecialBytesAtEveryOffset) {
  const std::string specials[] = {"\"",
                                  "\\",
                                  "\n",
                                  std::string(1, '\0'),
                                  "\x1f",
                                  "<",
                                  ">",
                                  "&",
                                  "\x7f",
                                  " ",
                                  "\xff",
                                  "\xc3\xa9",
                                  "\xe2\x80\xa8",
                                  "\xf0\x9f\x98\x80",
                                  "\xe2\x80"};
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123";
  for (const auto& special : specials) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      std::string text = filler;
      text.insert(at, special);
      SCOPED_TRACE(quote(text));
      EXPECT_EQ(written(text, false), reference(text, false));
      EXPECT_EQ(written(text, true), reference(text, true));
    }
  }
}

TEST(AppendString, MatchesByteAtATimeWriterOnRandomText) {
  // Bytes drawn mostly from the interesting ones, so that runs are short and
  // every branch is taken many times.
  const std::string alphabet = std::string("\"\\\n\x01\x1f<>&/\x7f abcXYZ", 17) +
                               "\xc3\xa9\xe2\x80\xa8\xa9\xf0\x9f\x98\x80\xff\xed";
  std::mt19937 random(20240229);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t length = random() % 100;
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
    SCOPED_TRACE(quote(text));
    const bool html = round % 2 == 1;
    const std::string json = written(text, html);
    ASSERT_EQ(json, reference(text, html));
    ASSERT_TRUE(isValidUTF8(json));
    ASSERT_EQ(readLiteral(json), toValidUTF8(text));
  }
}

// Runs of every length between escapes, past the size of the writer's
// internal buffer.
TEST(AppendString, MatchesByteAtATimeWriterOnLongText) {
  const std::string specials[] = {"\"", "\n", "\xe2\x80\xa9", "\xff", "\xc3\xa9", "<"};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < 200000) {
    text.append(random() % 700, static_cast<char>('a' + random() % 26));
    text += specials[random() % std::size(specials)];
  }
  EXPECT_EQ(written(text, false), reference(text, false));
  EXPECT_EQ(written(text, true), reference(text, true));
}

TEST(AppendString, ReadsBackToTheText) {
  const std::string texts[] = {
      "",
      "The quick brown fox",
      "tab\there, newline\nthere, quote \" and backslash \\",
      std::string("\0\x01\x02\x1e\x1f\x7f", 6),
      "<script>alert('&')</script>",
      "line\xe2\x80\xa8separator\xe2\x80\xa9paragraph",
      "\xf4\x8f\xbf\xbf \xf0\x90\x80\x80 \xe0\xa0\x80 \xc2\x80",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(quote(text));
    EXPECT_EQ(readLiteral(written(text, false)), text);
    EXPECT_EQ(readLiteral(written(text, true)), text);
  }
}

TEST(AppendString, GrowsOnceForALongText) {
  const std::string text(4 << 20, 'x');
  std::string out;
  appendString(out, text, false);
  EXPECT_EQ(out.size(), text.size() + 2);
  // Doubling from a small buffer would have left about twice the size.
  EXPECT_LT(out.capacity(), text.size() + text.size() / 8);
}

TEST(Writer, PlacesCommasInNestedContainers) {
  Writer w;
  w.beginObject();
  w.key("a").int64(1);
  w.key("b").beginArray();
  w.int64(1).string("x").boolean(true).boolean(false).null();
  w.beginObject().endObject();
  w.beginArray().endArray();
  w.beginArray().beginArray().int64(2).endArray().beginArray().endArray().endArray();
  w.endArray();
  w.key("c").raw(R"({"d":[]})");
  w.key("e").beginObject().key("f").null().key("g").string("").endObject();
  w.endObject();
  EXPECT_EQ(w.str(), R"({"a":1,"b":[1,"x",true,false,null,{},[],[[2],[]]],"c":{"d":[]},)"
                     R"("e":{"f":null,"g":""}})");
}

TEST(Writer, WritesIntegersExactly) {
  struct Case {
    int64_t value;
    const char* json;
  };
  const Case cases[] = {
      {0, "0"},
      {-1, "-1"},
      {200, "200"},
      {1700000000, "1700000000"},
      {INT64_MAX, "9223372036854775807"},
      {INT64_MIN, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Writer w;
    w.int64(c.value);
    EXPECT_EQ(w.str(), c.json);
  }
}

TEST(Writer, EscapesNamesAndValuesAlike) {
  Writer plain;
  plain.beginObject().key("<k>").string("a&b\xe2\x80\xa8").endObject();
  EXPECT_EQ(plain.str(), R"({"<k>":"a&b\u2028"})");

  Writer html(true);
  html.beginObject().key("<k>").string("a&b\xe2\x80\xa8").endObject();
  EXPECT_EQ(html.str(), R"({"\u003ck\u003e":"a\u0026b\u2028"})");
}

TEST(Writer, TakeHandsOverAndStartsAfresh) {
  Writer w;
  w.beginArray().string("a");
  EXPECT_EQ(w.take(), R"(["a")");
  EXPECT_EQ(w.str(), "");
  w.beginObject().key("id").string("7").endObject();
  EXPECT_EQ(w.take(), R"({"id":"7"})");
  w.null();
  EXPECT_EQ(w.take(), "null");
}

TEST(WriterDeathTest, CatchesCallsThatDescribeNoValue) {
#ifdef NDEBUG
  GTEST_SKIP() << "assertions are compiled out of this build";
#else
  struct Case {
    void (*misuse)(Writer&);
    const char* message;
  };
  const Case cases[] = {
      {[](Writer& w) { w.endObject(); }, "endObject without an open object"},
      {[](Writer& w) { w.beginArray().endObject(); }, "endObject without an open object"},
      {[](Writer& w) { w.beginObject().key("a").endObject(); }, "endObject after a key"},
      {[](Writer& w) { w.endArray(); }, "endArray without an open array"},
      {[](Writer& w) { w.beginObject().endArray(); }, "endArray without an open array"},
      {[](Writer& w) { w.key("a"); }, "a key outside an object"},
      {[](Writer& w) { w.beginArray().key("a"); }, "a key outside an object"},
      {[](Writer& w) { w.beginObject().key("a").key("b"); }, "a key after a key"},
      {[](Writer& w) { w.beginObject().int64(1); }, "a member value without a key"},
      {[](Writer& w) { w.beginObject().key("a").null().string("b"); },
       "a member value without a key"},
      {[](Writer& w) { w.null().null(); }, "a second value at the top level"},
      {[](Writer& w) { w.beginArray().endArray().beginObject(); },
       "a second value at the top level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_DEATH(
        {
          Writer w;
          c.misuse(w);
        },
        c.message);
  }
#endif
}

}  // namespace
}  // namespace support::json
