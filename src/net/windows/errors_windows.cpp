#include <winsock2.h>

#include "net/errors.h"

namespace kavo::net {

bool isTimeoutCode(int code) {
  return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK;
}

bool isAddressInUseCode(int code) {
  return code == WSAEADDRINUSE;
}

std::string osErrorText(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "conexión rechazada";
    case WSAECONNRESET:
      return "conexión restablecida por el otro extremo";
    case WSAECONNABORTED:
      return "conexión interrumpida";
    case WSAESHUTDOWN:
      return "conexión cerrada por el otro extremo";
    case WSAETIMEDOUT:
    case WSAEWOULDBLOCK:
      return errTimeout.message();
    case WSAEADDRINUSE:
      return "la dirección ya está en uso";
    case WSAEADDRNOTAVAIL:
      return "dirección no disponible";
    case WSAENETUNREACH:
      return "red inaccesible";
    case WSAEHOSTUNREACH:
      return "equipo inaccesible";
    case WSAENETDOWN:
      return "la red no está activa";
    case WSAEACCES:
      return "permiso denegado";
    case WSAEMSGSIZE:
      return "mensaje demasiado largo";
    case WSAEAFNOSUPPORT:
      return "familia de direcciones no admitida";
    case WSAEINVAL:
      return "argumento no válido";
    case WSAENOBUFS:
      return "memoria insuficiente";
    case WSAEMFILE:
      return "demasiados sockets abiertos";
    case WSANOTINITIALISED:
      return "Winsock no iniciado";
    default:
      return fmt::format("error del sistema {}", code);
  }
}

}  // namespace kavo::net
