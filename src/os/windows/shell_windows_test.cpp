#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "os/shell.h"
#include "os/winquote.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

TEST(RunHidden, CollectsTheOutputOfASystemProgram) {
  auto echo = runHidden("cmd.exe", {"/c", "echo hola"});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, "hola\r\n");

  auto host = runHidden("hostname", {});  // found on PATH with ".exe" added
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_FALSE(host->empty());
}

TEST(RunHidden, CollectsStandardErrorInTheSameBuffer) {
  auto out = runHidden("cmd", {"/c", "echo uno& echo dos 1>&2& echo tres"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "uno\r\ndos \r\ntres\r\n");
}

TEST(RunHidden, ReportsFailuresWithWhatWasPrinted) {
  auto exited = runHidden("cmd.exe", {"/c", "echo salida& exit 3"});
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().message(), "código de salida 3");
  EXPECT_EQ(outputOf(exited.error()), "salida\r\n");
  EXPECT_EQ(errorAs<ProcessFailure>(exited.error())->exitCode, 3);

  auto missing = runHidden("kavo-no-such-program", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "no se pudo iniciar \"kavo-no-such-program\": no se encuentra en la ruta de ejecutables");
  EXPECT_EQ(outputOf(missing.error()), "");
}

TEST(DecodeCodePage, ReadsTheConsolesCodePage) {
  struct Case {
    const char* bytes;
    unsigned codePage;
    const char* want;
  } cases[] = {
      {"No se encontr\xA2 el elemento.", 850, "No se encontró el elemento."},
      {"Espa\xA4"
       "a \xAE"
       "SolvaneVPN\xAF",
       850, "España «SolvaneVPN»"},
      {"\xA0\x82\xA1\xA2\xA3 \xB5\x90\xD6\xE0\xE9", 850, "áéíóú ÁÉÍÓÚ"},
      {"\xA2", 1252, "¢"},  // the same byte in the ANSI code page of Western Windows
      {"plain ASCII\r\n", 850, "plain ASCII\r\n"},
      {"", 850, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCodePage(c.bytes, c.codePage), c.want) << c.bytes;
}

// Puts the recording stand-ins (netsh.exe, powershell.exe) first on PATH for one test.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path exeDir = fs::path(*executablePath()).parent_path();
    tools_ = exeDir / "fakes" / "tools";
    ASSERT_TRUE(fs::exists(tools_ / "netsh.exe")) << tools_;
    log_ = fs::temp_directory_path() / ("kavo-tool-" + std::to_string(::GetCurrentProcessId()) + ".log");
    fs::remove(log_);
    oldPath_ = env(L"PATH");
    ::SetEnvironmentVariableW(L"PATH", (tools_.wstring() + L";" + oldPath_).c_str());
    ::SetEnvironmentVariableW(L"KAVO_FAKE_TOOL_LOG", log_.wstring().c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"PATH", oldPath_.c_str());
    for (const wchar_t* name : {L"KAVO_FAKE_TOOL_LOG", L"KAVO_FAKE_TOOL_STDOUT", L"KAVO_FAKE_TOOL_STDERR",
                                L"KAVO_FAKE_TOOL_EXIT", L"KAVO_FAKE_TOOL_OEM"})
      ::SetEnvironmentVariableW(name, nullptr);
    fs::remove(log_);
  }
  static std::wstring env(const wchar_t* name) {
    std::wstring buf(32767, L'\0');
    buf.resize(::GetEnvironmentVariableW(name, buf.data(), DWORD(buf.size())));
    return buf;
  }
  static void set(const wchar_t* name, const std::string& value) {
    ::SetEnvironmentVariableW(name, widen(value).c_str());
  }
  // The recorded invocations: the tool's name, then its arguments.
  std::vector<std::vector<std::string>> recorded() const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::vector<std::string>> calls;
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
      if (!line.empty() && line.back() == '\t') fields.push_back("");
      calls.push_back(fields);
    }
    return calls;
  }

  fs::path tools_, log_;
  std::wstring oldPath_;
};

TEST_F(FakeTools, EveryArgumentArrivesAsItWasGiven) {
  const std::vector<std::string> args{
      "advfirewall", "firewall", "add", "rule", "name=Solvane VPN", "", R"(C:\Program Files\x\)",
      R"(a"b)",      "ñ «»"};
  auto out = runHidden("netsh", args);
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> want{"netsh"};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(recorded(), std::vector<std::vector<std::string>>{want});
}

TEST_F(FakeTools, ToolOutputArrivesDecodedFromTheOemCodePage) {
  const std::string text = "No se encontró ningún adaptador «SolvaneVPN».\r\n";
  set(L"KAVO_FAKE_TOOL_OEM", "1");
  set(L"KAVO_FAKE_TOOL_STDOUT", text);
  auto out = runHidden("netsh", {"interface", "show", "interface"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, text);

  set(L"KAVO_FAKE_TOOL_EXIT", "1");
  auto failed = runHidden("netsh", {"interface", "show", "interface"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(outputOf(failed.error()), text);
}

TEST_F(FakeTools, PowershellGetsTheEncodedScriptAndReturnsStandardOutputOnly) {
  set(L"KAVO_FAKE_TOOL_STDOUT", "contraseña\r\n");
  set(L"KAVO_FAKE_TOOL_STDERR", "aviso\r\n");
  auto out = powershell("Write-Output 'sí «»'");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "contraseña\r\n");
  std::vector<std::string> want{"powershell"};
  for (const auto& a : powershellArgs("Write-Output 'sí «»'")) want.push_back(a);
  EXPECT_EQ(recorded(), std::vector<std::vector<std::string>>{want});
}

TEST_F(FakeTools, PowershellKeepsStandardErrorInsideTheError) {
  set(L"KAVO_FAKE_TOOL_STDOUT", "parcial");
  set(L"KAVO_FAKE_TOOL_STDERR", "problema");
  set(L"KAVO_FAKE_TOOL_EXIT", "1");
  auto out = powershell("exit 1");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "código de salida 1");
  EXPECT_EQ(outputOf(out.error()), "problema");
}

}  // namespace
}  // namespace kavo::os
