#pragma once
// The device's shared state and threads. Device (device.h) is the public face; Peer and the
// handshake code reach the rest through this.

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/shared_mutex.h"
#include "wg/allowed_ips.h"
#include "wg/broadcast.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/index_table.h"
#include "wg/noise.h"
#include "wg/packet.h"
#include "wg/ratelimiter.h"

namespace kavo::wg {

struct IpcLine;
class Peer;

// Handshake messages waiting for the handshake workers. Bounded: when full, new ones are dropped.
class HandshakeQueue {
 public:
  explicit HandshakeQueue(size_t capacity) : ring_(capacity) {}
  size_t capacity() const { return ring_.size(); }
  bool push(Packet* p);
  Packet* pop();  // blocks; nullptr once closed and empty
  size_t size() const;
  void close();

 private:
  mutable std::mutex mu_;  // guards ring_, head_, size_, closed_
  std::condition_variable ready_;
  std::vector<Packet*> ring_;
  size_t head_ = 0, size_ = 0;
  bool closed_ = false;
};

class Core {
 public:
  Core(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, log::Logger logger, DeviceOptions options);
  ~Core();

  MonoTime now() const { return clock.now(); }
  int64_t wallNanos() const { return options.wallNanos(); }
  void logError(std::string_view message);

  // Configuration (config.cpp, device.cpp).
  Result<void> ipcSet(std::string_view text);
  Result<std::string> ipcGet();
  Result<void> up();
  Result<void> close();

  // The peer that owns `addr` (an inner packet's source or destination), or null. Needs peersMu.
  Peer* route(std::span<const uint8_t> addr) const { return allowed.lookup(addr); }

  // Crypto for one batch, then delivery of what is finished at the head of its peer's queue.
  void process(Batch* b);
  // A few packets (a flow's acknowledgements going the other way, keepalives) are done on the
  // thread that has them, always: a hand-over costs a wake-up, and in the queue they would wait
  // behind the bulk work of the other direction, which adds to every round trip of the flow they
  // acknowledge. Larger batches go to the workers, which run them in parallel.
  static bool shouldProcessHere(const Batch& b) { return b.count <= kProcessHereMax; }
  static constexpr size_t kProcessHereMax = 4;

  // Handshake workers (handshake.cpp).
  void handleHandshakeMessage(Packet* p);

  // Timers: the timer thread runs `peer`'s timers at `at` (or soon after). Called with the peer's
  // timer lock held.
  void scheduleTimer(std::weak_ptr<Peer> peer, MonoTime at);

  const DeviceOptions options;
  Clock& clock;
  const size_t underLoadThreshold;
  std::unique_ptr<Tun> tun;
  std::unique_ptr<Bind> bind;
  // The Tun's MTU as it is now (the padding is cut to it), followed while up by followMTU. The
  // packet buffers are sized once, for the largest MTU the Tun may take (Tun::MaxMTU).
  std::atomic<int> mtu{1420};
  size_t sendBatchLimit = 1;  // datagrams per Bind::Send call

  PacketPool outPool;  // TUN reads (and keepalives)
  RunPool runs;        // run receives; before inPool, whose packets may borrow from them
  PacketPool inPool;   // Bind receives
  BatchPool batches;
  WorkQueue work;
  HandshakeQueue handshakes;
  IndexTable index;
  CookieChecker cookieChecker;
  RateLimiter rateLimiter;

  mutable SharedMutex peersMu;  // guards identity, peers, allowed and broadcast's settings
  Identity identity;
  std::map<Key32, std::shared_ptr<Peer>> peers;
  AllowedIPs<Peer> allowed;
  Broadcast broadcast;

  // Stages a packet read for a broadcast address with every recipient present (broadcast.cpp),
  // adding them to `touched`; refused by the budget, or with nobody to take it, it goes back to
  // the pool. Needs peersMu (shared); called by the TUN readers.
  void replicateBroadcast(Packet* p, std::vector<std::shared_ptr<Peer>>& touched);

