// The Linux TUN device: /dev/net/tun in IFF_TUN | IFF_NO_PI mode, so every read and write is one
// bare IP packet.
//
// Offloads are on (IFF_VNET_HDR): the kernel may hand over one TCP super-packet of up to 64 KiB
// in place of dozens of segments, and Read splits it (tun_offload.h). Write does the reverse: it
// joins consecutive segments of one TCP flow into one super-packet for the kernel.
//
// The file is non-blocking: Read drains up to a batch of packets with plain reads and waits in
// poll() only when the queue is empty. Close wakes that wait through an eventfd, then closes the
// file once no Read or Write is using it, which removes the interface.
//
// The MTU may be changed under the device at any time (ip link set ... mtu N): a route netlink
// socket, subscribed to link events from creation on, tells WaitMTUChange of every change.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/shared_mutex.h"
#include "os/linux/sys_error_linux.h"
#include "os/tun.h"
#include "os/tun_offload.h"
#include "wg/bind.h"

namespace kavo::os {
namespace {

constexpr size_t kBatch = 64;
// The most segments one super-packet written to the kernel carries.
constexpr size_t kMaxRun = 64;

// A socket for the interface ioctls (MTU), which need one of any kind.
Result<int> controlSocket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return sysError(errno);
  return s;
}

Result<void> setMTU(const std::string& name, int mtu) {
  auto s = controlSocket();
  if (!s) return s.error();
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_mtu = mtu;
  int rc = ::ioctl(*s, SIOCSIFMTU, &ifr);
  int err = errno;
  ::close(*s);
  if (rc < 0) return sysError(err);
  return ok();
}

// A route netlink socket that receives the link events (RTM_NEWLINK) of every interface.
Result<int> linkEvents() {
  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (s < 0) return sysError(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK;
  if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int err = errno;
    ::close(s);
    return sysError(err);
  }
  return s;
}

// The MTU that the link events in `msgs` give interface `index` last; 0 when none is about it.
int mtuFromLinkEvents(std::span<const uint8_t> msgs, int index) {
  int mtu = 0;
  auto* h = reinterpret_cast<const nlmsghdr*>(msgs.data());
  for (size_t left = msgs.size(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (info->ifi_index != index) continue;
    int attrsLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, attrsLen); a = RTA_NEXT(a, attrsLen)) {
      if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t value = 0;
        std::memcpy(&value, RTA_DATA(a), sizeof value);
        mtu = static_cast<int>(value);
      }
    }
  }
  return mtu;
}

