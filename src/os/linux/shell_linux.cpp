#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "net/errors.h"
#include "os/shell.h"
#include "os/winquote.h"

extern char** environ;

namespace kavo::os {
namespace {

std::string spawnErrorText(int e) {
  return e == ENOENT ? "no se encuentra en la ruta de ejecutables" : net::osErrorText(e);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct PipeEnds {
  Fd read, write;
};

Result<PipeEnds> makePipe() {
  int fds[2];
  // Close-on-exec, so a child started at the same time by another thread cannot hold our write
  // end open and keep us waiting for an end of file that never comes.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return errorf("no se pudo crear una tubería: {}", net::osErrorText(errno));
  return PipeEnds{Fd(fds[0]), Fd(fds[1])};
}

// Reads every open descriptor of `fds` into its buffer until each reports end of file.
void drain(std::span<const int> fds, std::span<std::string*> into) {
  std::array<pollfd, 2> polls{};
  size_t open = fds.size();
  for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
  char buf[4096];
  while (open > 0) {
    if (::poll(polls.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (polls[i].fd < 0 || polls[i].revents == 0) continue;
      const ssize_t n = ::read(polls[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        polls[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
}

struct Finished {
  std::string out, err;
  int status = 0;  // waitpid status
};

// Starts the program with standard input from /dev/null and its output collected: standard error
// goes to the same buffer as standard output when mergeStderr is set, else to its own.
Result<Finished> spawnAndWait(const std::string& program, const std::vector<std::string>& args,
                              bool mergeStderr) {
  auto out = makePipe();
  if (!out) return out.error();
  Result<PipeEnds> err = PipeEnds{};
  if (!mergeStderr) {
    err = makePipe();
    if (!err) return err.error();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, mergeStderr ? out->write.get() : err->write.get(), 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      program.empty() ? ENOENT : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errorf("no se pudo iniciar \"{}\": {}", program, spawnErrorText(rc));

  // Only the child may hold the write ends now, so end of file means it has closed them.
  out->write.reset();
  err->write.reset();
  Finished done;
  if (mergeStderr) {
    const int fds[] = {out->read.get()};
    std::string* bufs[] = {&done.out};
    drain(fds, bufs);
  } else {
    const int fds[] = {out->read.get(), err->read.get()};
    std::string* bufs[] = {&done.out, &done.err};
    drain(fds, bufs);
  }
  while (::waitpid(pid, &done.status, 0) < 0) {
    if (errno != EINTR) return errorf("no se pudo esperar a \"{}\": {}", program, net::osErrorText(errno));
  }
  return done;
}

// The error for a child that did not exit with code 0, or none.
std::optional<Error> failureOf(int status, std::string& output) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return std::nullopt;
    return exitStatusError(WEXITSTATUS(status), std::move(output));
  }
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return Error::withDetail(ProcessFailure{-1, std::move(output)},
                           fmt::format("terminado por la señal {}", sig));
}

}  // namespace

Result<std::string> runHidden(const std::string& program, const std::vector<std::string>& args) {
  auto done = spawnAndWait(program, args, true);
  if (!done) return done.error();
  if (auto failed = failureOf(done->status, done->out)) return *failed;
  return std::move(done->out);
}

Result<std::string> powershell(std::string_view script) {
  auto done = spawnAndWait("powershell.exe", powershellArgs(script), false);
  if (!done) return done.error();
  if (auto failed = failureOf(done->status, done->err)) return *failed;
  return std::move(done->out);
}

}  // namespace kavo::os
