#include "base/text.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"red-1", R"("red-1")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"ñandú € 😀 e\u0301", "\"ñandú € 😀 e\u0301\""},  // printable UTF-8 stays, marks too
      {"\uFFFD", "\"\uFFFD\""},                        // a real replacement character is printable
      {"\xff", R"("\xff")"},
      {"\xc3(", R"("\xc3(")"},                // truncated sequence: each bad byte on its own
      {"\xc0\x80", R"("\xc0\x80")"},          // overlong form of NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\u0085", R"("\u0085")"},              // C1 control
      {"\u00a0\u00ad\u200b\ufeff", R"("\u00a0\u00ad\u200b\ufeff")"},
      {"\ue000\u0378", R"("\ue000\u0378")"},  // private use, unassigned
      {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(DecodeRune, AcceptsOnlyShortestValidForms) {
  struct Case {
    const char* in;
    char32_t rune;
    size_t size;
  } cases[] = {
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xc1\xbf", kRuneError, 1},          // overlong 2-byte form
      {"\xe0\x9f\xbf", kRuneError, 1},      // overlong 3-byte form
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong 4-byte form
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},      // cut short
      {"\xe2\x28\xa1", kRuneError, 1},  // second byte not a continuation
      {"\xe2\x82\x28", kRuneError, 1},  // third byte not a continuation
  };
  for (const auto& c : cases) {
    auto got = decodeRune(c.in);
    EXPECT_EQ(got.rune, c.rune) << quote(c.in);
    EXPECT_EQ(got.size, c.size) << quote(c.in);
  }
}

TEST(DecodeRune, InvertsAppendRuneForEveryCodePoint) {
  for (char32_t r = 0; r <= 0x10FFFF; r++) {
    if (r == 0xD800) r = 0xE000;  // surrogates have no UTF-8 form
    std::string s;
    appendRune(s, r);
    auto got = decodeRune(s);
    ASSERT_EQ(got.rune, r);
    ASSERT_EQ(got.size, s.size());
  }
}

TEST(Utf8Count, CountsInvalidBytesAsOne) {
  EXPECT_EQ(utf8Count(""), 0u);
  EXPECT_EQ(utf8Count("ñandú"), 5u);
  EXPECT_EQ(utf8Count("😀x"), 2u);
  EXPECT_EQ(utf8Count("a\xff"
                      "b"),
            3u);
  EXPECT_EQ(utf8Count("\xe2\x82"), 2u);  // a cut-short euro sign is two bad bytes
}

TEST(ToValidUtf8, ReplacesEachBadByte) {
  EXPECT_EQ(toValidUtf8("a\xff"
                        "b\xe2\x82"),
            "a\uFFFDb\uFFFD\uFFFD");
  EXPECT_EQ(toValidUtf8("ñ€😀"), "ñ€😀");
}

TEST(Trim, RemovesAsciiAndUnicodeSpacesAtBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  host:8080/base/ \n", "host:8080/base/"},
      {" a b ", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085x\u2028", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is not white space
      {"x\x85", "x\x85"},      // a lone continuation byte is not NEL
      {"\xc2\x85", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.want) << quote(c.in);
}

TEST(Split, KeepsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split(",", ","), (V{"", ""}));
  EXPECT_EQ(split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(join(split("a,b,,c", ","), ","), "a,b,,c");
}

TEST(Cut, SplitsAtFirstSeparator) {
  auto got = cut("k=v=w", "=");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "k");
  EXPECT_EQ(got->second, "v=w");
  EXPECT_FALSE(cut("kv", "="));
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(toLowerAscii("NodE_ID-Ñ"), "node_id-Ñ");
  EXPECT_TRUE(equalFoldAscii("Node_ID", "node_id"));
  EXPECT_FALSE(equalFoldAscii("node_id", "node_i"));
  EXPECT_FALSE(equalFoldAscii("[", "{"));  // differ by the case bit but are not letters
}

TEST(UnicodeCase, EqualUnderSimpleFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Peñalara Ávila", "PEÑALARA ÁVILA", true},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευς", true},      // final sigma
      {"Ǆemal", "ǆemal", true},            // Latin Extended-B: the digraph DŽ
      {"ǅemal", "ǆemal", true},            // and its title-case form
      {"ĐÀ NẴNG", "đà nẵng", true},        // Vietnamese
      {"ỨNG DỤNG", "ứng dụng", true},      // Latin Extended Additional
      {"Երևան", "ԵՐևԱՆ", true},            // Armenian
      {"ᏣᎳᎩ", "ꮳꮃꭹ", true},          // Cherokee, whose folding goes to the capitals
      {"\u212A", "k", true},               // the Kelvin sign is a K
      {"ſ", "S", true},                    // long s
      {"\U00010400", "\U00010428", true},  // Deseret, beyond the first plane
      {"", "", true},
      {"ß", "ss", false},  // a full folding, which changes the length
      {"İ", "i", false},   // a Turkic one, which depends on the language
      {"Peñalara", "Penalara", false},
      {"oficina", "oficin", false},
      {"a\xFF", "a\xFE", false},  // invalid bytes match only themselves
      {"a\xFF", "a\xFF", true},
      {"\xEF\xBF\xBD", "\xFF", false},  // nor the replacement character that stands for them
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << quote(c.a) << " " << quote(c.b);
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << quote(c.b) << " " << quote(c.a);
  }
}

}  // namespace
}  // namespace kavo
