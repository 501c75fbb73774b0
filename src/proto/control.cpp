#include "proto/control.h"

#include <algorithm>
#include <cstring>

#include "crypto/crypto.h"
#include "proto/frame_reader.h"

namespace kavo::proto {
namespace {

bool hasKind(ByteView msg, size_t minSize, uint8_t kind) {
  return msg.size() >= minSize && msg[1] == kind;
}

// Writes the two-byte header and moves `payload` to out[header...] (it may already be there).
Result<ByteView> buildRelayed(uint8_t kind, size_t header, ByteView payload, std::span<uint8_t> out) {
  if (out.size() < header || out.size() - header < payload.size()) return Error("búfer demasiado pequeño");
  if (!payload.empty() && payload.data() != out.data() + header)
    std::memmove(out.data() + header, payload.data(), payload.size());
  out[0] = kControlMagic;
  out[1] = kind;
  return ByteView(out.first(header + payload.size()));
}

}  // namespace

bool IsControl(ByteView datagram) {
  return datagram.size() >= 2 && datagram[0] == kControlMagic;
}

std::array<uint8_t, kRegistrationSize> BuildRegistration(const NodeToken& token) {
  std::array<uint8_t, kRegistrationSize> msg{kControlMagic, kKindRegistration};
  std::copy(token.begin(), token.end(), msg.begin() + 2);
  return msg;
}

std::optional<NodeToken> ParseRegistration(ByteView msg) {
  if (!hasKind(msg, kRegistrationSize, kKindRegistration)) return std::nullopt;
  NodeToken token;
  std::copy_n(msg.begin() + 2, token.size(), token.begin());
  return token;
}

std::array<uint8_t, kRegAckSize> BuildRegAck(const net::AddrPort& seen) {
  std::array<uint8_t, kRegAckSize> msg{kControlMagic, kKindRegAck};
  const auto ip = seen.addr().as4();
  std::copy(ip.begin(), ip.end(), msg.begin() + 2);
  storeU16(msg.data() + 6, seen.port());
  return msg;
}

std::optional<net::AddrPort> ParseRegAck(ByteView msg) {
  if (!hasKind(msg, kRegAckSize, kKindRegAck)) return std::nullopt;
  return net::AddrPort(net::Addr::v4(msg[2], msg[3], msg[4], msg[5]), loadU16(msg.data() + 6));
}

DiscoMac discoMAC(ByteView key, ByteView msg) {
  const crypto::Hash32 full = crypto::hmacSha256(key, msg.first(std::min(msg.size(), kDiscoSignedSize)));
  DiscoMac mac;
  std::copy_n(full.begin(), mac.size(), mac.begin());
  return mac;
}

Bytes BuildDisco(ByteView key, uint8_t kind, uint32_t from, uint32_t to, uint64_t probeId) {
  Bytes msg(kDiscoSize);
  msg[0] = kControlMagic;
  msg[1] = kind;
  storeU32(msg.data() + 2, from);
  storeU32(msg.data() + 6, to);
  storeU64(msg.data() + 10, probeId);
  const DiscoMac mac = discoMAC(key, msg);
  std::copy(mac.begin(), mac.end(), msg.begin() + kDiscoSignedSize);
  return msg;
}

bool IsProbe(ByteView msg) {
  return msg.size() >= kDiscoSize && (msg[1] == kKindPing || msg[1] == kKindPong);
}

std::optional<uint32_t> ProbeSender(ByteView msg) {
  if (!IsProbe(msg)) return std::nullopt;
  return loadU32(msg.data() + 2);
}

Result<Disco> ParseDisco(ByteView key, ByteView msg) {
  if (!IsProbe(msg)) return Error("disco inválido");
  if (key.empty()) return Error("disco: firma incorrecta");
  // Compared in constant time, so that timing tells a forger nothing about how much matched.
  const DiscoMac want = discoMAC(key, msg);
  uint8_t diff = 0;
  for (size_t i = 0; i < want.size(); i++) diff |= want[i] ^ msg[kDiscoSignedSize + i];
  if (diff != 0) return Error("disco: firma incorrecta");
  return Disco{msg[1], loadU32(msg.data() + 2), loadU32(msg.data() + 6), loadU64(msg.data() + 10)};
}

Result<ByteView> BuildForward(const NodeToken& token, uint32_t dst, ByteView payload,
                              std::span<uint8_t> out) {
  auto msg = buildRelayed(kKindForward, kForwardHeaderSize, payload, out);
  if (!msg) return msg;
  std::copy(token.begin(), token.end(), out.begin() + 2);
  storeU32(out.data() + 18, dst);
  return msg;
}

std::optional<Forward> ParseForward(ByteView msg) {
  if (!hasKind(msg, kForwardHeaderSize, kKindForward)) return std::nullopt;
  Forward f{{}, loadU32(msg.data() + 18), msg.subspan(kForwardHeaderSize)};
  std::copy_n(msg.begin() + 2, f.token.size(), f.token.begin());
  return f;
}

Result<ByteView> BuildDelivery(uint32_t src, ByteView payload, std::span<uint8_t> out) {
  auto msg = buildRelayed(kKindDelivery, kDeliveryHeaderSize, payload, out);
  if (!msg) return msg;
  storeU32(out.data() + 2, src);
  return msg;
}

std::optional<Delivery> ParseDelivery(ByteView msg) {
  if (!IsControl(msg) || !hasKind(msg, kDeliveryHeaderSize, kKindDelivery)) return std::nullopt;
  return Delivery{loadU32(msg.data() + 2), msg.subspan(kDeliveryHeaderSize)};
}

Result<void> WriteFrame(Writer& writer, ByteView payload) {
  if (payload.size() > kMaxFramePayload) return Error("trama demasiado grande");
  Bytes frame(2 + payload.size());
  storeU16(frame.data(), uint16_t(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + 2);
  return writer.write(frame);
}

Result<ByteView> ReadFrame(Reader& reader, std::span<uint8_t> buf) {
  uint8_t header[2];
  if (auto r = readFull(reader, header); !r) return r.error();
  const size_t length = frameSize(ByteView(header)) - 2;
  if (length > buf.size()) return Error("trama demasiado grande");
  // The length has been read, so the end of the stream now falls inside the frame.
  if (auto r = readFull(reader, buf.first(length)); !r)
    return errorIs(r.error(), errEof()) ? errUnexpectedEof() : r.error();
  return ByteView(buf.first(length));
}

}  // namespace kavo::proto
