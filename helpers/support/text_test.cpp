/*
 * Checks the text helpers mostly through tables: a test lists inputs with the results expected,
 * loops over the rows and names the current row with SCOPED_TRACE, so that a failure points at its
 * data. Two tests work differently: one encodes and decodes back all Unicode scalar values, and
 * the case folding test compares groups of code points with each other. Non-ASCII input is spelled
 * as byte escapes, which keeps the exact bytes visible. Several tests label their rows with quote,
 * which has its own test at the end; an error there would spoil labels but not the comparisons of
 * the other helpers.
 */
#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace support {
namespace {

// Starts from an empty string because appendRune only appends, so the result is exactly the
// encoding of `c` and its length can be compared with the size decodeRune reports.
std::string runeText(char32_t c) {
  std::string out;
  appendRune(out, c);
  return out;
}

TEST(DecodeRune, ReadsStrictUTF8) {
  struct Case {
    // A std::string, not a char pointer, so that a row can hold a NUL byte: std::string(1, '\0')
    // has length 1, while the literal "\0" would convert to an empty string, which decodeRune does
    // not accept.
    std::string bytes;
    char32_t rune;
    // Bytes consumed, not bytes given: "\xc3\xa9x" expects 2 of its 3. The size also tells a real
    // U+FFFD (3) from an invalid byte (1), since the rune is the same for both.
    size_t size;
  };
  // The valid rows sit on both sides of each change of length: 0x7F and 0x80, 0x7FF and 0x800,
  // 0xFFFF and 0x10000.
  const Case cases[] = {
      {"a", 'a', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Overlong forms.
      {"\xc0\x80", kReplacementChar, 1},
      {"\xc1\xbf", kReplacementChar, 1},
      {"\xe0\x80\x80", kReplacementChar, 1},
      {"\xe0\x9f\xbf", kReplacementChar, 1},
      {"\xf0\x80\x80\x80", kReplacementChar, 1},
      {"\xf0\x8f\xbf\xbf", kReplacementChar, 1},
      // Surrogates.
      {"\xed\xa0\x80", kReplacementChar, 1},
      {"\xed\xbf\xbf", kReplacementChar, 1},
      // Above U+10FFFF, and bytes that never start a sequence.
      {"\xf4\x90\x80\x80", kReplacementChar, 1},
      {"\xf5\x80\x80\x80", kReplacementChar, 1},
      {"\xf8\x88\x80\x80\x80", kReplacementChar, 1},
      {"\xfe", kReplacementChar, 1},
      {"\xff", kReplacementChar, 1},
      {"\x80", kReplacementChar, 1},
      {"\xbf\xbf", kReplacementChar, 1},
      // Truncated sequences and broken continuations.
      {"\xc3", kReplacementChar, 1},
      {"\xe2\x82", kReplacementChar, 1},
      {"\xf0\x9f\x98", kReplacementChar, 1},
      {"\xe2\x28\xa1", kReplacementChar, 1},
      {"\xf0\x9f\x28\x80", kReplacementChar, 1},
      {"\xc3(", kReplacementChar, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.bytes));
    // No row expects 0, so a decodeRune that forgot to set the size would fail the check below.
    size_t size = 0;
    EXPECT_EQ(decodeRune(c.bytes, size), c.rune);
    EXPECT_EQ(size, c.size);
  }
}

TEST(AppendRune, WritesUTF8AndReplacesWhatCannotBeEncoded) {
  struct Case {
    char32_t rune;
    std::string bytes;
  };
  // The last four rows are the two ends of the surrogate range, the first value past U+10FFFF and
  // the largest 32-bit value; all must come out as the three bytes of U+FFFD.
  const Case cases[] = {
      {'a', "a"},
      {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},
      {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},
      {0xFFFF, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xef\xbf\xbd"},
      {0xDFFF, "\xef\xbf\xbd"},
      {0x110000, "\xef\xbf\xbd"},
      {0xFFFFFFFF, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    // The cast makes the trace show a plain number; from C++20 on, a char32_t cannot be streamed
    // to a narrow stream at all.
    SCOPED_TRACE(static_cast<uint32_t>(c.rune));
    EXPECT_EQ(runeText(c.rune), c.bytes);
  }
}

TEST(AppendRune, EveryScalarValueDecodesBack) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // appendRune writes surrogates as U+FFFD, so they could not decode back to `c`.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = runeText(c);
    size_t size = 0;
    // ASSERT stops at the first mismatch; with EXPECT a broken encoder could report over a million
    // failures.
    ASSERT_EQ(decodeRune(text, size), c) << static_cast<uint32_t>(c);
    // Equal sizes show that the one sequence fills the whole text, with no stray bytes after it.
    ASSERT_EQ(size, text.size()) << static_cast<uint32_t>(c);
    ASSERT_TRUE(isValidUTF8(text)) << static_cast<uint32_t>(c);
  }
}

TEST(ValidUTF8, ReplacesEachInvalidByte) {
  const std::string kFFFD = "\xef\xbf\xbd";
  struct Case {
    std::string bytes;
    bool valid;
    std::string repaired;
  };
  // The count of replacements follows the bytes, not the sequences: the surrogate "\xed\xa0\x80"
  // gives three U+FFFD. Two rows put the bad byte right after 8 and 16 ASCII bytes, where a scan
  // by blocks of eight would pass to its remainder. "a\xff" and "b" are separate literals because
  // a hex escape takes in every hex digit that follows, and "b" is one.
  const Case cases[] = {
      {"", true, ""},
      {"plain ASCII text longer than eight bytes", true,
       "plain ASCII text longer than eight bytes"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", true,
       "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false, "a" + kFFFD + "b"},
      {"abcdefgh\x80", false, "abcdefgh" + kFFFD},
      {"abcdefghijklmnop\xc3", false, "abcdefghijklmnop" + kFFFD},
      {"\xe2\x82", false, kFFFD + kFFFD},
      {"\xc0\x80", false, kFFFD + kFFFD},
      {"\xed\xa0\x80", false, kFFFD + kFFFD + kFFFD},
      {"\xf4\x90\x80\x80", false, kFFFD + kFFFD + kFFFD + kFFFD},
      {"\xc3\xa9\xa9", false, "\xc3\xa9" + kFFFD},
      // The encoded replacement character itself is valid text.
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.bytes));
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
    EXPECT_EQ(toValidUTF8(c.bytes), c.repaired);
    EXPECT_TRUE(isValidUTF8(toValidUTF8(c.bytes)));
  }
}

