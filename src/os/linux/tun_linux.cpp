// The Linux TUN device: /dev/net/tun in IFF_TUN | IFF_NO_PI mode, so every read and write is one
// bare IP packet.
//
// It has several queues (IFF_MULTI_QUEUE), one file each, up to one per core and at most
// kMaxQueues: the kernel spreads the flows it sends into the device over them by their hash and
// keeps each flow on one queue, so a reader per queue reads in parallel and each flow stays in
// order. Writes all go through the first queue's file (any queue's reaches the same stack).
//
// Offloads are on (IFF_VNET_HDR): the kernel may hand over one TCP or UDP super-packet of up to
// 64 KiB in place of dozens of segments, and a read splits it (tun_offload.h). Write does the
// reverse: it joins consecutive segments of one TCP flow, and where the kernel took UDP
// segmentation consecutive datagrams of one UDP flow, into one super-packet for the kernel.
//
// The files are non-blocking: a read drains up to a batch of packets with plain reads and waits in
// poll() only when its queue is empty. Close wakes those waits through an eventfd, then closes the
// files once no read or Write is using them, which removes the interface.
//
// The MTU may be changed under the device at any time (ip link set ... mtu N): a route netlink
// socket, subscribed to link events from creation on, tells WaitMTUChange of every change. The
// interface may also be moved to another network namespace (ip link set ... netns N), where its
// MTU is then changed: its departure is a link event too, on which the socket is opened anew in
// the namespace the interface went to (TUNGETDEVNETNS).

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/shared_mutex.h"
#include "os/linux/sys_error_linux.h"
#include "os/tun.h"
#include "os/tun_offload.h"
#include "wg/bind.h"

namespace kavo::os {
namespace {

constexpr size_t kBatch = 64;
// The most queues a device has: past a few readers the crypto workers are the limit, and each
// queue holds a batch of buffers of the device's pool.
constexpr size_t kMaxQueues = 4;

// Offload flags of newer kernels than some headers know: UDP segmentation (super-packets of UDP
// datagrams, each cut at the same size).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif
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

// A route netlink socket that receives the link events (RTM_NEWLINK, RTM_DELLINK) of every
// interface of the calling thread's network namespace.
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

// What a read of link events says of one interface.
struct LinkNews {
  int mtu = 0;        // the last MTU given; 0: none
  bool gone = false;  // it left this namespace (moved elsewhere, or deleted)
};

LinkNews linkNews(std::span<const uint8_t> msgs, int index) {
  LinkNews news;
  auto* h = reinterpret_cast<const nlmsghdr*>(msgs.data());
  for (size_t left = msgs.size(); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if ((h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK) ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
      continue;
    auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    if (info->ifi_index != index) continue;
    if (h->nlmsg_type == RTM_DELLINK) {
      news.gone = true;
      continue;
    }
    int attrsLen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
    for (auto* a = IFLA_RTA(info); RTA_OK(a, attrsLen); a = RTA_NEXT(a, attrsLen)) {
      if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
        uint32_t value = 0;
        std::memcpy(&value, RTA_DATA(a), sizeof value);
        news.mtu = static_cast<int>(value);
      }
    }
  }
  return news;
}

// Runs `open` on a thread of its own that has joined the network namespace `ns`, so that the
// socket it opens lives there; the caller's thread stays where it is.
Result<int> openIn(int ns, Result<int> (*open)()) {
  Result<int> opened = 0;
  std::thread([&] {
    opened = ::setns(ns, CLONE_NEWNET) == 0 ? open() : Result<int>(sysError(errno));
  }).join();
  return opened;
}

// One queue of the device: its file, and what its reader keeps between reads (the last packet
// read with its header, and which of its segments have been handed out). Used by the one thread
// that reads the queue; fd is closed by Close.
struct Queue {
  explicit Queue(int f) : fd(f) {}
  std::span<uint8_t> pendingPacket() { return {raw.data() + VirtioNetHdr::kSize, pendingLen}; }

