#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/linux/sys_error_linux.h"
#include "os/statedir.h"

namespace kavo::os {

std::string defaultStateDir() {
  return "/var/lib/solvane-vpn";
}

Result<void> checkStateDir(const std::string& dir) {
  struct stat link {
  }, st{};
  if (::lstat(dir.c_str(), &link) != 0) {
    if (errno == ENOENT) return ok();  // it will be made, owner-only
    return errorf("la carpeta de estado {}: {}", dir, sysError(errno));
  }
  const uid_t me = ::geteuid();
  // A link is the folder its owner chose: one of another user's could point anywhere.
  if (S_ISLNK(link.st_mode) && link.st_uid != me)
    return errorf("la carpeta de estado {} es un enlace de otro usuario (uid {})", dir, link.st_uid);
  if (::stat(dir.c_str(), &st) != 0) return errorf("la carpeta de estado {}: {}", dir, sysError(errno));
  if (!S_ISDIR(st.st_mode)) return errorf("la carpeta de estado {} no es una carpeta", dir);
  // Whoever could write into it could have left a file or a link under the name of a file the
  // node writes, reads back or trusts.
  if (st.st_uid != me)
    return errorf(
        "la carpeta de estado {} es de otro usuario (uid {}, no {}): no se usa, porque ese usuario "
        "pudo dejar archivos en ella",
        dir, st.st_uid, me);
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return errorf(
        "la carpeta de estado {} admite escritura de otros usuarios (modo {:o}): no se usa, porque "
        "pudieron dejar archivos en ella; revise su contenido y déjela en modo 700",
        dir, st.st_mode & 07777);
  return ok();
}

void protectStateDir(const std::string& dir, ShellRunner&) {
  // Make each missing component owner-only, then the folder itself, which may already exist with
  // a wider mode: that is narrowed, unless the folder is refused as it is.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    ::mkdir(dir.substr(0, slash).c_str(), 0700);
  }
  ::mkdir(dir.c_str(), 0700);
  if (checkStateDir(dir)) ::chmod(dir.c_str(), 0700);
}

}  // namespace kavo::os
