#pragma once
// UDP sockets, IPv4 or IPv6 (one family per socket).
//
// A UdpSocket is a handle: copies share one socket, so a receive thread can keep its own copy while
// another thread sends or closes. Any number of threads may send and receive at once. close() from
// any thread makes a receive blocked in another thread return errClosed, and every later call
// return errClosed; the port is free again once close() has returned.
//
// On Windows the socket is told not to report ICMP port-unreachable messages: without that, one
// datagram sent to a closed port makes the next receive fail with "connection reset".
//
// Offloads (Linux): sendBatch hands a run of equal-sized datagrams to the kernel as one send
// (UDP segmentation offload), which the kernel cuts into datagrams as late as it can; a socket
// read through a UdpReader takes in runs the kernel has coalesced (UDP GRO) and splits them. Where
// the kernel refuses either, the socket goes on without it: the first refused send is repeated as
// plain datagrams and the socket never tries again, for any size when the kernel cannot segment at
// all, and for that size and larger ones when the segments are larger than the path carries (a
// link MTU raised past the underlay's), so that smaller datagrams keep the offload. What goes on
// the wire is the same datagrams either way.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "net/errors.h"

namespace kavo::net {

class SocketHandle;
struct SendTarget;

class UdpSocket {
 public:
  // An empty handle: every operation returns errClosed.
  UdpSocket() = default;

  // Binds a UDP socket on `local` (0.0.0.0 or :: for every address; port 0 lets the system pick),
  // of the family of `local`'s address (an IPv4-mapped one counts as IPv4). An IPv6 socket takes
  // IPv6 only (IPV6_V6ONLY), so an IPv4 socket can share its port.
  static Result<UdpSocket> bind(const AddrPort& local);
  // Binds like bind(), on a port that several sockets share: each socket bound this way to the
  // same address and port gets a share of the incoming datagrams, those of one sender always on
  // the same socket (SO_REUSEPORT). Linux only; elsewhere it fails.
  static Result<UdpSocket> bindShared(const AddrPort& local);
  // Binds on every IPv4 address at `port`.
  static Result<UdpSocket> listen(uint16_t port) { return bind(AddrPort(Addr::v4(0, 0, 0, 0), port)); }
  // Binds on every IPv6 address at `port`.
  static Result<UdpSocket> listen6(uint16_t port) { return bind(AddrPort(Addr::v6({}), port)); }

  bool ipv6() const { return ipv6_; }

  // The address actually bound (with the port the system picked).
  AddrPort localAddr() const;
  uint16_t localPort() const { return localAddr().port(); }

  // Asks for kernel buffers of `bytes`; the system may grant less (Linux caps it unless the
  // process may raise it).
  Result<void> setBufferSizes(int receiveBytes, int sendBytes);

  // How long a receive may block before it fails with errTimeout; zero (the default) for ever.
  Result<void> setReceiveTimeout(std::chrono::milliseconds timeout);

  // Sends one datagram. An IPv4 socket sends to IPv4 destinations (an IPv4-mapped IPv6 one is sent
  // to as IPv4), an IPv6 socket to IPv6 ones; any other destination fails.
  Result<void> sendTo(std::span<const uint8_t> datagram, const AddrPort& to) const;
  // Sends every datagram to `to`, in order (one system call per batch where the OS allows, and
  // runs of equal-sized datagrams as one segmented send where the kernel accepts it); stops at the
  // first error.
  Result<void> sendBatch(std::span<const std::span<const uint8_t>> datagrams, const AddrPort& to) const;
  // As sendBatch, each datagram sent with headers[i] in front of datagrams[i] (as many headers as
  // datagrams), without copying either into one buffer first.
  Result<void> sendBatch(std::span<const std::span<const uint8_t>> headers,
                         std::span<const std::span<const uint8_t>> datagrams, const AddrPort& to) const;
  // Whether sendBatch still gives the kernel segmented sends of datagrams of `size` on this socket.
  bool segmentsOnSend(size_t size = 1) const;

  struct Received {
    size_t size = 0;  // a datagram longer than the buffer is cut to the buffer's size
    AddrPort from;
  };
  // Waits for one datagram.
  Result<Received> receiveFrom(std::span<uint8_t> buf) const;
  // Waits for at least one datagram, then takes the ones already queued, up to bufs.size() (and
  // batchSize()): datagram i into bufs[i], its length into sizes[i], its source into from[i].
  // Returns how many were filled.
  Result<size_t> receiveBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              std::span<AddrPort> from) const;
  // The most datagrams one batch call carries on this platform (1 where the OS has no batch call).
  static size_t batchSize();

