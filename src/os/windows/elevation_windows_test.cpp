/*
 * Checks elevation end to end by running a separate probe program and comparing two things: what
 * it prints, and the arguments its relaunched copy writes to a log. The fixture passes the log's
 * path through an environment variable, which the child processes inherit, so it must be set
 * before the probe runs. The process id in the log's name keeps parallel test processes apart.
 */
#include <windows.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "os/elevation.h"
#include "os/shell.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

namespace fs = std::filesystem;

// elevation_probe relaunches itself (see its source); we read what its elevated copy received.
class ElevationProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // An elevated process relaunches through "runas" without a prompt; anything else would wait
    // for a person to answer one.
    if (!isElevated()) GTEST_SKIP() << "needs an elevated process";
    probe_ = fs::path(*executablePath()).parent_path() / "fakes" / "elevation" / "elevation_probe.exe";
    ASSERT_TRUE(fs::exists(probe_)) << probe_;
    log_ = fs::temp_directory_path() / ("kavo-probe-" + std::to_string(::GetCurrentProcessId()) + ".log");
    // A log left by an earlier process with the same id would otherwise be read as this run's.
    fs::remove(log_);
    ::SetEnvironmentVariableW(L"KAVO_PROBE_LOG", log_.wstring().c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"KAVO_PROBE_LOG", nullptr);
    fs::remove(log_);
  }
  std::string run(std::vector<std::string> args) {
    auto out = runHidden(narrow(probe_.wstring()), args);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }
  std::vector<std::string> childArgs() const {
    std::ifstream in(log_, std::ios::binary);
    std::vector<std::string> lines;
    // An empty argument comes back as an empty line and is kept; a missing log gives an empty
    // list.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path probe_, log_;
};

TEST_F(ElevationProbe, RelaunchPassesArgumentsUnchangedAndReturnsTheExitCode) {
  // Each value strains the quoting differently: a space, nothing at all, an inner quote, a final
  // backslash that could swallow a closing quote, and a non-ASCII letter.
  const std::vector<std::string> args{"-state", R"(C:\Program Files\x)", "", R"(a"b)", R"(end\)", "ñ"};
  std::vector<std::string> probeArgs{"relaunch", "3"};
  probeArgs.insert(probeArgs.end(), args.begin(), args.end());
  EXPECT_EQ(run(probeArgs), "exit=3\r\n");
  EXPECT_EQ(childArgs(), args);
}

TEST_F(ElevationProbe, ElevatedOrRunsTheActionInAnElevatedProcess) {
  EXPECT_EQ(run({"or", "0", "-quiet", "C:\\Program Files\\x"}),
            "here [0] [-quiet] [C:\\Program Files\\x]\r\nok\r\n");
  // SetUp removed the log, so an empty list shows that no copy wrote one.
  EXPECT_TRUE(childArgs().empty()) << "no copy was started";
}

}  // namespace
}  // namespace kavo::os
