// The texts of getaddrinfo's errors on Linux.

#include <netdb.h>

#include <cerrno>

#include <fmt/format.h>

#include "net/errors.h"
#include "net/sockaddr.h"

namespace kavo::net {

std::string lookupErrorText(int code) {
  switch (code) {
    case EAI_NONAME:
      return "nombre desconocido";
    case EAI_AGAIN:
      return "fallo temporal de la resolución de nombres";
    case EAI_NODATA:
      return "el nombre no tiene direcciones";
    case EAI_FAIL:
      return "fallo de la resolución de nombres";
    case EAI_SYSTEM:
      return osErrorText(errno);
    default:
      return fmt::format("error de resolución {} ({})", code, gai_strerror(code));
  }
}

}  // namespace kavo::net
