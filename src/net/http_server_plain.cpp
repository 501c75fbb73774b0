// Plain HTTP: the connection's templates built for a bare TCP socket, here and nowhere else.

#include "net/http_server_conn.h"

namespace kavo::net::httpd {

void startPlain(HttpServer::State& st, tcp::socket socket) {
  startConn(st, std::make_unique<tcp::socket>(std::move(socket)));
}

}  // namespace kavo::net::httpd
