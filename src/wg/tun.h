#pragma once
// The virtual network device under the WireGuard device: IP packets in and out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace kavo::wg {

// Returned by Tun::WaitMTUChange when the MTU never changes (test it with errorIs).
inline const Error errMTUFixed{"la MTU de este dispositivo no cambia"};

// A Tun carries plain IP packets (no link header) between the system and the device.
//
// A Tun may have several queues to read from (Queues), each read by a thread of its own: the
// system keeps all the packets of one flow on one queue, in order, so reading the queues in
// parallel keeps each flow's order. Read and ReadUnfinished read queue 0; each queue is read from
// one thread only. Write may be called from several threads at once. Close may be called from any
// thread, at any time, more than once: it wakes every blocked read, and from then on reads and
// Write return errClosed (bind.h).
class Tun {
 public:
  virtual ~Tun() = default;

  // Blocks until at least one packet is available, then reads up to bufs.size() packets: packet i
  // goes into bufs[i] from byte `offset` on and its length into sizes[i] (sizes.size() >=
  // bufs.size()). The bytes before `offset` are room the device uses for its own header, so the
  // packet never needs to be copied. Returns how many packets were read.
  virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                              size_t offset) = 0;

  // As Read, except that a packet may come with its transport checksum still to be done:
  // unfinished[i] (unfinished.size() >= bufs.size()) says so for packet i, and Finish completes
  // it, on any thread, before the packet goes anywhere. The device finishes them on its crypto
  // workers, in parallel, rather than on the one thread that reads. By default every packet
  // comes finished.
  virtual Result<size_t> ReadUnfinished(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                        size_t offset, std::span<bool> unfinished) {
    auto n = Read(bufs, sizes, offset);
    if (n) std::fill_n(unfinished.begin(), std::min(*n, unfinished.size()), false);
    return n;
  }
  // How many queues the Tun reads from (at least 1), and ReadUnfinished on queue `queue` (less
  // than Queues()). By default one queue, the one Read reads. A Tun that wraps another passes
  // both on: the device reads only the queues Queues counts.
  virtual size_t Queues() const { return 1; }
  virtual Result<size_t> ReadQueue(size_t queue, std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, size_t offset, std::span<bool> unfinished) {
    (void)queue;
    return ReadUnfinished(bufs, sizes, offset, unfinished);
  }
  // Completes a packet that ReadUnfinished handed out unfinished (from its first byte, the
  // `offset` of the read). May be called from several threads at once.
  virtual void Finish(std::span<uint8_t> packet) const { (void)packet; }

  // Writes each entry of `packets` as one IP packet. An error names the first packet that failed;
  // the packets after it may not have been written. The device writes only packets that passed
  // their authentication tag, so a Tun may take their inner checksums as they are.
  virtual Result<void> Write(std::span<const std::span<const uint8_t>> packets) = 0;

  // The device's MTU in bytes (the largest packet Read returns and Write accepts).
  virtual Result<int> MTU() = 0;
  // The largest MTU the device may be given while it runs; the device sizes its buffers for it.
  // By default the MTU it has now, for a Tun whose MTU never changes.
  virtual Result<int> MaxMTU() { return MTU(); }
  // Blocks until the MTU changes and returns the new one; errClosed once closed. The device calls
  // it from one thread of its own while it is up. A Tun whose MTU never changes returns
  // errMTUFixed at once (the default).
  virtual Result<int> WaitMTUChange() { return errMTUFixed; }
  // The actual interface name, which may differ from the one asked for.
  virtual Result<std::string> Name() = 0;
  virtual Result<void> Close() = 0;

  // The most packets one Read call may return; the device passes this many buffers. At least 1.
  virtual size_t BatchSize() const { return 1; }
};

}  // namespace kavo::wg
