#include "base/log.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kavo {
namespace {

// Captures what the logger writes, and puts the logger back as the program starts it.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::setTimePrefix(false);
    log::toSink([this](std::string_view line) { out_ += line; });
  }
  void TearDown() override {
    log::toConsole();
    log::setTimePrefix(true);
  }
  std::string out_;
};

TEST_F(LogTest, WritesOneLineEach) {
  log::printf("error: {} ({})", Error("sin red"), 3);
  log::write("ya termina en salto\n");
  log::write("");
  EXPECT_EQ(out_, "error: sin red (3)\nya termina en salto\n\n");
}

TEST_F(LogTest, PrefixesLocalTimeWhenAsked) {
  log::setTimePrefix(true);
  log::printf("hola");
  EXPECT_TRUE(std::regex_match(out_, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hola\n)"))) << out_;
}

TEST_F(LogTest, ChildLoggersAddPrefixesAndFilterLevels) {
  log::Logger wg("wg: ", log::Level::error);
  wg.verbose("handshake {}", 1);
  wg.error("peer {}: {}", 7, "caído");
  log::Logger all("a: ");
  all.verbose("v");
  // A child never passes more than its parent does.
  all.child("b: ", log::Level::error).verbose("dropped");
  wg.child("c: ", log::Level::verbose).verbose("dropped too");
  wg.child("c: ", log::Level::verbose).error("e");
  EXPECT_EQ(out_, "wg: peer 7: caído\na: v\nwg: c: e\n");
}

TEST_F(LogTest, DiscardWritesNothing) {
  log::discard();
  log::printf("nada");
  EXPECT_EQ(out_, "");
}

TEST_F(LogTest, LinesFromManyThreadsStayWhole) {
  // The sink appends to a plain string: only the logger's lock keeps it sound.
  constexpr int kThreads = 8, kLines = 300;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; i++) log::printf("hilo {} línea {} {}", t, i, std::string(40, 'x'));
      });
    }
  }
  std::istringstream lines(out_);
  std::string line;
  int count = 0;
  const std::regex whole(R"(hilo \d línea \d+ x{40})");
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    count++;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogTest, AppendsToAFileAtAPath) {
  // A random name: the Linux and Windows runs of this test may share a temporary folder.
  const auto path = std::filesystem::temp_directory_path() /
                    ("kavo-log-test-" + std::to_string(std::random_device{}()) + ".log");
  std::filesystem::remove(path);
  ASSERT_TRUE(log::toPath(path));
  log::printf("uno");
  ASSERT_TRUE(log::toPath(path));  // reopening appends
  log::printf("dos");
  log::discard();  // closes the file
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "uno\ndos\n");
  in.close();
  std::filesystem::remove(path);

  auto bad = log::toPath(path / "no-such-dir" / "x.log");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("no se puede abrir el registro")) << bad.error().message();
}

}  // namespace
}  // namespace kavo
