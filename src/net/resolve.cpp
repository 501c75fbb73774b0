#include "net/resolve.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/sock.h"
#include "net/sockaddr.h"

namespace kavo::net {
namespace {

Result<std::vector<Addr>> lookup(const std::string& host, Family family) {
  if (auto ready = socketsReady(); !ready) return ready.error();
  addrinfo hints{};
  hints.ai_family = family == Family::v4 ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address instead of one per socket type
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return errorf("buscando {}: {}", host, lookupErrorText(rc));
  std::vector<Addr> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Addr a = fromSockaddr(ai->ai_addr).addr().unmap();
    if (a.valid() && (family == Family::any || a.is4())) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

// One lookup on a thread of its own, so a caller can stop waiting for it; the thread finishes
// the system call on its own and drops the result.
struct PendingLookup {
  std::mutex mu;  // guards done, result
  std::condition_variable cv;
  bool done = false;
  Result<std::vector<Addr>> result = std::vector<Addr>{};
};

Result<std::vector<Addr>> lookupWithin(const std::string& host, Family family, Deadline deadline,
                                       std::stop_token stop) {
  if (stop.stop_requested()) return errorf("buscando {}: {}", host, errClosed);
  if (deadline == kNoDeadline && !stop.stop_possible()) return lookup(host, family);
  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, host, family] {
    auto r = lookup(host, family);
    std::lock_guard lock(pending->mu);
    pending->result = std::move(r);
    pending->done = true;
    pending->cv.notify_all();
  }).detach();
  std::unique_lock lock(pending->mu);
  std::stop_callback wake(stop, [&] {
    std::lock_guard inner(pending->mu);
    pending->cv.notify_all();
  });
  auto finished = [&] { return pending->done || stop.stop_requested(); };
  if (deadline == kNoDeadline) {
    pending->cv.wait(lock, finished);
  } else if (!pending->cv.wait_until(lock, deadline, finished)) {
    return errorf("buscando {}: {}", host, errTimeout);
  }
  if (!pending->done) return errorf("buscando {}: {}", host, errClosed);
  return pending->result;
}

}  // namespace

Result<std::vector<Addr>> resolveHost(std::string_view host, Family family, Deadline deadline,
                                      std::stop_token stop) {
  if (host.empty()) return errorf("buscando la dirección: nombre vacío");
  if (auto literal = Addr::parse(host)) {
    Addr a = literal->unmap();
    if (family == Family::v4 && !a.is4()) return errorf("ninguna dirección IPv4 para {}", host);
    return std::vector<Addr>{a};
  }
  auto found = lookupWithin(std::string(host), family, deadline, stop);
  if (!found) return found.error();
  if (found->empty()) {
    if (family == Family::v4) return errorf("ninguna dirección IPv4 para {}", host);
    return errorf("ninguna dirección para {}", host);
  }
  return found;
}

Result<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':')
      return errorf("dirección no válida: {:?}", hostPort);
    return std::pair{hostPort.substr(1, close - 1), hostPort.substr(close + 2)};
  }
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return errorf("falta el puerto en {:?}", hostPort);
  std::string_view host = hostPort.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return errorf("demasiados dos puntos en {:?}", hostPort);
  return std::pair{host, hostPort.substr(colon + 1)};
}

Result<AddrPort> resolveUdp4(std::string_view hostPort) {
  auto parts = splitHostPort(hostPort);
  if (!parts) return parts.error();
  auto [host, portText] = *parts;
  auto port = parsePort(portText);
  if (!port) return port.error();
  auto addrs = resolveHost(host, Family::v4);
  if (!addrs) return addrs.error();
  return AddrPort(addrs->front(), *port);
}

}  // namespace kavo::net
