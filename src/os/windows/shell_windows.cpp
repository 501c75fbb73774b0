#include <optional>
#include <thread>
#include <vector>

#include "os/shell.h"
#include "os/winquote.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

bool isFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Finds the program the way the command prompt would, but only in the folders of PATH (never the
// current folder, which may be anyone's): ".exe" is added when the name has no extension, and a
// name with a folder in it is taken as it is.
std::optional<std::wstring> lookPath(const std::string& program) {
  std::wstring name = widen(program);
  if (name.empty()) return std::nullopt;
  const size_t lastSep = name.find_last_of(L"\\/:");
  const size_t dot = name.find_last_of(L'.');
  if (dot == std::wstring::npos || (lastSep != std::wstring::npos && dot < lastSep)) name += L".exe";
  if (lastSep != std::wstring::npos) return isFile(name) ? std::optional(name) : std::nullopt;

  std::wstring path(32767, L'\0');  // the largest environment variable
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size())));
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::wstring candidate = dir + ((dir.back() == L'\\' || dir.back() == L'/') ? L"" : L"\\") + name;
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// Reads a pipe until the other side is closed.
std::string readAll(HANDLE pipe) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

struct Pipe {
  OwnedHandle read, write;  // the write end is inheritable, the read end is ours only
};

Result<Pipe> makePipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return windowsError(::GetLastError());
  Pipe p{OwnedHandle(r), OwnedHandle(w)};
  ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  return p;
}

struct Finished {
  std::string out, err;
  DWORD exitCode = 0;
};

struct SpawnOptions {
  bool mergeStderr = true;  // standard error into the same buffer as standard output
  bool hideWindow = true;   // STARTF_USESHOWWINDOW with SW_HIDE on top of CREATE_NO_WINDOW
};

Result<Finished> spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                              SpawnOptions opts) {
  const auto found = lookPath(program);
  if (!found) return errorf("no se pudo iniciar \"{}\": no se encuentra en la ruta de ejecutables", program);

  auto out = makePipe();
  if (!out) return errorf("no se pudo iniciar \"{}\": {}", program, out.error());
  Result<Pipe> err = Pipe{};
  if (!opts.mergeStderr) {
    err = makePipe();
    if (!err) return errorf("no se pudo iniciar \"{}\": {}", program, err.error());
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));

  // The child inherits exactly these handles, so that a program started at the same time on
  // another thread never holds our pipe open.
  std::vector<HANDLE> inherited{out->write.get()};
  if (err->write) inherited.push_back(err->write.get());
  if (nul) inherited.push_back(nul.get());
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize))
    return errorf("no se pudo iniciar \"{}\": {}", program, windowsError(::GetLastError()));
  ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                              inherited.size() * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (opts.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out->write.get();
  si.StartupInfo.hStdError = opts.mergeStderr ? out->write.get() : err->write.get();
  si.lpAttributeList = attrs;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring cmdline = widen(joinWindowsArgs(argv));  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(found->c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                        &si.StartupInfo, &pi);
  const DWORD startError = ::GetLastError();
  ::DeleteProcThreadAttributeList(attrs);
  if (!started) return errorf("no se pudo iniciar \"{}\": {}", program, windowsError(startError));
  OwnedHandle process(pi.hProcess);
  ::CloseHandle(pi.hThread);

  // Only the child holds the write ends now, so a read ends when the child closes them.
  out->write.reset();
  err->write.reset();
  nul.reset();
  Finished done;
  std::thread errReader;
  if (err->read) errReader = std::thread([&] { done.err = readAll(err->read.get()); });
  done.out = readAll(out->read.get());
  if (errReader.joinable()) errReader.join();
  ::WaitForSingleObject(process.get(), INFINITE);
  if (!::GetExitCodeProcess(process.get(), &done.exitCode))
    return errorf("no se pudo leer el código de salida de \"{}\": {}", program,
                  windowsError(::GetLastError()));
  return done;
}

}  // namespace

Result<std::string> runHidden(const std::string& program, const std::vector<std::string>& args) {
  auto done = spawnAndWait(program, args, {.mergeStderr = true, .hideWindow = true});
  if (!done) return done.error();
  // The system's console tools (netsh, icacls) write in the console's OEM code page, 850 on a
  // Spanish Windows, whether or not they have a console.
  std::string out = decodeCodePage(done->out, ::GetOEMCP());
  if (done->exitCode != 0) return exitStatusError(static_cast<int>(done->exitCode), std::move(out));
  return out;
}

Result<std::string> powershell(std::string_view script) {
  auto done =
      spawnAndWait("powershell.exe", powershellArgs(script), {.mergeStderr = false, .hideWindow = false});
  if (!done) return done.error();
  if (done->exitCode != 0) return exitStatusError(static_cast<int>(done->exitCode), std::move(done->err));
  return std::move(done->out);
}

}  // namespace kavo::os
