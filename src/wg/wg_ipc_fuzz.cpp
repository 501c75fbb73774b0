// Feeds arbitrary configuration text to a device, then reads the dump back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/addr.h"
#include "wg/device.h"

namespace {

using namespace kavo;
using namespace kavo::wg;

class NullTun final : public Tun {
 public:
  Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    return errClosed;
  }
  Result<void> Write(std::span<const std::span<const uint8_t>>) override { return ok(); }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("fuzz"); }
  Result<void> Close() override { return ok(); }
};

class TextEndpoint final : public Endpoint {
 public:
  explicit TextEndpoint(net::AddrPort ap) : ap_(std::move(ap)) {}
  void ClearSrc() override {}
  std::string DstToString() const override { return ap_.toString(); }
  std::vector<uint8_t> DstToBytes() const override { return {}; }
  IP DstIP() const override { return {}; }
  std::string SrcToString() const override { return {}; }
  IP SrcIP() const override { return {}; }

 private:
  net::AddrPort ap_;
};

class NullBind final : public Bind {
 public:
  Result<Opened> Open(uint16_t port) override { return Opened{.port = port}; }
  Result<void> Close() override { return ok(); }
  Result<void> SetMark(uint32_t) override { return ok(); }
  Result<void> Send(std::span<const std::span<const uint8_t>>, const Endpoint&) override { return ok(); }
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = net::AddrPort::parse(text);
    if (!ap) return ap.error();
    return EndpointPtr(std::make_shared<TextEndpoint>(*ap));
  }
  size_t BatchSize() const override { return 1; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Device* device = new Device(std::make_unique<NullTun>(), std::make_unique<NullBind>(),
                                     log::Logger("wg: ", log::Level::error), DeviceOptions{.workers = 1});
  (void)device->IpcSet(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)device->IpcGet();
  (void)device->IpcSet("replace_peers=true\n");  // every input starts from no peers
  return 0;
}
