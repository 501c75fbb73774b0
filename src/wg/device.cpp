#include "wg/device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "wg/core.h"
#include "wg/ip.h"
#include "wg/keypair.h"
#include "wg/peer.h"
#include "wg/timer_sends.h"

namespace kavo::wg {
namespace {

constexpr size_t kMaxIOBatch = 128;
// Runs read by one call of a run receive function: as many as the system coalesces per read.
constexpr size_t kRunsPerRead = 8;

DeviceOptions withDefaults(DeviceOptions o) {
  if (!o.timerSlack)
    o.timerSlack = o.clock ? Clock::Duration(0) : Clock::Duration(std::chrono::milliseconds(10));
  if (!o.clock) o.clock = &systemClock();
  if (!o.wallNanos)
    o.wallNanos = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  if (o.workers == 0) o.workers = std::max(1u, std::thread::hardware_concurrency());
  if (o.handshakeWorkers == 0) o.handshakeWorkers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  o.maxPackets = std::max<size_t>(o.maxPackets, 64);
  return o;
}

// A quarter of the inbound buffers at most may wait for the handshake workers, so a flood of
// handshake messages cannot starve the data path.
size_t handshakeCapacity(const DeviceOptions& o) {
  return std::max<size_t>(16, o.maxPackets / 4);
}

// An eighth of the handshake queue per handshake worker, up to half of it: the backlog the pool
// clears in the time one worker clears an eighth, so that a wait in the queue counts as load at
// the same length however many workers share it.
size_t defaultUnderLoad(const DeviceOptions& o) {
  const size_t capacity = handshakeCapacity(o);
  return std::max<size_t>(1, std::min(capacity / 2, o.handshakeWorkers * capacity / 8));
}

// The largest IP packet, and so the largest MTU any link may have.
constexpr int kLargestMTU = 65535;

int validMTU(const Result<int>& mtu, int otherwise) {
  return mtu && *mtu > 0 ? std::min(*mtu, kLargestMTU) : otherwise;
}

// Room for the transport header, an inner packet as large as the largest MTU the Tun may take
// (at least 1500, so peers with a larger MTU than ours still get through), padding and the tag.
size_t bufferSizeFor(Tun& tun) {
  const int mtu = validMTU(tun.MTU(), 1420);
  const size_t inner = std::max<size_t>(validMTU(tun.MaxMTU(), mtu), 1500);
  return (kTransportHeaderSize + inner + kPaddingMultiple + crypto::kTagSize + 63) / 64 * 64;
}

}  // namespace

bool HandshakeQueue::push(Packet* p) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || size_ == ring_.size()) return false;
    ring_[(head_ + size_++) % ring_.size()] = p;
  }
  ready_.notify_one();
  return true;
}

Packet* HandshakeQueue::pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || size_ > 0; });
  if (size_ == 0) return nullptr;
  Packet* p = ring_[head_];
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return p;
}

size_t HandshakeQueue::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

void HandshakeQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

Core::Core(std::unique_ptr<Tun> t, std::unique_ptr<Bind> b, log::Logger logger, DeviceOptions o)
    : options(withDefaults(std::move(o))),
      clock(*options.clock),
      underLoadThreshold(options.underLoadThreshold ? options.underLoadThreshold : defaultUnderLoad(options)),
      tun(std::move(t)),
      bind(std::move(b)),
      mtu(validMTU(tun->MTU(), 1420)),
      sendBatchLimit(std::clamp<size_t>(bind->BatchSize(), 1, kMaxIOBatch)),
      outPool(bufferSizeFor(*tun), std::min<size_t>(256, options.maxPackets), options.maxPackets),
      // Bulk runs hold dozens of packets each: a sixteenth of the packets' count is about as many
      // runs as the inbound packets fill.
      runs(std::max(2 * kRunsPerRead, options.maxPackets / 16)),
      inPool(outPool.bufferSize(), std::min<size_t>(256, options.maxPackets), options.maxPackets),
      work(options.workers),
      handshakes(handshakeCapacity(options)),
      log_(std::move(logger)) {
  crypto::init();
}