  int fd;  // /dev/net/tun attached to this queue, non-blocking
  std::vector<uint8_t> raw = std::vector<uint8_t>(VirtioNetHdr::kSize + 65535);
  VirtioNetHdr pendingHdr;
  size_t pendingLen = 0;
  size_t pendingNext = 0;
  size_t pendingCount = 0;
};

class LinuxTun final : public wg::Tun {
 public:
  LinuxTun(std::vector<int> fds, bool joinUdp, int wake, int events, int index, int mtu)
      : joinUdp_(joinUdp), fd_(fds.front()), wake_(wake), events_(events), index_(index), lastMTU_(mtu) {
    for (int fd : fds) queues_.emplace_back(fd);
  }
  ~LinuxTun() override { (void)Close(); }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return read(queues_.front(), bufs, sizes, offset, {});
  }

  // The segments of a super-packet leave their transport checksums to Finish.
  Result<size_t> ReadUnfinished(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset, std::span<bool> unfinished) override {
    return ReadQueue(0, bufs, sizes, offset, unfinished);
  }

  size_t Queues() const override { return queues_.size(); }
  Result<size_t> ReadQueue(size_t queue, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           size_t offset, std::span<bool> unfinished) override {
    return read(queues_.at(queue), bufs, sizes, offset,
                unfinished.first(std::min(unfinished.size(), bufs.size())));
  }

  void Finish(std::span<uint8_t> packet) const override { finishSegmentChecksum(packet); }

  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override {
    std::shared_lock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return wg::errClosed;
    for (size_t i = 0; i < packets.size();) {
      // Segments of one TCP flow (and datagrams of one UDP flow, where the kernel takes UDP
      // segmentation) go in as one super-packet: the kernel's receive path then runs once for
      // all of them instead of once per segment, and they cost one write.
      const SegmentRun run = nextRun(packets.subspan(i), kMaxRun, joinUdp_);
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
      LinkNews news;
      bool ask = false;  // the MTU must be asked for: events were lost, or are elsewhere now
      if (got > 0) {
        news = linkNews({eventsBuf_.data(), static_cast<size_t>(got)}, index_);
      } else if (got < 0 && errno == ENOBUFS) {
        ask = true;  // the queue overflowed
      } else if (got < 0 && errno == EAGAIN) {
        if (auto waited = waitReadable(events_); !waited) return waited.error();
      } else if (got < 0 && errno != EINTR) {
        return errorf("tun: leyendo los eventos de la interfaz: {}", sysError(errno));
      }
      if (news.gone) {
        if (auto followed = followMove(); !followed) return followed.error();
        ask = true;  // it may have changed between the move and the new socket
      }
      if (ask) {
        auto now = currentMTU();
        if (!now) return now.error();
        news.mtu = *now;
      }
      if (news.mtu > 0 && news.mtu != lastMTU_) return lastMTU_ = news.mtu;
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
    std::unique_lock lock(mu_);  // waits for the woken reads and any Write in flight
    if (fd_ >= 0) {
      for (Queue& q : queues_) ::close(std::exchange(q.fd, -1));
      ::close(wake_);
      ::close(events_);
      fd_ = wake_ = events_ = -1;
    }
    return ok();
  }

  size_t BatchSize() const override { return kBatch; }

 private:
  // A read of queue `q`, with the segments' checksums left to Finish when `unfinished` is given.
  Result<size_t> read(Queue& q, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset, std::span<bool> unfinished) {
    std::shared_lock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) return wg::errClosed;
    size_t n = 0;
    while (n < bufs.size()) {
      if (q.pendingNext < q.pendingCount) {
        n += takePending(q, bufs.subspan(n), sizes.subspan(n), offset,
                         unfinished.empty() ? unfinished : unfinished.subspan(n));
        continue;
      }
      ssize_t got = ::read(q.fd, q.raw.data(), q.raw.size());
      if (got >= 0) {
        startPending(q, static_cast<size_t>(got));
        continue;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (n > 0) return n;  // hand over what we have; an error repeats on the next call
      if (err != EAGAIN) return errorf("tun: leyendo: {}", sysError(err));
      if (auto waited = waitReadable(q.fd); !waited) return waited.error();
    }
    return n;
  }

  // The interface's name and MTU as the kernel has them now. Called with mu_ held shared.
  Result<std::string> currentName() {
    ifreq ifr{};
    if (::ioctl(fd_, TUNGETIFF, &ifr) < 0) return errorf("tun: leyendo el nombre: {}", sysError(errno));
    return std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  }
  // Asked through the events socket, which lives in the interface's namespace.
  Result<int> currentMTU() {
    auto name = currentName();
    if (!name) return name.error();
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name->data(), name->size());
    std::lock_guard lock(eventsMu_);
    if (::ioctl(events_, SIOCGIFMTU, &ifr) < 0) return errorf("tun: leyendo la MTU: {}", sysError(errno));
    return ifr.ifr_mtu;
  }

