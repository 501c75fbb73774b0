#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "os/files.h"
#include "os/files_platform.h"

namespace kavo::os {
namespace {

std::string errnoText(int code) {
  switch (code) {
    case ENOENT:
      return "no existe el archivo o la carpeta";
    case EACCES:
    case EPERM:
      return "permiso denegado";
    case ENOSPC:
      return "no queda espacio en el disco";
    case EDQUOT:
      return "cuota de disco agotada";
    case EROFS:
      return "sistema de archivos de solo lectura";
    case EISDIR:
      return "es una carpeta";
    case ENOTDIR:
      return "una parte de la ruta no es una carpeta";
    case EEXIST:
      return "ya existe";
    case ENAMETOOLONG:
      return "nombre demasiado largo";
    case EIO:
      return "error de entrada/salida";
    default:
      return fmt::format("error del sistema {} ({})", code, std::strerror(code));
  }
}

// "<what> <path>: <reason>", carrying the errno of the failed call.
Error fileError(std::string_view what, const std::string& path, int code = errno) {
  return Error::withDetail(FileError{code, code == ENOENT},
                           fmt::format("{} {}: {}", what, path, errnoText(code)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the result (a delayed write error can show up here).
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

const char kSeparator = '/';
bool isSeparator(char c) {
  return c == '/';
}

bool sameFileName(std::string_view a, std::string_view b) {
  return equalFoldAscii(a, b);
}

std::string longPath(const std::string& path) {
  return path;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> makeOneDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return fileError("no se puede crear la carpeta", path);
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fileError("no se puede abrir", path);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("no se puede leer", path);
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Makes a rename inside `dir` last: the folder's entry is on disk too, not only the file.
Result<void> syncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fileError("no se puede escribir la carpeta", dir);
  return ok();
}

Result<void> replaceFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  // Whatever has the temporary name (a file left by an earlier attempt, a link planted there) is
  // removed, never opened: unlink takes a link away without following it, and the new file is
  // made exclusively, so nothing written here can land in a file that someone else chose.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fileError("no se puede quitar", tmp);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fileError("no se puede crear", tmp);
  if (::fchmod(fd.get(), 0600) != 0) return fileError("no se puede proteger", tmp);  // whatever the umask
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("no se puede escribir", tmp);
    done += static_cast<size_t>(n);
  }
  // On disk before the rename, so a crash leaves the old file or the new one, never an empty one.
  if (::fsync(fd.get()) != 0) return fileError("no se puede escribir", tmp);
  if (fd.close() != 0) return fileError("no se puede escribir", tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fileError(fmt::format("no se puede renombrar {} a", tmp), path);
  const std::string dir = parentDir(path);
  return syncFolder(dir.empty() ? "." : dir);
}

}  // namespace kavo::os
