// The password dialogs on a Linux terminal: the same questions and messages, typed without echo.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "client/panel_password.h"
#include "cmd/kavo/setpassword.h"

namespace kavo::cmd {
namespace {

constexpr char kCtrlC = 0x03, kCtrlD = 0x04, kCtrlU = 0x15, kBackspace = 0x08, kDelete = 0x7f;

// The controlling terminal, read a key at a time with echo and signals off, restored on every
// way out (so Ctrl+C cannot leave the terminal without echo).
class rawTerminal {
 public:
  rawTerminal() : fd_(::open("/dev/tty", O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~(ECHO | ICANON | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ok_ = ::tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  }
  ~rawTerminal() {
    if (ok_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool usable() const { return ok_; }

  void write(std::string_view text) const {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One line typed after `label`; none when the user pressed Ctrl+C, or Ctrl+D on an empty line.
  Answer readSecret(std::string_view label) const {
    write(label);
    std::string line;
    for (;;) {
      char c;
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == kCtrlC || (c == kCtrlD && line.empty())) {
        write("\n");
        return std::nullopt;
      }
      if (c == '\n' || c == '\r') break;
      if (c == kBackspace || c == kDelete) {
        // Drop the whole last character, however many bytes it took.
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
        if (!line.empty()) line.pop_back();
      } else if (c == kCtrlU) {
        line.clear();
      } else if (c != kCtrlD) {
        line += c;
      }
    }
    write("\n");
    return line;
  }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

// Shows what is asked for, as the dialog's heading and description do.
Result<void> introduce(const rawTerminal& t, const std::string& heading, const std::string& text) {
  if (!t.usable())
    return Error("no hay un terminal donde pedir la contraseña (usa -password-file o -password-stdin)");
  t.write(heading + "\n" + text + "\n");
  return ok();
}

}  // namespace

Result<Answer> promptSecret(const std::string& heading, const std::string& text) {
  rawTerminal t;
  if (auto r = introduce(t, heading, text); !r) return r.error();
  Answer got = t.readSecret("Contraseña: ");
  if (!got || got->empty()) return Answer();
  return got;
}

Result<Answer> promptPassword(const std::string& heading, const std::string& text) {
  rawTerminal t;
  if (auto r = introduce(t, heading, text); !r) return r.error();
  for (;;) {
    Answer first = t.readSecret("Nueva contraseña: ");
    if (!first) return Answer();
    if (utf8Count(*first) < client::kPanelPasswordMinChars) {
      t.write("La contraseña debe tener al menos " + std::to_string(client::kPanelPasswordMinChars) +
              " caracteres.\n");
      continue;
    }
    Answer second = t.readSecret("Repetir contraseña: ");
    if (!second) return Answer();
    if (*first != *second) {
      t.write("Las contraseñas no coinciden.\n");
      continue;
    }
    return first;
  }
}

}  // namespace kavo::cmd