  // The interface left the namespace of the events socket: a socket in the namespace it is in now
  // takes over, with the index it has there. A deleted interface has no namespace: errClosed.
  // Called by WaitMTUChange's thread with mu_ held shared.
  Result<void> followMove() {
    const int ns = ::ioctl(fd_, TUNGETDEVNETNS);
    if (ns < 0 && errno == EBADFD) return wg::errClosed;  // deleted: there is nothing to follow
    if (ns < 0) return errorf("tun: buscando el espacio de red de la interfaz: {}", sysError(errno));
    auto events = openIn(ns, linkEvents);
    ::close(ns);
    if (!events) return errorf("tun: escuchando los eventos de las interfaces: {}", events.error());
    auto name = currentName();
    ifreq ifr{};
    if (name) std::memcpy(ifr.ifr_name, name->data(), name->size());
    if (!name || ::ioctl(*events, SIOCGIFINDEX, &ifr) < 0) {
      ::close(*events);
      return name ? errorf("tun: buscando la interfaz: {}", sysError(errno)) : name.error();
    }
    std::lock_guard lock(eventsMu_);
    ::close(std::exchange(events_, *events));
    index_ = ifr.ifr_ifindex;
    return ok();
  }

  // Waits until `fd` is readable or Close is called. Called with mu_ held shared.
  Result<void> waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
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
  bool writeRun(const SegmentRun& run, std::span<const std::span<const uint8_t>> segments) {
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

  // Takes in the packet just read into q.raw: one packet, or the segments of a super-packet,
  // handed out by takePending. A packet the driver should never make is dropped.
  static void startPending(Queue& q, size_t len) {
    q.pendingNext = q.pendingCount = 0;
    if (len <= VirtioNetHdr::kSize) return;
    q.pendingHdr =
        VirtioNetHdr::parse(std::span<const uint8_t, VirtioNetHdr::kSize>(q.raw.data(), VirtioNetHdr::kSize));
    q.pendingLen = len - VirtioNetHdr::kSize;
    auto count = segmentCount(q.pendingHdr, q.pendingPacket());
    if (count) q.pendingCount = *count;
  }

  // Moves as many of q's pending packets as fit into bufs; returns how many. With `unfinished`,
  // the segments of a super-packet are marked there and keep their checksums for Finish.
  static size_t takePending(Queue& q, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset, std::span<bool> unfinished) {
    const bool defer =
        !unfinished.empty() && (q.pendingHdr.gsoType & ~VirtioNetHdr::kGsoEcn) != VirtioNetHdr::kGsoNone;
    if (!unfinished.empty()) bufs = bufs.first(std::min(bufs.size(), unfinished.size()));
    auto n = segment(q.pendingHdr, q.pendingPacket(), q.pendingNext, bufs, sizes, offset, defer);
    if (!n || *n == 0) {  // cannot be split into these buffers: drop it
      q.pendingNext = q.pendingCount;
      return 0;
    }
    if (!unfinished.empty()) std::fill_n(unfinished.begin(), *n, defer);
    q.pendingNext += *n;
    return *n;
  }

  // Fixed at creation: one per queue, each used by the thread that reads it.
  std::deque<Queue> queues_;
  const bool joinUdp_;  // the kernel takes UDP super-packets: Write joins datagrams too

  // Used by the one thread that calls WaitMTUChange: a read of link events.
  std::vector<uint8_t> eventsBuf_ = std::vector<uint8_t>(32 * 1024);

  // Held shared by the reads, Write, Name, MTU and WaitMTUChange while they use the descriptors,
  // and exclusively by Close while it closes them; guards fd_, the queues' files, wake_ and
  // events_. eventsMu_, taken
  // inside it, guards events_ and index_ while WaitMTUChange's thread replaces them and MTU uses
  // them (that thread reads them without it).
  SharedMutex mu_;
  std::mutex eventsMu_;
  int fd_;       // the first queue's file: written to, and asked for the name
  int wake_;     // eventfd that Close makes readable
  int events_;   // route netlink socket with the link events, non-blocking, in the interface's namespace
  int index_;    // the interface's index there, which a rename keeps
  int lastMTU_;  // the MTU WaitMTUChange last reported (at first the one set at creation); its thread only
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace {

// Opens one queue of the device `name`: the first creates it, the others attach to it. Fills
// `ifr` with what the kernel answered. Fails with the bare system error.
Result<int> openQueue(const std::string& name, ifreq& ifr) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError(errno);
  ifr = {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | IFF_MULTI_QUEUE;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return sysError(err);
  }
  return fd;
}

// Lets the kernel hand over TCP and UDP super-packets and unfinished checksums; true when it took
// UDP segmentation. A kernel without it refuses the whole set: then TCP only; without any (an old
// kernel) every packet still comes behind a header, just never one to split.
bool offerOffloads(int fd) {
  constexpr unsigned kTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, kTcp | TUN_F_USO4 | TUN_F_USO6) == 0) return true;
  (void)::ioctl(fd, TUNSETOFFLOAD, kTcp);
  return false;
}

void closeAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

Result<std::unique_ptr<wg::Tun>> createTun(const std::string& name, int mtu) {
  return createMultiQueueTun(name, mtu,
                             std::min<size_t>(kMaxQueues, std::max(1u, std::thread::hardware_concurrency())));
}

Result<std::unique_ptr<wg::Tun>> createMultiQueueTun(const std::string& name, int mtu, size_t queues) {
  if (name.size() >= IFNAMSIZ || name.find_first_of("/: \t\n") != std::string::npos || name == "." ||
      name == "..")
    return errorf("nombre de interfaz no válido: \"{}\"", name);
  if (mtu < 68 || mtu > 65535) return errorf("MTU no válida: {}", mtu);

  // A multi-queue device of that name would take this one as a queue more: it must be new.
  if (::if_nametoindex(name.c_str()) != 0) return errorf("creando la interfaz {}: {}", name, sysError(EBUSY));
  ifreq ifr{};
  auto first = openQueue(name, ifr);
  if (!first) return errorf("creando la interfaz {}: {}", name, first.error());
  std::vector<int> fds = {*first};
  std::string actual(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  const bool udpSegmentation = offerOffloads(*first);
  // The other queues attach to the interface the first created; one that cannot (a kernel or a
  // limit without multi-queue devices) leaves the device with the queues it has.
  while (fds.size() < std::max<size_t>(queues, 1)) {
    auto more = openQueue(actual, ifr);
    if (!more) break;
    fds.push_back(*more);
  }
  const int index = static_cast<int>(::if_nametoindex(actual.c_str()));
  if (index == 0) {
    int err = errno;
    closeAll(fds);
    return errorf("tun: buscando la interfaz {}: {}", actual, sysError(err));
  }
  // Subscribed before the MTU is set: no change after that can go unseen.
  auto events = linkEvents();
  if (!events) {
    closeAll(fds);
    return errorf("tun: escuchando los eventos de las interfaces: {}", events.error());
  }
  if (auto set = setMTU(actual, mtu); !set) {
    closeAll(fds);
    ::close(*events);
    return errorf("fijando la MTU de {}: {}", actual, set.error());
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    closeAll(fds);
    ::close(*events);
    return errorf("tun: {}", sysError(err));
  }
  return std::make_unique<LinuxTun>(std::move(fds), udpSegmentation, wake, *events, index, mtu);
}

}  // namespace kavo::os
