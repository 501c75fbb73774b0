// What an idle connection costs the server, and how it behaves when the process runs out of
// descriptors: counted and provoked in this very process through /proc and the descriptor limit.

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/log.h"
#include "net/http_server.h"

// UBSan's vptr check, the first time it meets a type at a call, makes sure that the object's
// memory is readable by writing it into a pipe; with no descriptor free the pipe cannot be made
// and every such check reports a false mismatch and aborts. While a test holds the process out of
// descriptors the check is off: the handler that checked code calls is this one, which passes to
// the runtime's own at other times. Builds without that check never call it.
namespace {
std::atomic<bool> vptrCheckOff{false};

using VptrHandler = void (*)(void*, void*, void*);
void vptrCheck(const char* name, void* data, void* pointer, void* hash) {
  if (vptrCheckOff) return;
  if (auto real = reinterpret_cast<VptrHandler>(dlsym(RTLD_NEXT, name))) real(data, pointer, hash);
}
}  // namespace

// Only GCC's runtime is a shared library whose handlers a program may replace; clang links its
// runtime in statically, with these handlers defined there.
#if !defined(__clang__)
extern "C" void __ubsan_handle_dynamic_type_cache_miss(void* data, void* pointer, void* hash) {
  vptrCheck("__ubsan_handle_dynamic_type_cache_miss", data, pointer, hash);
}
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
  vptrCheck("__ubsan_handle_dynamic_type_cache_miss_abort", data, pointer, hash);
}
#endif

namespace kavo::net {
namespace {

using namespace std::chrono_literals;

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}
size_t openDescriptors() {
  return countEntries("/proc/self/fd");
}
size_t threads() {
  return countEntries("/proc/self/task");
}

// A loopback connection as a bare descriptor, or -1.
int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a GET on `fd` and tells whether an answer's status line comes within `wait`.
bool answered(int fd, std::chrono::milliseconds wait) {
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char buf[64] = {};
  return recv(fd, buf, sizeof buf - 1, 0) > 0 && std::string_view(buf).starts_with("HTTP/1.1 200");
}

Router pageRouter() {
  Router r;
  r.handle("GET", "/", [](const ServerRequest&) {
    ServerResponse out;
    out.body = "page";
    return out;
  });
  return r;
}

// Lowers the soft descriptor limit of the process while it lives, with UBSan's vptr check off.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    vptrCheckOff = true;
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() {
    setrlimit(RLIMIT_NOFILE, &saved_);
    vptrCheckOff = false;
  }

 private:
  rlimit saved_{};
};

TEST(HttpServerLimits, AnIdleConnectionCostsItsSocketAndNoThread) {
  auto server = HttpServer::Listen("127.0.0.1:0", pageRouter());
  ASSERT_TRUE(server);
  const size_t fdsBefore = openDescriptors(), threadsBefore = threads();
  std::vector<int> clients;
  for (int i = 0; i < 100; i++) clients.push_back(connectTo((*server)->address().port()));
  // Each connection is a descriptor here and one in the server once accepted.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (openDescriptors() < fdsBefore + 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openDescriptors(), fdsBefore + 200);
  EXPECT_EQ(threads(), threadsBefore);
  for (int fd : clients) close(fd);
}

// Holds `count` idle connections to `port` from a child process, as a hostile local user would,
// until it goes out of scope.
class IdleCrowd {
 public:
  IdleCrowd(uint16_t port, int count) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test process, however that ends: a crowd left behind would hold the
      // descriptors, and the output pipe, of whoever ran the test.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      for (int i = 0; i < count; i++) connectTo(port);
      for (;;) pause();
    }
    EXPECT_GT(pid_, 0);
  }
  ~IdleCrowd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// Out of descriptors, accepting fails for a while: the server logs it now and then, waits, and
// serves a newcomer once the idle connections that took the descriptors are shed.
TEST(HttpServerLimits, OutOfDescriptorsTheServerWaitsAndRecovers) {
  std::atomic<int> logged = 0;
  log::toSink([&](std::string_view line) {
    if (line.find("no se puede aceptar una conexión") != std::string_view::npos) ++logged;
  });
  HttpServerOptions opts;
  opts.headerTimeout = 400ms;
  opts.maxConnections = 100000;  // the descriptors run out first
  auto server = HttpServer::Listen("127.0.0.1:0", pageRouter(), opts);
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->address().port();
  // The newcomer's descriptor is made before they run out.
  int newcomer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(newcomer, 0);

  const auto start = std::chrono::steady_clock::now();
  {
    DescriptorLimit limit(openDescriptors() + 32);
    IdleCrowd crowd(port, 200);
    while (logged == 0 && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
    ASSERT_GE(logged, 1) << "the descriptors never ran out";

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(newcomer, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_TRUE(answered(newcomer, 20s));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(logged, 1 + std::chrono::duration_cast<std::chrono::seconds>(took).count() / 5);
  close(newcomer);
  log::discard();
}

// The cap never lets the connections take the descriptors that the process needs for itself: it
// is the limit on open files less a reserve, when that is below the cap asked for.
TEST(HttpServerLimits, TheCapStaysWithinTheOpenFileLimit) {
  DescriptorLimit limit(1000);
  struct Case {
    size_t asked, inForce;
  } cases[] = {{100000, 1000 - 128}, {50, 50}};
  for (const auto& c : cases) {
    HttpServerOptions opts;
    opts.maxConnections = c.asked;
    auto server = HttpServer::Listen("127.0.0.1:0", pageRouter(), opts);
    ASSERT_TRUE(server);
    EXPECT_EQ((*server)->maxConnections(), c.inForce) << c.asked;
  }
}

}  // namespace
}  // namespace kavo::net
