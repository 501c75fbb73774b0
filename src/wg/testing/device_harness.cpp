#include "wg/testing/device_harness.h"

#include <thread>

#include "base/bytes.h"
#include "base/encoding.h"
#include "wg/messages.h"

namespace kavo::wg::testing {

std::string KeyPair::privateHex() const {
  return hexEncode(privateKey);
}
std::string KeyPair::publicHex() const {
  return hexEncode(publicKey);
}

KeyPair newKeyPair() {
  crypto::init();
  KeyPair k;
  (void)crypto::randomBytes(k.privateKey);
  k.publicKey = *crypto::x25519Base(k.privateKey);
  return k;
}

Bytes ipv4Packet(const std::string& src, const std::string& dst, size_t payload, uint32_t tag) {
  const size_t total = 28 + payload;
  Bytes p(total, 0);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  p[9] = 17;
  auto s = net::Addr::parse(src)->as4();
  auto d = net::Addr::parse(dst)->as4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[24] = uint8_t((total - 20) >> 8);
  p[25] = uint8_t(total - 20);
  for (size_t i = 28; i < total; ++i) p[i] = uint8_t(i);
  if (payload >= 4) storeU32(&p[28], tag);
  return p;
}

Bytes ipv6Packet(const std::string& src, const std::string& dst, size_t payload, uint32_t tag) {
  const size_t total = 48 + payload;
  Bytes p(total, 0);
  p[0] = 0x60;
  storeU16(&p[4], uint16_t(total - 40));
  p[6] = 17;
  p[7] = 64;
  auto s = net::Addr::parse(src)->as16();
  auto d = net::Addr::parse(dst)->as16();
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  for (size_t i = 48; i < total; ++i) p[i] = uint8_t(i);
  if (payload >= 4) storeU32(&p[48], tag);
  return p;
}

uint32_t packetTag(ByteView packet) {
  const size_t at = !packet.empty() && packet[0] >> 4 == 6 ? 48 : 28;
  return packet.size() >= at + 4 ? loadU32(&packet[at]) : 0;
}

std::string TestNode::endpoint() const {
  return net::AddrPort(address, port).toString();
}

std::string TestNode::value(const std::string& key) {
  auto dump = device->IpcGet();
  if (!dump) return {};
  const std::string prefix = key + "=";
  size_t start = 0;
  while (start < dump->size()) {
    size_t end = dump->find('\n', start);
    std::string_view line(dump->data() + start, end - start);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    start = end + 1;
  }
  return {};
}

void Watch::record(const ChannelNetwork::Datagram& d) {
  std::lock_guard lock(mu_);
  seen_.push_back(Seen{d.from, d.to, Bytes(d.bytes.begin(), d.bytes.end())});
}

int Watch::count(uint8_t type) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& s : seen_) n += !s.bytes.empty() && s.bytes[0] == type;
  return n;
}

int Watch::countTo(uint8_t type, const net::AddrPort& to) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& s : seen_) n += !s.bytes.empty() && s.bytes[0] == type && s.to == to;
  return n;
}

std::vector<Watch::Seen> Watch::captured(uint8_t type) const {
  std::lock_guard lock(mu_);
  std::vector<Seen> out;
  for (auto& s : seen_)
    if (!s.bytes.empty() && s.bytes[0] == type) out.push_back(s);
  return out;
}

void Watch::clear() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

TestNode makeNode(const std::shared_ptr<ChannelNetwork>& network, const std::string& address, uint16_t port,
                  const std::string& tunnelIP, DeviceOptions options, size_t tunQueues) {
  TestNode n;
  n.keys = newKeyPair();
  n.address = *net::Addr::parse(address);
  n.port = port;
  n.tunnelIP = tunnelIP;
  n.tun = std::make_shared<TunChannel>(4096, 2048, tunQueues);
  n.device = std::make_unique<Device>(std::make_unique<ChannelTun>(n.tun), network->newBind(n.address),
                                      log::Logger("wg: ", log::Level::error), options);
  auto r = n.device->IpcSet(fmt::format("private_key={}\nlisten_port={}\n", n.keys.privateHex(), port));
  if (!r) throw std::runtime_error(r.error().message());
  return n;
}

std::string peerConfig(const TestNode& peer, const std::string& extra) {
  return fmt::format("public_key={}\nendpoint={}\nallowed_ip={}/32\n{}", peer.keys.publicHex(),
                     peer.endpoint(), peer.tunnelIP, extra);
}

NodePair::NodePair(DeviceOptions optionsA, DeviceOptions optionsB, ChannelNetwork::Options networkOptions,
                   size_t tunQueues)
    : network(ChannelNetwork::create(networkOptions)) {
  network->setFilter([this](const ChannelNetwork::Datagram& d) {
    watch.record(d);
    std::shared_ptr<const Fate> fate;
    {
      std::lock_guard lock(fateMu_);
      fate = fate_;
    }
    return fate ? (*fate)(d) : ChannelNetwork::Verdict::deliver;
  });
  optionsA.clock = optionsB.clock = &clock;
  a = makeNode(network, "10.0.0.1", 51820, "192.168.4.1", optionsA, tunQueues);
  b = makeNode(network, "10.0.0.2", 51820, "192.168.4.2", optionsB, tunQueues);
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    if (auto r = self->device->IpcSet(peerConfig(*other)); !r) throw std::runtime_error(r.error().message());
    if (auto r = self->device->Up(); !r) throw std::runtime_error(r.error().message());
  }
}

NodePair::~NodePair() {
  (void)a.device->Close();
  (void)b.device->Close();
  network->setFilter(nullptr);
}

void NodePair::advance(Clock::Duration d) {
  clock.waitForSleepers(2, std::chrono::seconds(5));
  clock.advance(d);
}

void NodePair::setFate(Fate fate) {
  auto f = fate ? std::make_shared<const Fate>(std::move(fate)) : nullptr;
  std::lock_guard lock(fateMu_);
  fate_ = std::move(f);
}

bool NodePair::sendAndExpect(TestNode& from, TestNode& to, size_t payload, uint32_t tag) {
  Bytes packet = ipv4Packet(from.tunnelIP, to.tunnelIP, payload, tag);
  if (!from.tun->inject(packet)) return false;
  auto got = to.tun->take(std::chrono::seconds(5));
  return got && *got == packet;
}

}  // namespace kavo::wg::testing
