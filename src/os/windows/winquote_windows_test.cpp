// The quoting checked against the system's own parser.

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <gtest/gtest.h>

#include "os/winquote.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

// What CommandLineToArgvW makes of a command line, without the program name.
std::vector<std::string> parse(const std::string& line) {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(widen(line).c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(QuoteWindowsArg, RoundTripsHardArgumentsThroughTheSystemParser) {
  const std::vector<std::string> hard{
      "",
      "plain",
      "two words",
      "tab\there",
      "name=Solvane VPN",
      R"(C:\Program Files\Solvane VPN\)",
      R"(C:\dir\)",
      R"(trailing\\)",
      R"(say "hi")",
      R"(")",
      R"("")",
      R"(\")",
      R"(\\")",
      R"(a\\\"b c)",
      R"(ends with quote")",
      " ",
      "\t",
      "ñandú «x» \U0001F600",
      R"(\\server\share\)",
  };
  for (const auto& arg : hard) {
    const std::string line = "prog.exe " + quoteWindowsArg(arg);
    EXPECT_EQ(parse(line), std::vector<std::string>{arg}) << line;
  }
  // All together on one line, so that no argument leaks into the next one.
  EXPECT_EQ(parse("prog.exe " + joinWindowsArgs(hard)), hard);
}

}  // namespace
}  // namespace kavo::os
