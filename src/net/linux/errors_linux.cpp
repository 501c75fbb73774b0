#include <cerrno>
#include <cstring>

#include "net/errors.h"

namespace kavo::net {

bool isTimeoutCode(int code) {
  return code == ETIMEDOUT || code == EAGAIN || code == EWOULDBLOCK;
}

bool isAddressInUseCode(int code) {
  return code == EADDRINUSE;
}

std::string osErrorText(int code) {
  switch (code) {
    case ECONNREFUSED:
      return "conexión rechazada";
    case ECONNRESET:
      return "conexión restablecida por el otro extremo";
    case ECONNABORTED:
      return "conexión interrumpida";
    case EPIPE:
      return "conexión cerrada por el otro extremo";
    case ETIMEDOUT:
    case EAGAIN:
      return errTimeout.message();
    case EADDRINUSE:
      return "la dirección ya está en uso";
    case EADDRNOTAVAIL:
      return "dirección no disponible";
    case ENETUNREACH:
      return "red inaccesible";
    case EHOSTUNREACH:
      return "equipo inaccesible";
    case ENETDOWN:
      return "la red no está activa";
    case EACCES:
    case EPERM:
      return "permiso denegado";
    case EMSGSIZE:
      return "mensaje demasiado largo";
    case EAFNOSUPPORT:
      return "familia de direcciones no admitida";
    case EINVAL:
      return "argumento no válido";
    case ENOBUFS:
    case ENOMEM:
      return "memoria insuficiente";
    case EMFILE:
    case ENFILE:
      return "demasiados archivos abiertos";
    default:
      return fmt::format("error del sistema {} ({})", code, std::strerror(code));
  }
}

}  // namespace kavo::net
