#include "base/encoding.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
  // RFC 4648 test vectors plus bytes that use '+' and '/'.
  struct Case {
    Bytes data;
    const char* text;
  } cases[] = {
      {bytesOf(""), ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {Bytes{0xFB, 0xFF, 0xBF}, "+/+/"},
      {Bytes{0x00, 0x00}, "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.data), c.text);
    auto back = base64Decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.data) << c.text;
  }
}

TEST(Base64, RoundTripsEveryLengthOfAKey) {
  Bytes data;
  for (int n = 0; n < 40; n++) {
    auto back = base64Decode(base64Encode(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    data.push_back(uint8_t(n * 37 + 11));
  }
}

TEST(Base64, RejectsAnythingNotCanonical) {
  const char* cases[] = {
      "Zg",        // missing padding
      "Zg=",       // length not a multiple of 4
      "Zh==",      // unused bits of the last character set
      "Zm9=",      // same with one padding character
      "Zg==Zg==",  // padding before the end
      "Z===",      // too much padding
      "Zm=v",      // '=' inside a group
      "Zm9v\n",    // line ends are not part of the alphabet
      "Zm9-",      // URL alphabet
      "Zm 9",      // blank
      "\xC3\xA9Zm",
  };
  for (const char* text : cases) {
    auto got = base64Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().message().starts_with("base64 no válido")) << got.error().message();
  }
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  EXPECT_EQ(hexEncode(Bytes{0x00, 0x9F, 0xAB, 0xFF}), "009fabff");
  EXPECT_EQ(hexEncode({}), "");
  for (const char* text : {"009fabff", "009FABFF", "009fAbFf"}) {
    auto got = hexDecode(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, (Bytes{0x00, 0x9F, 0xAB, 0xFF})) << text;
  }
  auto empty = hexDecode("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Hex, RejectsBadInput) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"abc", "hexadecimal de longitud impar"},      {"0g", "hexadecimal no válido en el byte 1"},
      {"g0", "hexadecimal no válido en el byte 0"},  {"00 1", "hexadecimal no válido en el byte 2"},
      {"00x", "hexadecimal no válido en el byte 2"},
  };
  for (const auto& c : cases) {
    auto got = hexDecode(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kavo
