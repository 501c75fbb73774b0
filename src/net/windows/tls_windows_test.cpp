// The SChannel stream against OpenSSL's test server on loopback. Under Wine a Windows program
// can start a Linux one, so the test starts `openssl s_server` itself; elsewhere it is skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "net/tcp.h"
#include "net/tls.h"
#include "net/windows/test_pki_windows.h"

namespace kavo::net {
namespace {

using namespace kavo::net::testing;
using namespace std::chrono_literals;

const char* wineVersion() {
  auto get = reinterpret_cast<const char* (*)()>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version")));
  return get ? get() : nullptr;
}

// The Unix path of a Windows one (Wine only).
std::optional<std::string> unixPath(const std::wstring& path) {
  auto convert = reinterpret_cast<char* (*)(const wchar_t*)>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
  if (!convert) return std::nullopt;
  char* unix = convert(path.c_str());
  if (!unix) return std::nullopt;
  std::string out(unix);
  HeapFree(GetProcessHeap(), 0, unix);
  return out;
}

// Starts a Linux program (Wine only). Wine runs it without a Windows process and returns, as
// its process and thread handles, whatever lay on its stack (seen with Wine 8.0): often a handle
// of ours, such as the one GoogleTest's watcher of the main thread waits on. Closing them closed
// that handle, and the watcher's wait failed; so they are never closed.
bool startUnixProgram(std::string cmd, std::string* why) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    *why = fmt::format("{} did not start: {}", cmd, GetLastError());
    return false;
  }
  return true;
}

// One `openssl s_server -www` for a single connection, serving the test PKI's chain.
class OpenSslServer {
 public:
  // `protocol` is an s_server option such as "-tls1_2".
  static std::optional<OpenSslServer> start(const char* protocol, std::string* why) {
    if (!wineVersion() || GetFileAttributesA("Z:\\usr\\bin\\openssl") == INVALID_FILE_ATTRIBUTES) {
      *why = "needs Wine and /usr/bin/openssl";
      return std::nullopt;
    }
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring dir = std::wstring(temp) + L"kavo-schannel-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    auto put = [&](const wchar_t* name, const char* text) {
      std::ofstream(std::filesystem::path(dir + L"\\" + name), std::ios::binary) << text;
    };
    put(L"leaf.pem", kTestServerPem);
    put(L"inter.pem", kTestIntermediatePem);
    put(L"leaf.key", kTestServerKeyPem);
    auto udir = unixPath(dir);
    if (!udir) {
      *why = "no Unix path for the temporary folder";
      return std::nullopt;
    }
    // A port that was free a moment ago; the server takes it next.
    auto probe = TcpListener::listen(*AddrPort::parse("127.0.0.1:0"));
    if (!probe) {
      *why = probe.error().message();
      return std::nullopt;
    }
    uint16_t port = (*probe)->localAddr().port();
    if (auto closed = (*probe)->close(); !closed) {
      *why = closed.error().message();
      return std::nullopt;
    }
    std::string cmd = fmt::format(
        "/usr/bin/timeout 30 /usr/bin/openssl s_server -quiet -naccept 1 -www {} -accept 127.0.0.1:{} "
        "-cert {}/leaf.pem -cert_chain {}/inter.pem -key {}/leaf.key",
        protocol, port, *udir, *udir, *udir);
    if (!startUnixProgram(cmd, why)) return std::nullopt;
    return OpenSslServer(port);
  }

  // Connects, retrying while the server is still starting.
  Result<StreamPtr> connect() const {
    auto to = *AddrPort::parse(fmt::format("127.0.0.1:{}", port_));
    for (auto until = Clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
      auto conn = TcpStream::connect(to, deadlineAfter(2s));
      if (conn || Clock::now() > until) {
        if (!conn) return conn.error();
        return StreamPtr(std::move(*conn));
      }
    }
  }

 private:
  explicit OpenSslServer(uint16_t port) : port_(port) {}
  uint16_t port_;
};

