#pragma once
// Control messages and tunnel frames.
//
// A control message shares the node's UDP socket with WireGuard traffic: at least 2 bytes, byte 0
// is 199 and byte 1 the kind. WireGuard's own messages begin with a type byte of 1 to 4, so the two
// never collide. All numbers are big-endian. Layouts (offsets in bytes):
//
//   'R' registration  node → server  [199 'R'][token 16]                              18 bytes
//   'A' acknowledgement server → node [199 'A'][IPv4 4][port 2] ...                   ≥ 8 bytes
//   'P' ping, 'Q' pong  node → node   [199 kind][from 4][to 4][probe id 8][MAC 8]     26 bytes
//   'F' forward       node → server  [199 'F'][token 16][destination id 4][datagram]  22 + n
//   'f' delivery      server → node  [199 'f'][source id 4][datagram]                 6 + n
//
// The MAC of a probe is the first 8 bytes of HMAC-SHA256 over bytes 0 to 17, keyed with the disco
// key. On the HTTPS fallback tunnel each message travels as a frame: a 2-byte length, then that
// many bytes.
//
// Parsers are for input from the network: they never read past the message, allocate nothing and
// give std::nullopt for a message that is not what they parse, which callers drop without logging.
// Each message has one parser, the one the product, the tests and the fuzz targets use; nothing
// else cuts a message by hand. ParseDisco alone fails with an error, telling a malformed probe
// from a forged one. Nothing here keeps state.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "net/addr.h"

namespace kavo::proto {

inline constexpr uint8_t kControlMagic = 199;

inline constexpr uint8_t kKindRegistration = 'R';
inline constexpr uint8_t kKindRegAck = 'A';
inline constexpr uint8_t kKindPing = 'P';
inline constexpr uint8_t kKindPong = 'Q';
inline constexpr uint8_t kKindForward = 'F';
inline constexpr uint8_t kKindDelivery = 'f';

inline constexpr size_t kRegistrationSize = 18;
inline constexpr size_t kRegAckSize = 8;
inline constexpr size_t kDiscoSize = 26;
inline constexpr size_t kDiscoSignedSize = 18;  // the bytes the MAC covers
inline constexpr size_t kForwardHeaderSize = 22;
inline constexpr size_t kDeliveryHeaderSize = 6;
inline constexpr size_t kMaxFramePayload = 0xFFFF;

// The 16 bytes that the node's bearer token encodes in hex.
using NodeToken = std::array<uint8_t, 16>;
using DiscoMac = std::array<uint8_t, 8>;

// True for a datagram of at least 2 bytes whose byte 0 is 199.
bool IsControl(ByteView datagram);

// Registration: sent to the server's UDP port when the client's RegistrationDecision says so, and
// as a frame on the tunnel every kTunnelKeepaliveEvery (client/registration_decision.h).
std::array<uint8_t, kRegistrationSize> BuildRegistration(const NodeToken& token);
// Nothing for fewer than 18 bytes or another kind.
std::optional<NodeToken> ParseRegistration(ByteView msg);

// The server's answer: the address and port from which it saw the registration.
std::array<uint8_t, kRegAckSize> BuildRegAck(const net::AddrPort& seen);  // seen is IPv4
// Nothing for fewer than 8 bytes or a kind other than 'A'; byte 0 is not looked at, and bytes
// after the eighth are ignored.
std::optional<net::AddrPort> ParseRegAck(ByteView msg);

// The first 8 bytes of HMAC-SHA256 under `key` over bytes 0 to 17 of `msg` (at least 18 bytes).
DiscoMac discoMAC(ByteView key, ByteView msg);

// A signed probe of kind 'P' or 'Q'.
Bytes BuildDisco(ByteView key, uint8_t kind, uint32_t from, uint32_t to, uint64_t probeId);

struct Disco {
  uint8_t kind;  // 'P' or 'Q'
  uint32_t from;
  uint32_t to;
  uint64_t probeId;
};

// True for a message of kind 'P' or 'Q' long enough to be a probe; its signature is not looked at.
bool IsProbe(ByteView msg);
// The sender a probe names (bytes 2 to 5), read to find the key that checks it; nothing for a
// message too short to be a probe or of another kind.
std::optional<uint32_t> ProbeSender(ByteView msg);

// Fails with "disco inválido" for fewer than 26 bytes or a kind other than 'P' and 'Q', and with
// "disco: firma incorrecta" for an empty key or a MAC that does not match. Bytes after the 26th
// are ignored.
Result<Disco> ParseDisco(ByteView key, ByteView msg);

// Writes a forward message for `payload` into the front of `out` and returns that part. The
// payload may already sit at out[22...]; it is then left in place. Fails with "búfer demasiado
// pequeño" when `out` has fewer than 22 + payload.size() bytes.
Result<ByteView> BuildForward(const NodeToken& token, uint32_t dst, ByteView payload, std::span<uint8_t> out);

struct Forward {
  NodeToken token;
  uint32_t dst;
  ByteView payload;  // points into the message
};
// Nothing for fewer than 22 bytes or another kind.
std::optional<Forward> ParseForward(ByteView msg);

// Like BuildForward, for a delivery message (the payload may sit at out[6...]).
Result<ByteView> BuildDelivery(uint32_t src, ByteView payload, std::span<uint8_t> out);

struct Delivery {
  uint32_t src;
  ByteView payload;  // points into the message, at offset kDeliveryHeaderSize
};
// Nothing for fewer than 6 bytes or a message that is not a control message of kind 'f'. The one
// parser of the server's deliveries, over UDP (muxBind's receive) and through the tunnel
// (muxBind::deliverTCP), where one without a datagram is then dropped.
std::optional<Delivery> ParseDelivery(ByteView msg);

// Writes the length and the payload with one call to `writer`, so that senders sharing a stream
// under one lock never interleave. A payload over 65535 bytes fails with "trama demasiado grande"
// and writes nothing; otherwise the writer's error is returned.
Result<void> WriteFrame(Writer& writer, ByteView payload);

// Reads one frame into the front of `buf` (room for 65535 bytes) and returns its payload, valid
// until `buf` is reused. A stream that ends before the frame gives errEof(), one that ends inside
// it errUnexpectedEof(); other errors of the reader pass through unchanged. A frame longer than
// `buf` fails with "trama demasiado grande".
Result<ByteView> ReadFrame(Reader& reader, std::span<uint8_t> buf);

}  // namespace kavo::proto
