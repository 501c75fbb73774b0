#include "os/console.h"

#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "os/winutil.h"

namespace kavo::os {

namespace {

bool usable(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Lines end in "\n" alone, the same bytes as on Linux: the console needs no "\r", and a file or
// pipe a caller redirected output to gets exactly what was written.
void writeBytesUnchanged(std::FILE* stream) {
  if (int fd = _fileno(stream); fd >= 0) _setmode(fd, _O_BINARY);
}

// The parent's console keeps its own code page; ours writes UTF-8 while the process runs, and the
// console gets its code page back when the process ends.
UINT savedOutputCodePage = 0;

void restoreCodePage() {
  SetConsoleOutputCP(savedOutputCodePage);
}

void writeUtf8ToConsole() {
  savedOutputCodePage = GetConsoleOutputCP();
  if (savedOutputCodePage != 0 && savedOutputCodePage != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    std::atexit(restoreCodePage);
  }
}

// Points the C runtime's stream (printf, std::cout, the logger) at the console as well as the
// Win32 standard handle: a GUI program's runtime found no stream to write to at start.
void useConsoleFor(DWORD stdHandle, HANDLE console, std::FILE* stream) {
  SetStdHandle(stdHandle, console);
  if (std::freopen("CONOUT$", "wb", stream)) std::setvbuf(stream, nullptr, _IONBF, 0);
}

}  // namespace

void platformInit() {
  writeBytesUnchanged(stdout);
  writeBytesUnchanged(stderr);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (usable(out) && usable(err)) return;  // redirected, or started with a console's handles

  if (AttachConsole(ATTACH_PARENT_PROCESS)) {
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (console != INVALID_HANDLE_VALUE) {
      if (!usable(out)) useConsoleFor(STD_OUTPUT_HANDLE, console, stdout);
      if (!usable(err)) useConsoleFor(STD_ERROR_HANDLE, console, stderr);
      writeUtf8ToConsole();
      log::toConsole();
      return;
    }
  }
  // Started by double-click: nobody would read the log; message boxes tell the user what matters.
  log::discard();
}

int msgBox(std::string_view text, uint32_t type) {
  // A text with a NUL cannot be passed whole, so it is not shown at all.
  std::wstring wide = text.find('\0') == std::string_view::npos ? widen(text) : std::wstring();
  return MessageBoxW(nullptr, wide.c_str(), L"" KAVO_PRODUCT, type | MB_SETFOREGROUND | MB_TOPMOST);
}

bool msgBoxIsConsoleLine() {
  return false;
}

bool stdinIsTerminal() {
  return ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR;
}

std::vector<std::string> processArgs(int, char**) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide && i < count; i++) args.push_back(narrow(wide[i]));
  if (wide) LocalFree(wide);
  return args;
}

}  // namespace kavo::os