 private:
  friend class Device;
  void startThreads(Opened opened);
  void stopThreads();
  void stopReceivers();
  void startReceivers(Opened opened);
  void readTun(size_t queue);  // a TUN reader, one per queue of the Tun
  void receive(ReceiveFunc fn);
  void receiveRuns(RunReceiveFunc fn);
  // Cuts received runs into packets, a pool's batch at a time, and dispatches them; false once the
  // pool is closed.
  bool dispatchRuns(std::span<Run* const> runs, std::span<const size_t> sizes,
                    std::span<const size_t> segments, std::span<const EndpointPtr> eps,
                    std::span<Packet*> packets);
  void cryptoWork();
  void handshakeWork();
  void timerLoop();
  void followMTU();  // the thread that follows the Tun's MTU changes
  void dispatchReceived(std::span<Packet*> packets);
  void consumeInitiation(Packet* p, bool underLoad);
  void consumeResponse(Packet* p, bool underLoad);
  void consumeCookieReply(Packet* p);
  bool passesLoadCheck(Packet* p, bool underLoad);

  // Configuration (config.cpp). IpcSet reads its text line by line, as wireguard-go's uapi does:
  // lines before the first "public_key=" set the device, the lines after each one set that peer.
  struct IpcSetRun;
  Result<void> ipcSetLine(IpcSetRun& run, std::string_view line);
  Result<void> ipcSetDeviceLine(const IpcLine& line);
  Result<void> ipcSetPeerLine(IpcSetRun& run, const IpcLine& line);
  void startPeerSection(IpcSetRun& run, const Key32& key);
  void ensureSectionPeer(IpcSetRun& run);
  Result<void> setPrivateKey(const Key32& key);
  Result<void> setListenPort(uint16_t port);
  Result<void> setFwmark(uint32_t mark);
  std::shared_ptr<Peer> createPeer(const Key32& publicKey);  // needs peersMu exclusively
  void removePeer(const Key32& publicKey);
  void removeAllPeers();
  Result<uint16_t> openBind(uint16_t port);

  log::Logger log_;
  std::mutex logMu_;  // guards the three fields below
  MonoTime logWindow_{};
  int logLines_ = 0;
  int logDropped_ = 0;
  // When the handshake queue was last found under load, as the clock's count since its epoch
  // (kNeverUnderLoad: never). Shared by the handshake workers; a stale read only moves the start
  // or the end of the demand for cookies by one message.
  static constexpr MonoTime::rep kNeverUnderLoad = std::numeric_limits<MonoTime::rep>::min();
  std::atomic<MonoTime::rep> lastUnderLoad_{kNeverUnderLoad};

  std::mutex configMu_;      // guards the fields below; held across IpcSet, IpcGet, Up and Close
  uint16_t listenPort_ = 0;  // configured
  uint16_t boundPort_ = 0;   // actual, while up
  uint32_t fwmark_ = 0;
  bool up_ = false;
  bool closed_ = false;

  std::vector<std::thread> receivers_;
  std::vector<std::thread> threads_;  // TUN readers, workers, handshake workers, timer thread

  // A min-heap of wakes by time. A peer has an entry for its earliest deadline (and may have
  // stale ones, which find nothing due), so a wake costs the due peers only, never a scan.
  struct TimerEntry {
    MonoTime at;
    std::weak_ptr<Peer> peer;
    // An object rather than a function, so the heap's comparisons are inlined.
    struct Later {
      bool operator()(const TimerEntry& a, const TimerEntry& b) const { return a.at > b.at; }
    };
  };
  std::mutex timerMu_;  // guards timerHeap_, timerWake_, timerStop_, timerPoked_, timerSleep_
  std::vector<TimerEntry> timerHeap_;
  MonoTime timerWake_ = MonoTime::max();
  bool timerStop_ = false;
  bool timerPoked_ = false;
  std::stop_source timerSleep_;  // stops the timer thread's current sleep
};

}  // namespace kavo::wg
