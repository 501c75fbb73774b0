#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/signals.h"

namespace kavo::os {
namespace {

std::atomic<int> earlierHandlerRan{0};
BOOL WINAPI earlierHandler(DWORD) {
  earlierHandlerRan++;
  return TRUE;  // handled: the test process goes on
}

template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Console events reach every process of a console, so the test sends them on a console of its
// own, where it is alone: the test runner's console is left in peace. Standard output and error
// keep pointing where the runner reads them; standard input becomes the new console's, through
// which the event is sent.
class ConsoleEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE), err = ::GetStdHandle(STD_ERROR_HANDLE);
    ::FreeConsole();
    // Under Wine a console can be refused while a freshly started prefix is still coming up.
    bool allocated = false;
    for (int attempt = 0; attempt < 40 && !(allocated = ::AllocConsole()); ++attempt) ::Sleep(50);
    ASSERT_TRUE(allocated) << ::GetLastError();
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    ASSERT_TRUE(::SetConsoleCtrlHandler(earlierHandler, TRUE));
    earlierHandlerRan = 0;
  }
  // The console and the earlier handler stay to the end of the process: an event still on its
  // way must not end it, and under Wine freeing the console ends the process too.

  // Ctrl+C only: Wine cannot generate Ctrl+Break, which takes the same path through the handler.
  static void ctrlC() { ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << ::GetLastError(); }
};

TEST_F(ConsoleEvents, CtrlCFiresTheTokenThenGoesBackToTheEarlierHandler) {
  {
    StopSignal stop;
    EXPECT_FALSE(stop.token().stop_requested());
    ctrlC();
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return stop.token().stop_requested(); }));
    EXPECT_EQ(earlierHandlerRan, 0);
  }
  ctrlC();
  EXPECT_TRUE(within(std::chrono::seconds(5), [] { return earlierHandlerRan > 0; }));
}

}  // namespace
}  // namespace kavo::os
