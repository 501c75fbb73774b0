#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/uapi.h"

namespace kavo::os {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/uapi-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A client of the socket, as the `wg` tool is.
class Client {
 public:
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view data) const {
    ASSERT_EQ(::write(fd_, data.data(), data.size()), (ssize_t)data.size());
  }
  // Reads until `answers` answers (each ended by "errno=N\n\n") or end of stream.
  std::string read(int answers = 1) const {
    std::string got;
    char buf[4096];
    while (count(got) < answers) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, n);
    }
    return got;
  }
  // True when the server has closed its end (a connection still in the backlog when the server
  // closed is reset instead); false when nothing happens before the receive time-out.
  bool atEof() const {
    char c;
    ssize_t n = ::read(fd_, &c, 1);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  static int count(const std::string& s) {
    int n = 0;
    for (size_t at = s.find("errno="); at != std::string::npos; at = s.find("errno=", at + 1))
      if (s.find("\n\n", at) != std::string::npos) ++n;
    return n;
  }
  int fd_;
  bool connected_ = false;
};

// Handlers that record what they were given.
struct Fake {
  std::mutex mu;
  std::vector<std::string> sets;
  int setErrno = 0;
  int getErrno = 0;
  std::string dump = "private_key=00\nlisten_port=51820\n";

  UapiHandlers handlers() {
    return {
        .get =
            [this](std::string& out) {
              out = dump;
              return getErrno;
            },
        .set =
            [this](std::string_view config) {
              std::lock_guard lock(mu);
              sets.emplace_back(config);
              return setErrno;
            },
    };
  }
};

std::unique_ptr<UapiServer> mustListen(const TempDir& dir, Fake& fake, const std::string& name = "wgt0") {
  auto server = ListenUapi(name, fake.handlers(), dir.sub("run"));
  EXPECT_TRUE(server) << (server ? "" : server.error().message());
  return server ? std::move(*server) : nullptr;
}

TEST(Uapi, AnswersGetAndSet) {
  TempDir dir;
  Fake fake;
  auto server = mustListen(dir, fake);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->Path(), dir.sub("run/wgt0.sock"));

  struct Case {
    const char* name;
    std::string request;
    int getErrno, setErrno;
    std::string want;
  } cases[] = {
      {"get", "get=1\n\n", 0, 0, "private_key=00\nlisten_port=51820\nerrno=0\n\n"},
      {"failed get has no dump", "get=1\n\n", -5, 0, "errno=-5\n\n"},
      {"set", "set=1\nlisten_port=1\n\n", 0, 0, "errno=0\n\n"},
      {"empty set", "set=1\n\n", 0, 0, "errno=0\n\n"},
      {"refused set", "set=1\nbogus=1\n\n", 0, -22, "errno=-22\n\n"},
  };
  for (const auto& c : cases) {
    fake.getErrno = c.getErrno, fake.setErrno = c.setErrno;
    Client client(server->Path());
    ASSERT_TRUE(client.connected()) << c.name;
    client.send(c.request);
    EXPECT_EQ(client.read(), c.want) << c.name;
  }
  EXPECT_EQ(fake.sets, (std::vector<std::string>{"listen_port=1\n", "", "bogus=1\n"}));
}

TEST(Uapi, ServesSeveralRequestsOnOneConnectionHoweverTheyArrive) {
  TempDir dir;
  Fake fake;
  auto server = mustListen(dir, fake);
  ASSERT_TRUE(server);
  Client client(server->Path());
  // Two requests in one write, then one a byte at a time.
  client.send("set=1\npublic_key=ab\nendpoint=10.0.0.1:1\n\nget=1\n\n");
  EXPECT_EQ(client.read(2), "errno=0\n\nprivate_key=00\nlisten_port=51820\nerrno=0\n\n");
  for (char c : std::string("set=1\nlisten_port=2\n\n")) client.send(std::string(1, c));
  EXPECT_EQ(client.read(), "errno=0\n\n");
  EXPECT_EQ(fake.sets, (std::vector<std::string>{"public_key=ab\nendpoint=10.0.0.1:1\n", "listen_port=2\n"}));
}

TEST(Uapi, AnUnknownOperationIsRefusedAndEndsTheConnection) {
  TempDir dir;
  Fake fake;
  auto server = mustListen(dir, fake);
  ASSERT_TRUE(server);
  for (const char* request : {"del=1\n\n", "get=1\nx=1\n\n", "\n\n"}) {
    Client client(server->Path());
    client.send(request);
    EXPECT_EQ(client.read(), "errno=-22\n\n") << request;
    EXPECT_TRUE(client.atEof()) << request;
  }
  EXPECT_TRUE(fake.sets.empty());
}

TEST(Uapi, TheSocketIsOwnerOnlyAndRemovedOnClose) {
  TempDir dir;
  Fake fake;
  auto server = mustListen(dir, fake);
  ASSERT_TRUE(server);
  struct stat st {};
  ASSERT_EQ(::stat(server->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.sub("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string path = server->Path();
  server->Close();
  EXPECT_FALSE(fs::exists(path));
  server->Close();  // again: nothing to do
}

TEST(Uapi, CloseEndsIdleConnectionsPromptly) {
  TempDir dir;
  Fake fake;
  auto server = mustListen(dir, fake);
  ASSERT_TRUE(server);
  Client idle(server->Path());
  Client halfway(server->Path());
  halfway.send("set=1\nlisten_port=");  // a request that never ends
  std::this_thread::sleep_for(50ms);    // let both connections be accepted
  auto closing = std::async(std::launch::async, [&] { server->Close(); });
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready) << "Close waited for idle clients";
  EXPECT_TRUE(idle.atEof());
  EXPECT_TRUE(halfway.atEof());
  EXPECT_TRUE(fake.sets.empty()) << "an unfinished request was applied";
}

TEST(Uapi, ReplacesAStaleSocketButNotALiveOne) {
  TempDir dir;
  Fake fake;
  auto first = mustListen(dir, fake);
  ASSERT_TRUE(first);
  auto second = ListenUapi("wgt0", fake.handlers(), dir.sub("run"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), first->Path() + ": ya hay otro proceso sirviendo esta interfaz");
  EXPECT_TRUE(fs::exists(first->Path())) << "the live socket was removed";

  // A socket file nobody serves, as a killed process leaves it.
  const std::string stale = dir.sub("run/wgt1.sock");
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, stale.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(s);
  }
  auto third = mustListen(dir, fake, "wgt1");
  ASSERT_TRUE(third);
  Client client(third->Path());
  client.send("get=1\n\n");
  EXPECT_EQ(client.read(), fake.dump + "errno=0\n\n");
}

TEST(Uapi, RefusesNamesThatLeaveTheDirectory) {
  TempDir dir;
  Fake fake;
  for (const char* name : {"", "..", "a/b"}) {
    auto got = ListenUapi(name, fake.handlers(), dir.sub("run"));
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), std::string("nombre de interfaz no válido: \"") + name + "\"");
  }
}

}  // namespace
}  // namespace kavo::os
