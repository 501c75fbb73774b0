// Drives relaunchElevated and elevatedOr from a process of its own, since both relaunch the
// running executable: this one.
//
//   elevation_probe child CODE ARGS...     appends each ARG as one line to the file named by
//                                          KAVO_PROBE_LOG, then exits with CODE
//   elevation_probe relaunch CODE ARGS...  relaunchElevated(child CODE ARGS...); prints
//                                          "exit=N" or "error=MESSAGE"
//   elevation_probe or CODE ARGS...        elevatedOr("child", CODE ARGS..., action); the action
//                                          prints "here" and its arguments; then prints "ok",
//                                          "silent" or "error=MESSAGE"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "os/elevation.h"
#include "os/winutil.h"

using namespace kavo;

int main() {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(os::narrow(wargv[i]));
  if (args.size() < 2) return 100;
  const std::string mode = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());

  if (mode == "child") {
    wchar_t log[MAX_PATH];
    if (::GetEnvironmentVariableW(L"KAVO_PROBE_LOG", log, MAX_PATH) == 0) return 101;
    std::ofstream out(std::wstring(log).c_str(), std::ios::binary);
    for (size_t i = 1; i < rest.size(); ++i) out << rest[i] << "\n";
    return std::stoi(rest[0]);
  }
  if (mode == "relaunch") {
    std::vector<std::string> child{"child"};
    child.insert(child.end(), rest.begin(), rest.end());
    const auto code = os::relaunchElevated(child);
    if (code)
      std::printf("exit=%d\n", *code);
    else
      std::printf("error=%s\n", code.error().what());
    return 0;
  }
  if (mode == "or") {
    const auto got = os::elevatedOr("child", rest, [](const std::vector<std::string>& a) -> Result<void> {
      std::printf("here");
      for (const auto& s : a) std::printf(" [%s]", s.c_str());
      std::printf("\n");
      return ok();
    });
    if (got)
      std::printf("ok\n");
    else if (errorIs(got.error(), os::errSilentExit))
      std::printf("silent\n");
    else
      std::printf("error=%s\n", got.error().what());
    return 0;
  }
  return 102;
}
