#include "os/winquote.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace kavo::os {
namespace {

TEST(QuoteWindowsArg, QuotesOnlyWhatTheParserWouldSplitOrEat) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"install", "install"},
      {R"(C:\dir\)", R"(C:\dir\)"},  // backslashes alone are literal
      {"name=Solvane VPN", R"("name=Solvane VPN")"},
      {"a\tb", "\"a\tb\""},
      {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},  // doubled before the closing quote
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},     // one backslash before a quote becomes three
      {R"(a\\"b)", R"(a\\\\\"b)"},  // two become five
      {R"(\\server\share)", R"(\\server\share)"},
      {"ñandú «x»", "\"ñandú «x»\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.want) << c.arg;
}

TEST(JoinWindowsArgs, JoinsQuotedArgumentsWithOneBlank) {
  const std::vector<std::string> args{"install", "", "-state", R"(C:\Program Files\x)"};
  EXPECT_EQ(joinWindowsArgs(args), R"(install "" -state "C:\Program Files\x")");
  EXPECT_EQ(joinWindowsArgs({}), "");
}

TEST(Utf16, ConvertsBothWaysWithSurrogatesAndReplacements) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    std::string back;  // what converting utf16 back gives
  } cases[] = {
      {"a", u"a", "a"},
      {"ñ«»", u"\u00F1\u00AB\u00BB", "ñ«»"},
      {"\U0001F600", {char16_t(0xD83D), char16_t(0xDE00)}, "\U0001F600"},
      {"x\xFFy", u"x\uFFFDy", "x\uFFFDy"},                            // a byte that starts nothing
      {"\xC3", u"\uFFFD", "\uFFFD"},                                  // cut short
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.back) << c.utf8;
  }
  EXPECT_EQ(utf16ToUtf8(std::u16string{char16_t(0xD83D), u'a'}), "\uFFFDa");  // lone high surrogate
  EXPECT_EQ(utf16ToUtf8(std::u16string{char16_t(0xDE00)}), "\uFFFD");         // lone low surrogate
}

// Decodes an -EncodedCommand value back into the script text.
std::string decodePowershell(const std::string& encoded) {
  auto bytes = base64Decode(encoded);
  EXPECT_TRUE(bytes) << encoded;
  if (!bytes || bytes->size() % 2 != 0) return "<bad>";
  std::u16string units;
  for (size_t i = 0; i < bytes->size(); i += 2) units += char16_t((*bytes)[i] | (*bytes)[i + 1] << 8);
  return utf16ToUtf8(units);
}

TEST(Powershell, EncodesScriptAsUtf16LittleEndianBase64) {
  EXPECT_EQ(powershellEncode("a"), "YQA=");
  EXPECT_EQ(powershellEncode("ñ"), "8QA=");  // 0xF1 0x00: low byte first
  EXPECT_EQ(powershellEncode("\U0001F600"),
            "Pdg"
            "A3g==");  // D83D DE00 as 3D D8 00 DE
  const std::string script =
      "Add-Type -AssemblyName System.Windows.Forms\n"
      "$f.Text = 'Contraseña del visor «Solvane VPN»' # \U0001F512\r\n\t\"comillas\"";
  EXPECT_EQ(decodePowershell(powershellEncode(script)), script);
}

TEST(Powershell, PassesTheScriptAsTheLastOfAFixedArgumentList) {
  const auto args = powershellArgs("Write-Output 'sí'");
  const std::vector<std::string> head{"-STA",   "-NoProfile",     "-NonInteractive", "-ExecutionPolicy",
                                      "Bypass", "-EncodedCommand"};
  ASSERT_EQ(args.size(), head.size() + 1);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), head);
  EXPECT_EQ(decodePowershell(args.back()), "Write-Output 'sí'");
}

}  // namespace
}  // namespace kavo::os
