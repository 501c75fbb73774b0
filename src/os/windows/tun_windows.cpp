// The TUN device on Windows: a Wintun adapter with one session, read and written through the
// library's rings with one copy per packet.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/shared_mutex.h"
#include "os/tun.h"
#include "os/windows/wintun_windows.h"
#include "os/winutil.h"
#include "wg/bind.h"

namespace kavo::os {
namespace {

constexpr uint32_t kRingCapacity = 0x800000;  // 8 MiB
constexpr size_t kBatch = 32;

// Error numbers the rings report.
constexpr uint32_t kRingEmpty = 259;     // ERROR_NO_MORE_ITEMS: wait on the read event
constexpr uint32_t kSessionEnding = 38;  // ERROR_HANDLE_EOF
constexpr uint32_t kRingCorrupt = 13;    // ERROR_INVALID_DATA
constexpr uint32_t kRingFull = 111;      // ERROR_BUFFER_OVERFLOW: drop the packet

uint32_t errnoOf(const Error& err) {
  const auto* e = errorAs<WindowsErrno>(err);
  return e ? e->code : 0;
}

class WintunTun final : public wg::Tun {
 public:
  WintunTun(wintun::Adapter adapter, wintun::Session session, std::string name, int mtu)
      : adapter_(std::move(adapter)),
        session_(session),
        readEvent_(wintun::GetReadWaitEvent(session)),
        closeEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        name_(std::move(name)),
        mtu_(mtu) {}

  ~WintunTun() override { (void)Close(); }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    std::shared_lock lock(mu_);
    size_t n = 0;
    while (n < bufs.size()) {
      if (closed_) return wg::errClosed;
      auto packet = session_.ReceivePacket();
      if (packet) {
        // A packet that does not fit the device's buffer cannot be an IP packet of this MTU.
        if (bufs[n].size() >= offset && packet->size() <= bufs[n].size() - offset) {
          std::memcpy(bufs[n].data() + offset, packet->data(), packet->size());
          sizes[n++] = packet->size();
        }
        wintun::ReleaseReceivePacket(session_, packet->data());
        continue;
      }
      switch (errnoOf(packet.error())) {
        case kRingEmpty:
          if (n > 0) return n;
          if (!waitForPackets()) return wg::errClosed;
          break;
        case kSessionEnding:
          return wg::errClosed;
        case kRingCorrupt:
          return errorf("tun: anillo de recepción dañado: {}", packet.error());
        default:
          return errorf("tun: leyendo: {}", packet.error());
      }
    }
    return n;
  }

  Result<void> Write(std::span<const std::span<const uint8_t>> packets) override {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < packets.size(); ++i) {
      if (closed_) return wg::errClosed;
      const auto& p = packets[i];
      auto buf = session_.AllocateSendPacket(static_cast<int>(std::min<size_t>(p.size(), INT32_MAX)));
      if (!buf) {
        const uint32_t code = errnoOf(buf.error());
        if (code == kRingFull) continue;  // the system is not reading: drop, as a full queue would
        if (code == kSessionEnding) return wg::errClosed;
        return errorf("tun: escribiendo el paquete {}: {}", i, buf.error());
      }
      std::memcpy(buf->data(), p.data(), p.size());
      wintun::SendPacket(session_, buf->data());
    }
    return ok();
  }

  Result<int> MTU() override { return mtu_; }
  Result<std::string> Name() override { return name_; }
  size_t BatchSize() const override { return kBatch; }

  Result<void> Close() override {
    if (closed_.exchange(true)) return ok();
    ::SetEvent(closeEvent_.get());  // wakes a Read waiting for packets
    std::unique_lock lock(mu_);     // waits until no Read or Write is inside the rings
    wintun::EndSession(session_);
    adapter_.Close();
    return ok();
  }

 private:
  // Waits until packets arrive (true) or the device closes (false).
  bool waitForPackets() {
    const HANDLE events[] = {readEvent_, closeEvent_.get()};
    return ::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0;
  }

  // Held shared by Read and Write while they use the session, exclusively by Close to end it.
  SharedMutex mu_;
  wintun::Adapter adapter_;
  const wintun::Session session_;
  const HANDLE readEvent_;  // owned by the session
  const OwnedHandle closeEvent_;
  std::atomic<bool> closed_{false};
  const std::string name_;
  const int mtu_;
};

}  // namespace

Result<std::unique_ptr<wg::Tun>> createTun(const std::string& name, int mtu) {
  auto adapter = wintun::CreateAdapter(name, "WireGuard", nullptr);
  if (!adapter) return adapter.error();
  auto session = adapter->StartSession(kRingCapacity);
  if (!session) return session.error();  // the adapter closes as it goes out of scope
  return std::unique_ptr<wg::Tun>(std::make_unique<WintunTun>(std::move(*adapter), *session, name, mtu));
}

// A Wintun session is one ring: one queue.
Result<std::unique_ptr<wg::Tun>> createMultiQueueTun(const std::string& name, int mtu, size_t queues) {
  (void)queues;
  return createTun(name, mtu);
}

}  // namespace kavo::os