TEST(IsSpace, IsUnicodeWhiteSpace) {
  const char32_t spaces[] = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',    0x85,   0xA0,  0x1680,
                             0x2000, 0x2007, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t c : spaces) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    EXPECT_TRUE(isSpace(c));
  }
  // Includes neighbours of real spaces, such as 0x200B just after 0x200A, and 0x110000, which lies
  // outside Unicode and must still get an answer.
  const char32_t others[] = {0,    'a',    0x1C,   0x1F,   0x7F,   0x80,   0x9F,
                             0xAD, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD, 0x110000};
  for (const char32_t c : others) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    EXPECT_FALSE(isSpace(c));
  }
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  // In "\xe3\x80\x80\x80" the first three bytes are U+3000 and go; the fourth is a stray
  // continuation byte and stays. Trimming must therefore respect sequence boundaries and not drop
  // single bytes that merely occur in a space.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {" \t a b \n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"\xc2\x85x\xc2\x85", "x"},
      {"a\xe3\x80\x80", "a"},
      {"\xe1\x9a\x80 id \xe2\x80\x8a", "id"},
      // Invalid bytes are not white space, not even the bytes of U+0085 and
      // U+00A0 standing alone.
      {" \xff x \xff ", "\xff x \xff"},
      {"x\x85", "x\x85"},
      {"\xa0x", "\xa0x"},
      {" \xc2", "\xc2"},
      {"\xe3\x80\x80\x80", "\x80"},
      // Zero width space and the byte order mark are not white space.
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    // The result is a view into c.in, which lives in the table and so outlasts the comparison.
    EXPECT_EQ(trimSpace(c.in), c.out);
  }
}

TEST(SimpleFold, MapsEachOrbitToOneCodePoint) {
  // Each row is one orbit of simple case folding.
  const std::vector<std::vector<char32_t>> orbits = {
      {'k', 'K', 0x212A},             // KELVIN SIGN
      {'s', 'S', 0x17F},              // LONG S
      {0x3C3, 0x3A3, 0x3C2},          // sigma, capital and final
      {0xDF, 0x1E9E},                 // sharp s and its capital
      {'i', 'I'},                     //
      {0x130},                        // capital I with dot: only full folding
      {0x131},                        // dotless i: no folding at all
      {0x1C4, 0x1C5, 0x1C6},          // DZ with caron, three cases
      {0x3B8, 0x398, 0x3D1, 0x3F4},   // theta and its symbols
      {0x3B9, 0x399, 0x345, 0x1FBE},  // iota, ypogegrammeni, prosgegrammeni
      {0xE5, 0xC5, 0x212B},           // ANGSTROM SIGN
      {0x3C9, 0x3A9, 0x2126},         // OHM SIGN
      {0x1E61, 0x1E60, 0x1E9B},       // s with dot above, long s with dot
      {0x13A0, 0xAB70},               // Cherokee
      {0x1F80, 0x1F88},               // titlecase with prosgegrammeni
      {0x10428, 0x10400},             // Deseret, outside the BMP
      {'1'},                          //
      {0xFFFD},                       //
  };
  // Folded values of the rows handled so far. Rows must be whole orbits: giving 0x212A a row of
  // its own would fail, because it folds to the same value as the 'k' row.
  std::vector<char32_t> representatives;
  for (const auto& orbit : orbits) {
    // The first member's result is the reference, so the test does not fix which code point stands
    // for the orbit.
    const char32_t first = simpleFold(orbit.front());
    for (const char32_t c : orbit) {
      SCOPED_TRACE(static_cast<uint32_t>(c));
      EXPECT_EQ(simpleFold(c), first);
    }
    // Without this check a fold that sent everything to one value would pass the loop above.
    for (const char32_t other : representatives) EXPECT_NE(first, other);
    representatives.push_back(first);
  }
}

