#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "os/uapi.h"
#include "os/winutil.h"

namespace kavo::os {
namespace {

// A client of the pipe, as wg.exe is: whole requests written, answers read until the count of
// "errno=" lines is reached or the pipe ends.
class PipeClient {
 public:
  // Waits for a free instance as pipe clients do: the server makes the next one once the last
  // has been taken.
  explicit PipeClient(const std::string& path) {
    const std::wstring name = widen(path);
    for (int attempt = 0; attempt < 50 && !h_; attempt++) {
      h_.reset(
          ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
      if (h_) break;
      error_ = ::GetLastError();
      if (error_ == ERROR_PIPE_BUSY) ::WaitNamedPipeW(name.c_str(), 1000);
      if (error_ == ERROR_FILE_NOT_FOUND) ::Sleep(20);  // Wine, between two instances
    }
  }
  DWORD error() const { return error_; }
  bool connected() const { return static_cast<bool>(h_); }
  void send(std::string_view data) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(h_.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  }
  std::string read(int answers) {
    std::string got;
    char buf[4096];
    while (count(got) < answers) {
      DWORD n = 0;
      if (!::ReadFile(h_.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
      got.append(buf, n);
    }
    return got;
  }

 private:
  static int count(const std::string& s) {
    int n = 0;
    for (size_t at = s.find("errno="); at != std::string::npos; at = s.find("errno=", at + 1)) n++;
    return n;
  }
  OwnedHandle h_;
  DWORD error_ = 0;
};

TEST(UapiPipe, AnswersGetAndSetAndGoesAwayOnClose) {
  UapiHandlers handlers{
      .get =
          [](std::string& dump) {
            dump = "private_key=aa\nlisten_port=7\n";
            return 0;
          },
      .set = [](std::string_view) { return -1; },
  };
  const std::string name = "kavo-test-" + std::to_string(::GetCurrentProcessId());
  auto server = ListenUapi(name, handlers);
  if (!server) GTEST_SKIP() << "no named pipe here: " << server.error().message();
  EXPECT_EQ((*server)->Path(), "\\\\.\\pipe\\ProtectedPrefix\\Administrators\\WireGuard\\" + name);

  // Wine does not refuse a second first instance; Windows does.
  if (!::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    EXPECT_FALSE(ListenUapi(name, handlers)) << "a second server for the same interface";
  }

  PipeClient a((*server)->Path()), b((*server)->Path());
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected()) << "one instance per client; error " << b.error();
  a.send("get=1\n\nset=1\nlisten_port=9\n\n");
  EXPECT_EQ(a.read(2), "private_key=aa\nlisten_port=7\nerrno=0\n\nerrno=-1\n\n");
  b.send("what=1\n\n");
  // Read late: the server has answered and ended this connection by then, and the answer must
  // still be there.
  ::Sleep(200);
  EXPECT_EQ(b.read(1), "errno=-22\n\n");

  (*server)->Close();  // with a still connected: Close does not wait for it to hang up
  EXPECT_FALSE(PipeClient((*server)->Path()).connected());
}

}  // namespace
}  // namespace kavo::os