TlsOptions trustingTestRoot() {
  TlsOptions options;
  options.serverName = "localhost";
  options.handshakeDeadline = deadlineAfter(10s);
  options.verify = [](const CertChain& chain, std::string_view name) {
    static const TrustSources trust{CertPool::system(), *CertPool::fromPem(kTestRootPem)};
    return verifyWithFallback(chain, name, trust);
  };
  return options;
}

// Sends a request and reads the answer up to the end of s_server's status page.
std::string exchange(TlsStream& tls, std::string_view request) {
  auto sent = tls.write(ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  EXPECT_TRUE(sent) << sent.error().message();
  std::string answer;
  uint8_t buf[4096];
  tls.setReadDeadline(deadlineAfter(10s));
  for (;;) {
    auto n = tls.read(buf);
    if (!n) break;
    answer.append(reinterpret_cast<char*>(buf), *n);
    if (answer.find("</HTML>") != std::string::npos) break;  // the page's end; the server stays open
  }
  return answer;
}

Result<std::unique_ptr<TlsStream>> handshakeWith(const OpenSslServer& server, TlsOptions options) {
  auto conn = server.connect();
  if (!conn) return conn.error();
  return TlsStream::client(std::move(*conn), std::move(options));
}

// Leaves `h` in the stack below the caller's frame, where the locals of its next calls will lie.
[[gnu::noinline]] void fillStackWith(HANDLE h) {
  volatile HANDLE area[4096];
  for (auto& slot : area) slot = h;
}

TEST(UnixProgram, StartingOneLeavesOurHandlesOpen) {
  if (!wineVersion()) GTEST_SKIP() << "needs Wine";
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  fillStackWith(event);  // what Wine finds in the handles it leaves unset
  std::string why;
  ASSERT_TRUE(startUnixProgram("/bin/true", &why)) << why;
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(event, &flags)) << "a handle of ours was closed";
  CloseHandle(event);
}

TEST(SchannelStream, Tls12HandshakeCarriesAnHttpRequest) {
  std::string why;
  auto server = OpenSslServer::start("-tls1_2", &why);
  if (!server) GTEST_SKIP() << why;
  auto tls = handshakeWith(*server, trustingTestRoot());
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ((*tls)->version(), "TLSv1.2");
  // The server's own certificate first, then the intermediate it sent along.
  ASSERT_EQ((*tls)->peerCertificates().size(), 2u);
  EXPECT_EQ((*tls)->peerCertificates()[0], CertPool::fromPem(kTestServerPem)->certificates()[0]);
  std::string answer = exchange(**tls, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 ok")) << answer.substr(0, 200);
  EXPECT_NE(answer.find("</HTML>"), std::string::npos) << "the whole page arrived";
}

TEST(SchannelStream, Tls13WhereOffered) {
  std::string why;
  auto server = OpenSslServer::start("-tls1_3", &why);
  if (!server) GTEST_SKIP() << why;
  auto tls = handshakeWith(*server, trustingTestRoot());
  const char* wine = wineVersion();
  if (!tls && wine && std::atoi(wine) < 9)
    GTEST_SKIP() << "Wine " << wine << " offers no TLS 1.3 in SChannel: " << tls.error().message();
  ASSERT_TRUE(tls) << tls.error().message();
  EXPECT_EQ((*tls)->version(), "TLSv1.3");
  std::string answer = exchange(**tls, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 ok")) << answer.substr(0, 200);
}

TEST(SchannelStream, RefusedChainFailsTheHandshake) {
  struct Case {
    const char* name;
    std::string serverName;
    const char* root;
    std::string error;
  } cases[] = {
      {"root not trusted", "localhost", kOtherRootPem,
       "TLS: certificado firmado por una autoridad desconocida"},
      {"wrong host name", "otro.example", kTestRootPem, "TLS: el certificado no es válido para otro.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto server = OpenSslServer::start("-tls1_2", &why);
    if (!server) GTEST_SKIP() << why;
    TlsOptions options;
    options.serverName = c.serverName;
    options.handshakeDeadline = deadlineAfter(10s);
    CertPool roots = *CertPool::fromPem(c.root);
    options.verify = [roots](const CertChain& chain, std::string_view name) {
      return verifyChain(chain, name, roots);
    };
    auto tls = handshakeWith(*server, options);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kavo::net
