#pragma once
// Packet buffers, batches of packets for the crypto workers, their pools and the work queue.
//
// Nothing here allocates on the data path: pools hand out buffers made earlier and take them back;
// a pool only grows (up to its limit) when traffic needs more buffers than ever before.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wg/endpoint.h"

namespace kavo::wg {

class Peer;
struct Keypair;
class RunPool;

// A buffer that a receive function fills with a run of datagrams (bind.h). The packets cut from
// it point into it and hold it; the last one put back returns it to its pool. Holds are taken and
// given back a run's worth at a time, and each run has a cache line of its own: the receiver
// takes them while the thread delivering the previous runs gives them back.
struct alignas(64) Run {
  uint8_t* storage = nullptr;
  RunPool* pool = nullptr;
  std::atomic<uint32_t> holds{0};

  void hold(uint32_t n) { holds.fetch_add(n, std::memory_order_relaxed); }
  void release(uint32_t n = 1);
};

// One datagram or IP packet with room for the transport header in front and the padding and tag
// behind. `len` bytes from `off` hold the current content.
//
// An inbound packet may borrow its bytes from a Run instead of its own buffer: it is then
// decrypted and written out where the datagram was received.
struct Packet {
  uint8_t* storage = nullptr;  // the pool's buffer, or the borrowed bytes of `run`
  size_t capacity = 0;
  size_t off = 0;
  size_t len = 0;
  uint64_t counter = 0;     // transport counter (sent or received)
  bool dropped = false;     // failed authentication or checks: not delivered
  bool unfinished = false;  // outbound: read with its checksum left to Tun::Finish
  EndpointPtr from;         // inbound: where it came from
  Run* run = nullptr;       // held while the packet borrows from it

  uint8_t* data() { return storage + off; }
  std::span<uint8_t> whole() { return {storage, capacity}; }
  std::span<uint8_t> content() { return {data(), len}; }

  // Points the packet at `bytes` of `r`, with a hold on `r` the caller has taken for it, given
  // back when the packet returns to its pool.
  void borrow(Run& r, std::span<uint8_t> bytes);
  // Copies a borrowing packet's content into its own buffer and lets the run go, for a packet that
  // may wait long (a handshake message): a run must not stay held by one small packet.
  void settle();
  // Back to the packet's own buffer, empty. Returns the run it borrowed from, if any, whose hold
  // the caller now gives back.
  [[nodiscard]] Run* reset();

  uint8_t* own = nullptr;  // the pool's buffer, set once
  size_t ownCapacity = 0;
};

// A bounded pool of runs of bind.h's kRunBytes each, made as traffic needs them.
class RunPool {
 public:
  explicit RunPool(size_t limit);
  ~RunPool();

  // Fills `out` with up to out.size() runs, each held once for the caller; returns how many.
  // Blocks while every run is out and the limit is reached. Returns 0 only after close().
  size_t get(std::span<Run*> out);
  void close();  // wakes blocked get() calls

 private:
  friend struct Run;
  void put(Run* r);

  static constexpr size_t kChunk = 8;  // runs made at a time
  const size_t limit_;
  std::mutex mu_;  // guards every field below; never held with another lock
  std::condition_variable returned_;
  std::vector<Run*> free_;
  std::vector<std::unique_ptr<Run[]>> runs_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  size_t allocated_ = 0;
  bool closed_ = false;
};

// A run of packets of one peer under one keypair: the unit of crypto work and of in-order delivery.
struct Batch {
  static constexpr size_t kMax = 64;
  enum class Direction : uint8_t { encrypt, decrypt };

  Direction direction = Direction::encrypt;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  std::array<Packet*, kMax> packets{};
  size_t count = 0;
  std::atomic<bool> done{false};  // set by the worker when crypto is finished

  std::span<Packet*> items() { return {packets.data(), count}; }
};

// A first-in first-out ring of batches that grows when full. Not thread-safe.
class BatchRing {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  Batch* front() const { return ring_[head_]; }
  void push(Batch* b);
  Batch* pop();

 private:
  std::vector<Batch*> ring_ = std::vector<Batch*>(64);
  size_t head_ = 0;
  size_t size_ = 0;
};

// A pool of packet buffers of one size. get() blocks while the pool is at its limit and nearly
// empty; tryGet() does not.
class PacketPool {
 public:
  PacketPool(size_t bufferSize, size_t initial, size_t limit);
  ~PacketPool();

  // Fills `out` with up to out.size() packets; returns how many. At its limit the pool makes the
  // caller wait until a good share of a batch is free again, so that a reader held back by
  // back-pressure resumes with a batch rather than one packet at a time. Returns 0 only after
  // close().
  size_t get(std::span<Packet*> out);
  Packet* tryGet();
  void put(Packet* p);
  void put(std::span<Packet* const> ps);
  void close();  // wakes blocked get() calls

  size_t bufferSize() const { return bufferSize_; }

 private:
  // Buffers come in chunks of this many, made with two allocations.
  static constexpr size_t kChunk = 64;
  bool grow();  // needs mu_; false at the limit

  const size_t bufferSize_;
  const size_t limit_;
  mutable std::mutex mu_;  // guards every field below
  std::condition_variable returned_;
  size_t wanted_ = 0;  // free buffers a waiting get() needs before it is woken (0: nobody waits)
  std::vector<Packet*> free_;
  size_t allocated_ = 0;
  std::vector<std::unique_ptr<Packet[]>> packets_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  bool closed_ = false;
};

// Batches are small and bounded by the packets they carry, so this pool grows without limit.
class BatchPool {
 public:
  Batch* get();
  void put(Batch* b);  // drops the batch's references

 private:
  std::mutex mu_;  // guards free_ and all_
  std::vector<Batch*> free_;
  std::vector<std::unique_ptr<Batch>> all_;
};

// The queue the crypto workers take batches from. push() never blocks (the queue grows rather than
// make a worker wait for itself); pop() blocks until there is work or the queue is closed.
//
// Each sleeping worker waits on a condition variable of its own, and push() wakes one chosen
// worker: with one shared condition variable, a signal could make the pushing thread (the TUN
// reader or a receiver, the head of the data path) wait until an earlier-woken worker had run.
class WorkQueue {
 public:
  // `workers`: how many threads call pop() in a loop.
  explicit WorkQueue(size_t workers) : awake_(workers) { sleepers_.reserve(workers); }
  void push(Batch* b);
  Batch* pop();  // nullptr once closed
  void close();

 private:
  struct Sleeper {  // on the stack of the sleeping worker's pop()
    std::condition_variable wake;
    bool woken = false;
  };

  std::mutex mu_;  // guards ring_, closed_, sleepers_, awake_ and every Sleeper's woken
  BatchRing ring_;
  bool closed_ = false;
  std::vector<Sleeper*> sleepers_;  // the last to fall asleep is woken first: its cache is warmest
  size_t awake_;                    // workers at work or looking for it; they take what waits before sleeping
};

}  // namespace kavo::wg