class LinuxTun final : public wg::Tun {
 public:
  LinuxTun(int fd, int wake, int events, int index, int mtu)
      : fd_(fd), wake_(wake), events_(events), index_(index), lastMTU_(mtu) {}
  ~LinuxTun() override { (void)Close(); }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return read(bufs, sizes, offset, {});
  }

  // The segments of a super-packet leave their TCP checksums to Finish.
  Result<size_t> ReadUnfinished(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset, std::span<bool> unfinished) override {
    return read(bufs, sizes, offset, unfinished.first(std::min(unfinished.size(), bufs.size())));
  }

  void Finish(std::span<uint8_t> packet) const override { finishTcpChecksum(packet); }

  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override {
    std::shared_lock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return wg::errClosed;
    for (size_t i = 0; i < packets.size();) {
      // Segments of one TCP flow go in as one super-packet: the kernel's TCP receive path then
      // runs once for all of them instead of once per segment.
      const TcpRun run = nextTcpRun(packets.subspan(i), kMaxRun);
      if (run.count > 1 && writeRun(run, packets.subspan(i, run.count))) {
        i += run.count;
        continue;
      }
      for (size_t end = i + run.count; i < end; ++i) {
        if (auto wrote = writeOne(packets[i]); !wrote)
          return errorf("tun: escribiendo el paquete {}: {}", i, wrote.error());
      }
    }
    return ok();
  }

  Result<int> MTU() override {
    std::shared_lock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return wg::errClosed;
    return currentMTU();
  }

  // A TUN link takes any MTU up to the largest IP packet.
  Result<int> MaxMTU() override { return 65535; }

  Result<int> WaitMTUChange() override {
    std::shared_lock lock(mu_);
    for (;;) {
      if (closed_.load(std::memory_order_acquire)) return wg::errClosed;
      ssize_t got = ::recv(events_, eventsBuf_.data(), eventsBuf_.size(), 0);
      int mtu = 0;
      if (got > 0) {
        mtu = mtuFromLinkEvents({eventsBuf_.data(), static_cast<size_t>(got)}, index_);
      } else if (got < 0 && errno == ENOBUFS) {
        // Events were lost while the queue was full: ask for the MTU as it is now.
        auto now = currentMTU();
        if (!now) return now.error();
        mtu = *now;
      } else if (got < 0 && errno == EAGAIN) {
        if (auto waited = waitReadable(events_); !waited) return waited.error();
      } else if (got < 0 && errno != EINTR) {
        return errorf("tun: leyendo los eventos de la interfaz: {}", sysError(errno));
      }
      if (mtu > 0 && mtu != lastMTU_) return lastMTU_ = mtu;
    }
  }

  // Asks the kernel each time, so a rename after creation is seen.
  Result<std::string> Name() override {
    std::shared_lock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return wg::errClosed;
    return currentName();
  }

  Result<void> Close() override {
    if (!closed_.exchange(true, std::memory_order_acq_rel)) {
      uint64_t one = 1;
      // An eventfd write of 1 cannot fail short of a full counter, which one write never reaches.
      (void)!::write(wake_, &one, sizeof one);
    }
    std::unique_lock lock(mu_);  // waits for the woken Read and any Write in flight
    if (fd_ >= 0) {
      ::close(fd_);
      ::close(wake_);
      ::close(events_);
      fd_ = wake_ = events_ = -1;
    }
    return ok();
  }

  size_t BatchSize() const override { return kBatch; }

 private:
  // Read, with the segments' checksums left to Finish when `unfinished` is given.
  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                      std::span<bool> unfinished) {
    std::shared_lock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return wg::errClosed;
    size_t n = 0;
    while (n < bufs.size()) {
      if (pendingNext_ < pendingCount_) {
        n += takePending(bufs.subspan(n), sizes.subspan(n), offset,
                         unfinished.empty() ? unfinished : unfinished.subspan(n));
        continue;
      }
      ssize_t got = ::read(fd_, raw_.data(), raw_.size());
      if (got >= 0) {
        startPending(static_cast<size_t>(got));
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (n > 0) return n;  // hand over what we have; an error repeats on the next call
      if (err != EAGAIN) return errorf("tun: leyendo: {}", sysError(err));
      if (auto waited = waitReadable(); !waited) return waited.error();
    }
    return n;
  }

  // The interface's name and MTU as the kernel has them now. Called with mu_ held shared.
  Result<std::string> currentName() {
    ifreq ifr{};
    if (::ioctl(fd_, TUNGETIFF, &ifr) < 0) return errorf("tun: leyendo el nombre: {}", sysError(errno));
    return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  }
  Result<int> currentMTU() {
    auto name = currentName();
    if (!name) return name.error();
    auto s = controlSocket();
    if (!s) return errorf("tun: leyendo la MTU: {}", s.error());
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name->data(), name->size());
    int rc = ::ioctl(*s, SIOCGIFMTU, &ifr);
    int err = errno;
    ::close(*s);
    if (rc < 0) return errorf("tun: leyendo la MTU: {}", sysError(err));
    return ifr.ifr_mtu;
  }

  // Waits until `fd` (the device by default) is readable or Close is called. Called with mu_
  // held shared.
  Result<void> waitReadable(int fd = -1) {
    pollfd fds[2] = {{fd < 0 ? fd_ : fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (closed_.load(std::memory_order_acquire)) return wg::errClosed;
      if (rc >= 0) return ok();  // readable, or an error condition the next read reports
      if (errno != EINTR) return errorf("tun: esperando paquetes: {}", sysError(errno));
    }
  }

  Result<void> writeOne(std::span<const uint8_t> p) {
    // Every packet written needs a header too; all zero: one whole packet, checksums done.
    static const uint8_t kPlain[VirtioNetHdr::kSize] = {};
    iovec iov[2] = {{const_cast<uint8_t*>(kPlain), sizeof kPlain},
                    {const_cast<uint8_t*>(p.data()), p.size()}};
    return writeVector(iov, 2);
  }

  // False when the kernel refused the super-packet; the caller then writes the segments one by one.
  bool writeRun(const TcpRun& run, std::span<const std::span<const uint8_t>> segments) {
    uint8_t hdr[VirtioNetHdr::kSize];
    run.hdr.store(hdr);
    iovec iov[2 + kMaxRun];
    iov[0] = {hdr, sizeof hdr};
    iov[1] = {const_cast<uint8_t*>(run.header.data()), run.headerLen};
    for (size_t j = 0; j < segments.size(); ++j)
      iov[2 + j] = {const_cast<uint8_t*>(segments[j].data()) + run.headerLen,
                    segments[j].size() - run.headerLen};
    return writeVector(iov, 2 + segments.size()).has_value();
  }

  Result<void> writeVector(const iovec* iov, size_t n) {
    while (::writev(fd_, iov, static_cast<int>(n)) < 0) {
      if (errno != EINTR) return sysError(errno);
    }
    return ok();
  }

  // Takes in the packet just read into raw_: one packet, or the segments of a TCP super-packet,
  // handed out by takePending. A packet the driver should never make is dropped.
  void startPending(size_t len) {
    pendingNext_ = pendingCount_ = 0;
    if (len <= VirtioNetHdr::kSize) return;
    pendingHdr_ =
        VirtioNetHdr::parse(std::span<const uint8_t, VirtioNetHdr::kSize>(raw_.data(), VirtioNetHdr::kSize));
    pendingLen_ = len - VirtioNetHdr::kSize;
    auto count = segmentCount(pendingHdr_, pendingPacket());
    if (count) pendingCount_ = *count;
  }

  // Moves as many pending packets as fit into bufs; returns how many. With `unfinished`, the
  // segments of a super-packet are marked there and keep their TCP checksums for Finish.
  size_t takePending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                     std::span<bool> unfinished) {
    const bool defer =
        !unfinished.empty() && (pendingHdr_.gsoType & ~VirtioNetHdr::kGsoEcn) != VirtioNetHdr::kGsoNone;
    if (!unfinished.empty()) bufs = bufs.first(std::min(bufs.size(), unfinished.size()));
    auto n = segment(pendingHdr_, pendingPacket(), pendingNext_, bufs, sizes, offset, defer);
    if (!n || *n == 0) {  // cannot be split into these buffers: drop it
      pendingNext_ = pendingCount_;
      return 0;
    }
    if (!unfinished.empty()) std::fill_n(unfinished.begin(), *n, defer);
    pendingNext_ += *n;
    return *n;
  }

  std::span<uint8_t> pendingPacket() { return {raw_.data() + VirtioNetHdr::kSize, pendingLen_}; }

  // Used by the one thread that calls Read: the last packet read with its header, and which of
  // its segments Read has handed out.
  std::vector<uint8_t> raw_ = std::vector<uint8_t>(VirtioNetHdr::kSize + 65535);
  VirtioNetHdr pendingHdr_;
  size_t pendingLen_ = 0;
  size_t pendingNext_ = 0;
  size_t pendingCount_ = 0;

  // Used by the one thread that calls WaitMTUChange: a read of link events, and the MTU it last
  // reported (the one set at creation, at first).
  std::vector<uint8_t> eventsBuf_ = std::vector<uint8_t>(32 * 1024);

  // Held shared by Read, Write, Name, MTU and WaitMTUChange while they use the descriptors, and
  // exclusively by Close while it closes them; guards fd_, wake_ and events_.
  SharedMutex mu_;
  int fd_;           // /dev/net/tun, non-blocking
  int wake_;         // eventfd that Close makes readable
  int events_;       // route netlink socket with the link events, non-blocking
  const int index_;  // the interface's index, which a rename keeps
  int lastMTU_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<wg::Tun>> createTun(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ || name.find_first_of("/: \t\n") != std::string::npos || name == "." ||
      name == "..")
    return errorf("nombre de interfaz no válido: \"{}\"", name);
  if (mtu < 68 || mtu > 65535) return errorf("MTU no válida: {}", mtu);

  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errorf("abriendo /dev/net/tun: {}", sysError(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return errorf("creando la interfaz {}: {}", name, sysError(err));
  }
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  // Let the kernel hand over TCP super-packets and unfinished checksums; without this (an old
  // kernel) every packet still comes behind a header, just never one to split.
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6);
  const int index = static_cast<int>(::if_nametoindex(actual.c_str()));
  if (index == 0) {
    int err = errno;
    ::close(fd);
    return errorf("tun: buscando la interfaz {}: {}", actual, sysError(err));
  }
  // Subscribed before the MTU is set: no change after that can go unseen.
  auto events = linkEvents();
  if (!events) {
    ::close(fd);
    return errorf("tun: escuchando los eventos de las interfaces: {}", events.error());
  }
  if (auto set = setMTU(actual, mtu); !set) {
    ::close(fd);
    ::close(*events);
    return errorf("fijando la MTU de {}: {}", actual, set.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    ::close(*events);
    return errorf("tun: {}", sysError(err));
  }
  return std::make_unique<LinuxTun>(fd, wake, *events, index, mtu);
}

}  // namespace kavo::os
