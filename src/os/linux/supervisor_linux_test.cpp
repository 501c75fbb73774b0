#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "os/supervisor.h"

namespace kavo::os {
namespace {

// A datagram socket bound where systemd would listen: a path, or an abstract name ("@...").
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) : name_(name), fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.data(), name.size());
    if (name[0] == '@') sa.sun_path[0] = '\0';
    bound_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), offsetof(sockaddr_un, sun_path) + name.size()) == 0;
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  std::string receive() const {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_;
  bool bound_ = false;
};

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Notify, ReadyReachesThePathOrAbstractSocketThatSystemdNames) {
  const std::string names[] = {"/tmp/kavo-notify-" + std::to_string(::getpid()),
                               "@kavo-notify-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    NotifyListener systemd(name);
    ASSERT_TRUE(systemd.bound()) << name;
    EnvVar socket("NOTIFY_SOCKET", name);
    notifyReady();
    EXPECT_EQ(systemd.receive(), "READY=1") << name;
  }
}

TEST(Notify, RefusesWhatIsNoSocketName) {
  for (const char* name : {"", "@", "relative/path", "x"}) {
    auto r = notifyTo(name, "READY=1");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), std::string("socket de notificación no válido: ") + name);
  }
  EXPECT_FALSE(notifyTo("/tmp/kavo-nobody-listens-here", "READY=1"));
  EnvVar none("NOTIFY_SOCKET", std::nullopt);
  notifyReady();  // nobody asked: nothing to do, nothing to fail
}

TEST(Journal, OnlyTheStreamThatJournalStreamNames) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string self = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {self, true},
      {std::nullopt, false},
      {"", false},
      {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1),
       false},  // stderr redirected elsewhere
      {"nonsense", false},
  };
  for (const auto& c : cases) {
    EnvVar stream("JOURNAL_STREAM", c.value);
    EXPECT_EQ(stderrIsJournal(), c.journal) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace kavo::os