Core::~Core() {
  (void)close();
}

void Core::logError(std::string_view message) {
  // A few lines per window at most: a device that cannot send says so, not once per packet.
  constexpr auto kWindow = std::chrono::seconds(10);
  constexpr int kLinesPerWindow = 5;
  int dropped = 0;
  {
    std::lock_guard lock(logMu_);
    const MonoTime t = now();
    if (t - logWindow_ >= kWindow) {
      logWindow_ = t;
      logLines_ = 0;
      dropped = std::exchange(logDropped_, 0);
    }
    if (logLines_ == kLinesPerWindow) {
      ++logDropped_;
      return;
    }
    ++logLines_;
  }
  if (dropped > 0) log_.error("{} mensajes de error omitidos", dropped);
  log_.error("{}", message);
}

void Core::startThreads(Opened opened) {
  {
    std::lock_guard lock(timerMu_);
    timerStop_ = false;
  }
  startReceivers(std::move(opened));
  for (size_t q = 0; q < tun->Queues(); ++q) threads_.emplace_back([this, q] { readTun(q); });
  for (unsigned i = 0; i < options.workers; ++i) threads_.emplace_back([this] { cryptoWork(); });
  for (unsigned i = 0; i < options.handshakeWorkers; ++i) threads_.emplace_back([this] { handshakeWork(); });
  threads_.emplace_back([this] { timerLoop(); });
  threads_.emplace_back([this] { followMTU(); });
}

void Core::followMTU() {
  for (;;) {
    auto changed = tun->WaitMTUChange();
    if (!changed) {
      if (!errorIs(changed.error(), errClosed) && !errorIs(changed.error(), errMTUFixed))
        logError(fmt::format("siguiendo la MTU del TUN: {}", changed.error()));
      return;
    }
    mtu.store(validMTU(changed, mtu.load(std::memory_order_relaxed)), std::memory_order_relaxed);
  }
}

void Core::startReceivers(Opened opened) {
  for (auto& fn : opened.receivers) receivers_.emplace_back([this, fn = std::move(fn)] { receive(fn); });
  for (auto& fn : opened.runReceivers)
    receivers_.emplace_back([this, fn = std::move(fn)] { receiveRuns(fn); });
}

void Core::stopReceivers() {
  (void)bind->Close();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
}

