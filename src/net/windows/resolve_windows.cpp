// The texts of getaddrinfo's errors on Windows (Winsock's error numbers).

#include <fmt/format.h>

#include "net/sockaddr.h"

namespace kavo::net {

std::string lookupErrorText(int code) {
  switch (code) {
    case WSAHOST_NOT_FOUND:
      return "nombre desconocido";
    case WSATRY_AGAIN:
      return "fallo temporal de la resolución de nombres";
    case WSANO_DATA:
      return "el nombre no tiene direcciones";
    default:
      return fmt::format("error de resolución {}", code);
  }
}

}  // namespace kavo::net
