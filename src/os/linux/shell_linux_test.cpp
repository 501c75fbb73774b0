#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/shell.h"
#include "os/winquote.h"

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

Result<std::string> sh(const std::string& script, std::vector<std::string> args = {}) {
  std::vector<std::string> argv{"-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runHidden("sh", argv);
}

TEST(RunHidden, CollectsStandardOutputAndErrorTogether) {
  auto out = sh("echo uno; echo dos >&2; echo tres");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "uno\ndos\ntres\n");
}

TEST(RunHidden, PassesEachArgumentUnsplit) {
  auto out = sh(R"(printf '[%s]' "$@")", {"name=Solvane VPN", "", "a\"b", "tab\there"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "[name=Solvane VPN][][a\"b][tab\there]");
}

TEST(RunHidden, GivesTheChildAnEmptyStandardInput) {
  auto out = sh("cat; echo fin");  // would hang on an inherited terminal or pipe
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "fin\n");
}

TEST(RunHidden, ReportsFailuresWithWhatWasPrinted) {
  struct Case {
    const char* name;
    Result<std::string> got;
    std::string message;
    std::string output;
  } cases[] = {
      {"exit 3", sh("echo salida; echo aviso >&2; exit 3"), "código de salida 3", "salida\naviso\n"},
      {"killed", sh("echo antes; kill -9 $$"), "terminado por la señal 9", "antes\n"},
      {"not on PATH", runHidden("kavo-no-such-program", {}),
       "no se pudo iniciar \"kavo-no-such-program\": no se encuentra en la ruta de ejecutables", ""},
      {"empty name", runHidden("", {}), "no se pudo iniciar \"\": no se encuentra en la ruta de ejecutables",
       ""},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.message) << c.name;
    EXPECT_EQ(outputOf(c.got.error()), c.output) << c.name;
  }
  EXPECT_EQ(errorAs<ProcessFailure>(cases[0].got.error())->exitCode, 3);
}

TEST(RunHidden, CollectsOutputLargerThanAPipe) {
  auto out = sh("head -c 300000 /dev/zero | tr '\\0' x; head -c 300000 /dev/zero | tr '\\0' y >&2");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::string(300000, 'x') + std::string(300000, 'y'));
}

// A stand-in powershell.exe on PATH that records its arguments and prints to both streams.
class FakePowershell : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavo-ps-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const fs::path exe = dir_ / "powershell.exe";
    std::ofstream(exe) << "#!/bin/sh\n"
                          "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                          "[ -n \"$PS_BIG\" ] && head -c 300000 /dev/zero | tr '\\0' e >&2\n"
                          "echo salida\n"
                          "echo problema >&2\n"
                          "exit ${PS_EXIT:-0}\n";
    fs::permissions(exe, fs::perms::owner_all);
    oldPath_ = ::getenv("PATH");
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv("PS_EXIT");
    ::unsetenv("PS_BIG");
    fs::remove_all(dir_);
  }
  std::vector<std::string> recordedArgs() const {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }

  fs::path dir_;
  std::string oldPath_;
};

TEST_F(FakePowershell, ReturnsStandardOutputOnly) {
  auto out = powershell("Write-Output 'sí «»'");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "salida\n");
  EXPECT_EQ(recordedArgs(), powershellArgs("Write-Output 'sí «»'"));
}

TEST_F(FakePowershell, KeepsStandardErrorInsideTheErrorOnly) {
  ::setenv("PS_EXIT", "2", 1);
  auto out = powershell("exit 2");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "código de salida 2");
  EXPECT_EQ(outputOf(out.error()), "problema\n");
}

TEST_F(FakePowershell, DrainsBothStreamsWhenStandardErrorIsLarge) {
  ::setenv("PS_BIG", "1", 1);
  auto out = powershell("x");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "salida\n");
}

}  // namespace
}  // namespace kavo::os