void Core::stopThreads() {
  stopReceivers();
  (void)tun->Close();
  outPool.close();
  runs.close();
  inPool.close();
  handshakes.close();
  work.close();
  {
    std::lock_guard lock(timerMu_);
    timerStop_ = true;
    timerSleep_.request_stop();
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  while (Packet* p = handshakes.pop()) inPool.put(p);
}

void Core::readTun(size_t queue) {
  const size_t batch = std::clamp<size_t>(tun->BatchSize(), 1, kMaxIOBatch);
  std::vector<Packet*> packets(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::array<bool, kMaxIOBatch> unfinished{};
  std::vector<std::shared_ptr<Peer>> touched;
  touched.reserve(batch);
  // The encrypted packet must still fit: leave room for the padding and the tag behind.
  const size_t readable = outPool.bufferSize() - kPaddingMultiple - crypto::kTagSize;

  for (;;) {
    const size_t got = outPool.get(packets);
    if (got == 0) return;
    for (size_t i = 0; i < got; ++i) bufs[i] = packets[i]->whole().first(readable);
    auto n = tun->ReadQueue(queue, {bufs.data(), got}, sizes, kTransportHeaderSize, unfinished);
    if (!n) {
      outPool.put({packets.data(), got});
      if (errorIs(n.error(), errClosed)) return;
      logError(fmt::format("lectura del TUN: {}", n.error()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const size_t read = std::min(*n, got);
    outPool.put({packets.data() + read, got - read});

    touched.clear();
    {
      std::shared_lock lock(peersMu);
      // Consecutive packets of one peer (the segments of a super-packet) are staged together,
      // under one hold of its lock.
      Peer* current = nullptr;
      size_t start = 0;
      auto stageRun = [&](size_t end) {
        if (current && end > start) current->stage({packets.data() + start, end - start});
      };
      for (size_t i = 0; i < read; ++i) {
        Packet* p = packets[i];
        p->off = kTransportHeaderSize;
        p->len = std::min(sizes[i], readable - kTransportHeaderSize);
        p->unfinished = unfinished[i];
        IPHeader ip = parseIPHeader(p->content());
        if (ip.valid && broadcast.matches(ip.destination)) {
          stageRun(i);
          current = nullptr;
          start = i + 1;
          replicateBroadcast(p, touched);
          continue;
        }
        Peer* peer = ip.valid ? route(ip.destination) : nullptr;
        if (peer != current) {
          stageRun(i);
          current = peer;
          start = i;
          if (peer) {
            auto shared = peer->shared_from_this();
            if (std::find(touched.begin(), touched.end(), shared) == touched.end())
              touched.push_back(std::move(shared));
          }
        }
        if (!peer) {
          outPool.put(p);
          start = i + 1;
        }
      }
      stageRun(read);
    }
    for (auto& peer : touched) peer->sendStaged();
  }
}

void Core::receive(ReceiveFunc fn) {
  const size_t batch = std::clamp<size_t>(bind->BatchSize(), 1, kMaxIOBatch);
  std::vector<Packet*> packets(batch);
  std::vector<std::span<uint8_t>> bufs(batch);
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  for (;;) {
    const size_t got = inPool.get(packets);
    if (got == 0) return;
    for (size_t i = 0; i < got; ++i) bufs[i] = packets[i]->whole();
    auto n = fn({bufs.data(), got}, sizes, eps);
    if (!n) {
      inPool.put({packets.data(), got});
      if (errorIs(n.error(), errClosed)) return;
      logError(fmt::format("recepción: {}", n.error()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    const size_t read = std::min(*n, got);
    for (size_t i = 0; i < read; ++i) {
      packets[i]->len = std::min(sizes[i], packets[i]->capacity);
      packets[i]->from = std::move(eps[i]);
    }
    inPool.put({packets.data() + read, got - read});
    dispatchReceived({packets.data(), read});
  }
}

void Core::receiveRuns(RunReceiveFunc fn) {
  std::array<Run*, kRunsPerRead> held;
  std::array<std::span<uint8_t>, kRunsPerRead> bufs;
  std::array<size_t, kRunsPerRead> sizes, segments;
  std::array<EndpointPtr, kRunsPerRead> eps;
  std::vector<Packet*> packets(kMaxIOBatch);
  for (;;) {
    const size_t got = runs.get(held);
    if (got == 0) return;
    for (size_t i = 0; i < got; ++i) bufs[i] = {held[i]->storage, kRunBytes};
    auto n = fn({bufs.data(), got}, sizes, segments, eps);
    bool open = true;
    if (n) {
      open = dispatchRuns({held.data(), std::min(*n, got)}, sizes, segments, eps, packets);
    } else if (!errorIs(n.error(), errClosed)) {
      logError(fmt::format("recepción: {}", n.error()));
    }
    // The packets cut from a run hold it now; the receiver's own hold goes.
    for (Run* r : std::span(held.data(), got)) r->release();
    for (auto& ep : eps) ep.reset();
    if (!open || (!n && errorIs(n.error(), errClosed))) return;
    if (!n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Core::dispatchRuns(std::span<Run* const> held, std::span<const size_t> sizes,
                        std::span<const size_t> segments, std::span<const EndpointPtr> eps,
                        std::span<Packet*> packets) {
  size_t r = 0, at = 0;  // the run being cut, and the bytes of it cut so far
  uint32_t unused = 0;   // holds taken on held[r] for packets not cut yet
  while (r < held.size()) {
    const size_t got = inPool.get(packets);
    if (got == 0) {
      if (unused > 0) held[r]->release(unused);
      return false;
    }
    size_t n = 0;
    for (; n < got && r < held.size(); ++n) {
      Packet* p = packets[n];
      const size_t total = std::min(sizes[r], kRunBytes);
      std::span<uint8_t> run(held[r]->storage, total);
      if (segments[r] == 0) {
        // A datagram alone would hold a whole run: it is copied, as a plain receive would read it.
        p->len = std::min(total, p->capacity);
        std::memcpy(p->storage, run.data(), p->len);
        at = total;
      } else {
        if (at == 0) {
          // Every packet of the run at once: one change of the shared count, not one per packet.
          unused = static_cast<uint32_t>(std::max<size_t>(1, (total + segments[r] - 1) / segments[r]));
          held[r]->hold(unused);
        }
        const size_t len = std::min(segments[r], total - at);
        p->borrow(*held[r], run.subspan(at, len));
        --unused;
        // Longer than a buffer of the pool: cut, as a plain receive would cut it.
        p->len = std::min(len, inPool.bufferSize());
        at += len;
      }
      p->from = eps[r];
      if (at >= total) {
        ++r;
        at = 0;
      }
    }
    inPool.put({packets.data() + n, got - n});
    dispatchReceived(packets.first(n));
  }
  return true;
}

void Core::dispatchReceived(std::span<Packet*> packets) {
  Batch* open = nullptr;
  uint32_t openIndex = 0;
  auto flush = [&] {
    if (open) open->peer->queueInbound(open);
    open = nullptr;
  };
  for (Packet* p : packets) {
    const uint8_t type = messageType(p->content());
    if (type == 0 || !p->from) {
      inPool.put(p);
      continue;
    }
    if (type != kTypeTransport) {
      p->settle();
      if (!handshakes.push(p)) inPool.put(p);
      continue;
    }
    const uint32_t idx = receiverIndex(p->content());
    if (!open || idx != openIndex || open->count == Batch::kMax) {
      flush();
      IndexTable::Entry e = index.lookup(idx);
      if (!e.keypair) {
        inPool.put(p);
        continue;
      }
      open = batches.get();
      open->direction = Batch::Direction::decrypt;
      open->peer = std::move(e.peer);
      open->keypair = std::move(e.keypair);
      openIndex = idx;
    }
    open->packets[open->count++] = p;
  }
  flush();
}

namespace {

size_t paddedLength(size_t len, int mtu) {
  if (len == 0) return 0;
  const size_t rounded = (len + kPaddingMultiple - 1) / kPaddingMultiple * kPaddingMultiple;
  return std::min(rounded, std::max(len, size_t(mtu)));
}

void encrypt(Batch& b, int mtu, const Tun& tun) {
  const Keypair& kp = *b.keypair;
  for (Packet* p : b.items()) {
    if (p->unfinished) tun.Finish(p->content());
    const size_t padded = paddedLength(p->len, mtu);
    std::memset(p->data() + p->len, 0, padded - p->len);
    uint8_t* header = p->data() - kTransportHeaderSize;
    header[0] = kTypeTransport;
    header[1] = header[2] = header[3] = 0;
    storeLE32(header + kTransportReceiverOff, kp.keys.remoteIndex);
    storeLE64(header + kTransportCounterOff, p->counter);
    crypto::chachaPolySeal(kp.keys.send, p->counter, {p->data(), padded}, {},
                           {p->data(), padded + crypto::kTagSize});
    p->off -= kTransportHeaderSize;
    p->len = kTransportHeaderSize + padded + crypto::kTagSize;
  }
}

void decrypt(Batch& b, uint64_t rejectAfterMessages) {
  const Keypair& kp = *b.keypair;
  for (Packet* p : b.items()) {
    const uint8_t* d = p->data();
    p->counter = loadLE64(d + kTransportCounterOff);
    if (p->counter >= rejectAfterMessages) {
      p->dropped = true;
      continue;
    }
    uint8_t* sealed = p->data() + kTransportHeaderSize;
    const size_t sealedLen = p->len - kTransportHeaderSize;
    if (!crypto::chachaPolyOpen(kp.keys.receive, p->counter, {sealed, sealedLen}, {},
                                {sealed, sealedLen - crypto::kTagSize})) {
      p->dropped = true;
      continue;
    }
    p->off += kTransportHeaderSize;
    p->len = sealedLen - crypto::kTagSize;
  }
}

}  // namespace

void Core::process(Batch* b) {
  // Once `done` is set another thread may deliver and recycle the batch: keep the peer here.
  std::shared_ptr<Peer> peer = b->peer;
  const bool out = b->direction == Batch::Direction::encrypt;
  if (out)
    encrypt(*b, mtu.load(std::memory_order_relaxed), *tun);
  else
    decrypt(*b, options.rejectAfterMessages);
  b->done.store(true, std::memory_order_seq_cst);
  if (out)
    peer->deliverOutbound();
  else
    peer->deliverInbound();
}

void Core::cryptoWork() {
  while (Batch* b = work.pop()) process(b);
}

void Core::handshakeWork() {
  while (Packet* p = handshakes.pop()) {
    handleHandshakeMessage(p);
    inPool.put(p);
  }
}

void Core::scheduleTimer(std::weak_ptr<Peer> peer, MonoTime at) {
  std::lock_guard lock(timerMu_);
  timerHeap_.push_back({at, std::move(peer)});
  std::push_heap(timerHeap_.begin(), timerHeap_.end(), TimerEntry::Later{});
  if (at >= timerWake_) return;
  timerPoked_ = true;
  timerSleep_.request_stop();
}

void Core::timerLoop() {
  // With no timer armed the thread still sleeps on the clock, for a day at a time.
  constexpr auto kIdleSleep = std::chrono::hours(24);
  std::vector<std::weak_ptr<Peer>> due;
  TimerSends sends(*bind);  // the handshake initiations of one wake leave together
  for (;;) {
    const MonoTime now = this->now();
    {
      std::lock_guard lock(timerMu_);
      if (timerStop_) return;
      timerWake_ = MonoTime::max();  // while running, any newly armed timer asks for another round
      timerPoked_ = false;
      while (!timerHeap_.empty() && timerHeap_.front().at <= now) {
        std::pop_heap(timerHeap_.begin(), timerHeap_.end(), TimerEntry::Later{});
        due.push_back(std::move(timerHeap_.back().peer));
        timerHeap_.pop_back();
      }
    }
    for (auto& weak : due)
      if (auto peer = weak.lock()) peer->runTimers(now);
    due.clear();
    sends.flush();

    std::stop_token stop;
    MonoTime next;
    {
      std::lock_guard lock(timerMu_);
      if (timerStop_) return;
      if (timerPoked_) continue;
      next = timerHeap_.empty() ? MonoTime::max() : timerHeap_.front().at;
      timerWake_ = next;
      timerSleep_ = std::stop_source();
      stop = timerSleep_.get_token();
    }
    // Measured from a fresh reading: the clock may have moved while the timers ran. The slack
    // gathers the deadlines that follow the first one closely into this wake.
    const auto wait = next == MonoTime::max()
                          ? Clock::Duration(kIdleSleep)
                          : std::max(next - this->now(), Clock::Duration(0)) + *options.timerSlack;
    clock.sleepFor(wait, stop);
  }
}

Device::Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, log::Logger logger,
               DeviceOptions options)
    : core_(std::make_shared<Core>(std::move(tun), std::move(bind), std::move(logger), std::move(options))) {}

Device::~Device() {
  (void)Close();
}

Result<void> Device::IpcSet(std::string_view text) {
  return core_->ipcSet(text);
}
Result<std::string> Device::IpcGet() {
  return core_->ipcGet();
}
Result<void> Device::Up() {
  return core_->up();
}
Result<void> Device::Close() {
  return core_->close();
}
void Device::SetBroadcast(BroadcastSettings settings) {
  std::unique_lock lock(core_->peersMu);
  core_->broadcast.set(std::move(settings));
}
BroadcastCounts Device::Broadcasts() const {
  return core_->broadcast.counts();
}

}  // namespace kavo::wg