TEST(EqualFold, ComparesUnderSimpleCaseFolding) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Lengths in bytes may differ between equal texts: "k" is one byte and KELVIN SIGN three, so
  // unequal sizes prove nothing.
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"ID", "id", true},
      {"Method", "method", true},
      {"a", "ab", false},
      {"ab", "a", false},
      {"content_type", "content-type", false},
      {"k", "\xe2\x84\xaa", true},    // KELVIN SIGN
      {"mask", "ma\xc5\xbfK", true},  // LONG S
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82", true},
      {"stra\xc3\x9f"
       "e",
       "STRA\xe1\xba\x9e"
       "E",
       true},
      {"stra\xc3\x9f"
       "e",
       "STRASSE", false},        // only full folding gives "ss"
      {"I", "\xc4\xb1", false},  // dotless i
      {"i", "\xc4\xb0", false},  // capital I with dot
      {"\xc4\xb0", "\xc4\xb0", true},
      {"\xc3\xa9", "\xc3\x89", true},
      {"\xc3\xa9", "e", false},
      // Invalid bytes read as U+FFFD on both sides.
      {"\xff", "\xfe", true},
      {"\xff", "\xef\xbf\xbd", true},
      {"\xff", "?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.a) + " vs " + quote(c.b));
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    // Swapping the arguments puts the shorter text, or the invalid byte, on the other side; the
    // answer must not change.
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
  }
}

TEST(ToUpperSimple, UpperCasesEachCodePointAlone) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Output can be shorter or longer than input: dotless i with "i" goes from three bytes to two,
  // while the invalid byte 0xff grows to three. In the caron row both the lower-case U+01C6 and
  // the titlecase U+01C5 become U+01C4.
  const Case cases[] = {
      {"", ""},
      {"content-type 123", "CONTENT-TYPE 123"},
      {"stra\xc3\x9f"
       "e",
       "STRA\xc3\x9f"
       "E"},                                     // no single upper-case sharp s
      {"\xc7\x86\xc7\x85", "\xc7\x84\xc7\x84"},  // dz with caron
      {"\xc4\xb1i", "II"},                       // dotless i
      {"\xc5\xbf", "S"},                         // long s
      {"\xc2\xb5", "\xce\x9c"},                  // micro sign
      {"\xc3\xbf", "\xc5\xb8"},                  // y with diaeresis
      {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"},  // Deseret
      {"a\xff"
       "b\xc3",
       "A\xef\xbf\xbd"
       "B\xef\xbf\xbd"},  // invalid bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(toUpperSimple(c.in), c.out);
  }
}

TEST(HasControlCharacter, FindsC0AndDeleteOnly) {
  struct Case {
    std::string text;
    bool control;
  };
  // The row with a NUL passes its length, 3; without it the string would end at the NUL and hold
  // just "a".
  const Case cases[] = {
      {"", false},
      {"/v1/apps?filter=a b~", false},
      {"a\tb", true},
      {"a\nb", true},
      {std::string("a\0b", 3), true},
      {"\x1f", true},
      {"end\x7f", true},
      {"\xc2\x80", false},  // C1 controls do not count
      {"\xc2\x85", false},
      {"\xc2\x9f", false},
      {"\xff", false},  // an invalid byte reads as U+FFFD
      {"\x85", false},
      {"\xc3\xa9\xe2\x80\xa8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quote(c.text));
    EXPECT_EQ(hasControlCharacter(c.text), c.control);
  }
}

TEST(IsPrintable, IsLettersMarksNumbersPunctuationSymbolsAndSpace) {
  const char32_t printable[] = {' ', 'a', '~', '0', 0xE9, 0x301, 0x20AC, 0x4E2D, 0xFFFD, 0x1F600};
  for (const char32_t c : printable) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    EXPECT_TRUE(isPrintable(c));
  }
  // U+00A0 and U+3000 count as space for isSpace but are not printable here: U+0020 is the sole
  // separator that is.
  const char32_t others[] = {0,      '\t',   0x1F,   0x7F,    0x85,     0x9F,
                             0xA0,   0xAD,   0x200B, 0x2028,  0x3000,   0x378,
                             0xE000, 0xD800, 0xFEFF, 0xE0001, 0x10FFFF, 0x110000};
  for (const char32_t c : others) {
    SCOPED_TRACE(static_cast<uint32_t>(c));
    EXPECT_FALSE(isPrintable(c));
  }
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"GET", R"("GET")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"/v1/a%2e#x", R"("/v1/a%2e#x")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself
      {"a\xff"
       "b\xc3",
       R"("a\xffb\xc3")"},                    // invalid bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong "/"
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xcd\xb8", R"("\u0378")"},  // unassigned
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    // Labels the row with the expected text, because quote itself is under test.
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quote(c.in), c.out);
  }
}

}  // namespace
}  // namespace support