  Result<void> close();
  bool closed() const;
  // The system's handle of the socket, for waiting on several sockets at once (epoll); -1 when
  // empty. Only to wait on: every read, send and close goes through this class.
  intptr_t waitHandle() const;

 private:
  friend class UdpReader;
  // What the kernel accepts of the offloads, per socket; shared by every copy of the handle.
  struct Offloads {
    // The largest datagram sendBatch may send in segmented runs; 0: none.
    std::atomic<size_t> segmentMax{0};
    // After the kernel refused segments of `size`: none, or only smaller ones.
    void refuse(size_t size, bool anySize);
  };

  UdpSocket(std::shared_ptr<SocketHandle> handle, std::shared_ptr<Offloads> offloads, bool ipv6)
      : handle_(std::move(handle)), offloads_(std::move(offloads)), ipv6_(ipv6) {}
  static Result<UdpSocket> bindSocket(const AddrPort& local, bool sharedPort);
  // A destination in this socket's family (an IPv4-mapped one unmapped), or an error for one of
  // the other family.
  Result<AddrPort> destination(const AddrPort& to) const;
  // Asks the kernel to coalesce received runs; false where it cannot (then reads are plain).
  bool enableCoalescing() const;
  // receiveBatch, except that datagram i may be a coalesced run: segments[i] is then the size of
  // each of its datagrams (the last may be shorter); 0 for a single datagram.
  Result<size_t> receiveRuns(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             std::span<size_t> segments, std::span<AddrPort> from) const;
  // A run of datagrams from datagrams[0] on (each behind its header, when there are headers)
  // that one segmented send can carry, its datagrams no larger than `maxSize` (1: send it alone).
  static size_t segmentRun(std::span<const std::span<const uint8_t>> headers,
                           std::span<const std::span<const uint8_t>> datagrams, size_t maxRun,
                           size_t maxSize);
  // The system calls of sendBatch, once it has checked the destination and holds the socket;
  // `headers` is empty or holds one header per datagram.
  Result<void> sendAll(std::span<const std::span<const uint8_t>> headers,
                       std::span<const std::span<const uint8_t>> datagrams, SendTarget& target,
                       const AddrPort& to) const;

  std::shared_ptr<SocketHandle> handle_;
  std::shared_ptr<Offloads> offloads_;
  bool ipv6_ = false;
};

// Reads one socket for one thread. Where the kernel coalesces received datagrams, it reads whole
// runs into buffers of its own and hands them out datagram by datagram (a copy each, cheaper by
// far than a system call each); elsewhere it reads straight into the caller's buffers. Once a
// socket has a reader, read it only through readers: a plain receive could get a whole run.
class UdpReader {
 public:
  explicit UdpReader(UdpSocket sock);

  // As UdpSocket::receiveBatch; datagrams of a run that do not fit wait for the next call, which
  // then returns them without waiting.
  Result<size_t> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                         std::span<AddrPort> from);
  // Reads whole runs straight into the caller's buffers (each of 65535 bytes, the largest run),
  // without the copy of receive(): run i into runs[i], its length into sizes[i], the size of each
  // of its datagrams into segments[i] (the last may be shorter; 0 for a run of one datagram), its
  // source into from[i]. Without coalescing every entry is one datagram. Read a reader either
  // this way or through receive(), not both.
  Result<size_t> receiveRuns(std::span<const std::span<uint8_t>> runs, std::span<size_t> sizes,
                             std::span<size_t> segments, std::span<AddrPort> from);
  bool coalescing() const { return coalescing_; }
  // True while datagrams of a run already read wait for the next receive(): a caller that waits
  // for the socket to be readable must take them first.
  bool holding() const { return next_ < held_; }

 private:
  static constexpr size_t kRuns = 8;  // runs read per system call
  static constexpr size_t kRunBytes = 65535;

  size_t handOut(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<AddrPort> from);

  UdpSocket sock_;
  bool coalescing_ = false;
  std::vector<uint8_t> storage_;  // kRuns buffers of kRunBytes, only while coalescing
  std::vector<std::span<uint8_t>> runs_;
  std::vector<size_t> runSizes_, segments_;
  std::vector<AddrPort> runFrom_;
  size_t held_ = 0;    // runs read and not yet handed out whole
  size_t next_ = 0;    // the run being handed out
  size_t offset_ = 0;  // bytes of it handed out
};

}  // namespace kavo::net
