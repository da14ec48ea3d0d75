#include "base64.h"

#include <gtest/gtest.h>

namespace support {
namespace {

TEST(Base64, DecodesStrictlyPaddedText) {
  struct Case {
    std::string text;
    std::string bytes;  // when `error` is empty
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"QQ==", "A", ""},
      {"QUI=", "AB", ""},
      {"QUJD", "ABC", ""},
      {"QU\r\nJD\n", "ABC", ""},
      {"\nQQ=\r\n=\n", "A", ""},
      {"QUJDRA==", "ABCD", ""},
      {"+/8=", "\xfb\xff", ""},
      {"QR==", "A", ""},  // leftover bits are ignored
      {"QQ", "", "illegal base64 data at input byte 0"},
      {"QUJDRA", "", "illegal base64 data at input byte 4"},
      {"QUJDRA=", "", "illegal base64 data at input byte 7"},
      {"QUJD=", "", "illegal base64 data at input byte 4"},
      {"Q===", "", "illegal base64 data at input byte 1"},
      {"=", "", "illegal base64 data at input byte 0"},
      {"QQ==QQ==", "", "illegal base64 data at input byte 4"},
      {"QQ=A", "", "illegal base64 data at input byte 3"},
      {"QU I=", "", "illegal base64 data at input byte 2"},
      {"QUI-", "", "illegal base64 data at input byte 3"},
      {"QUJD\tQUJD", "", "illegal base64 data at input byte 4"},
      {std::string("QU\0=", 4), "", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = decodeBase64(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(bytes.ok()) << bytes.error().text();
      EXPECT_EQ(*bytes, c.bytes);
    } else {
      ASSERT_FALSE(bytes.ok());
      EXPECT_EQ(bytes.error().text(), c.error);
    }
  }
}

TEST(Base64, EncodesBothAlphabets) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(encodeBase64(c.bytes), c.standard);
    EXPECT_EQ(encodeBase64URL(c.bytes), c.url);
    std::string into(base64URLLength(c.bytes.size()), '?');
    encodeBase64URLTo(c.bytes, into.data());
    EXPECT_EQ(into, c.url);
  }
  std::string all;
  for (int i = 0; i < 256; i++) all += char(i);
  for (size_t n = 0; n < all.size(); n += 7) {
    auto back = decodeBase64(encodeBase64(all.substr(0, n)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

}  // namespace
}  // namespace support
