#include "proto/control.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace kavo::proto {
namespace {

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
Bytes hex(std::string_view s) {
  return *hexDecode(s);
}

Bytes truncate(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
Bytes withByte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}
Bytes flipBit(Bytes b, size_t at, int bit = 0) {
  b[at] ^= uint8_t(1 << bit);
  return b;
}

const NodeToken kToken = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                          0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

TEST(IsControl, NeedsTwoBytesAndTheMarker) {
  struct Case {
    Bytes datagram;
    bool want;
  } cases[] = {
      {{}, false},           {{199}, false},            // a lone marker byte is WireGuard's business
      {{199, 'R'}, true},    {{199, 'z', 1, 2}, true},  // unknown kinds are still control messages
      {{1, 0, 0, 0}, false},                            // WireGuard handshake initiation
      {{4, 199}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsControl(c.datagram), c.want) << hexEncode(c.datagram);
}

TEST(RegAck, ParsesAddressAndPortAndIgnoresTheRest) {
  const Bytes ack = hex("c741cb00710fca6c");  // 203.0.113.15:51820
  struct Case {
    const char* name;
    Bytes msg;
    const char* want;  // address text, or "-" for a message refused
  } cases[] = {
      {"8 bytes", ack, "203.0.113.15:51820"},
      {"trailing bytes",
       [&] {
         Bytes b = ack;
         b.insert(b.end(), {1, 2, 3});
         return b;
       }(),
       "203.0.113.15:51820"},
      {"byte 0 not examined", withByte(ack, 0, 0), "203.0.113.15:51820"},
      {"7 bytes", truncate(ack, 7), "-"},
      {"kind R", withByte(ack, 1, 'R'), "-"},
      {"empty", {}, "-"},
  };
  for (const auto& c : cases) {
    auto got = ParseRegAck(c.msg);
    EXPECT_EQ(got ? got->toString() : "-", c.want) << c.name;
  }
  const auto seen = *net::AddrPort::parse("198.51.100.200:65535");
  auto back = ParseRegAck(BuildRegAck(seen));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, seen);
}

TEST(BuildDisco, LaysOutFieldsAndSignsTheHeader) {
  const Bytes msg = BuildDisco(bytes("k"), 'P', 7, 9, 0x8000000000000001);
  // Computed independently: HMAC-SHA256 with key "k" over the first 18 bytes, first 8 bytes kept.
  EXPECT_EQ(hexEncode(msg), "c75000000007000000098000000000000001db9d910c15e38ea9");
  EXPECT_EQ(discoMAC(bytes("k"), msg), (DiscoMac{0xdb, 0x9d, 0x91, 0x0c, 0x15, 0xe3, 0x8e, 0xa9}));
}

TEST(ParseDisco, ReturnsWhatWasBuilt) {
  struct Case {
    uint8_t kind;
    uint32_t from, to;
    uint64_t probe;
  } cases[] = {
      {'P', 7, 9, 0x8000000000000001},
      {'Q', 0xFFFFFFFF, 0, 0xFFFFFFFFFFFFFFFF},
      {'P', 1, 2, 0},
  };
  const Bytes key = *base64Decode("c2VjcmV0LWtleS1vZi1hbnktbGVuZ3Ro");
  for (const auto& c : cases) {
    auto got = ParseDisco(key, BuildDisco(key, c.kind, c.from, c.to, c.probe));
    ASSERT_TRUE(got) << c.probe;
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->from, c.from);
    EXPECT_EQ(got->to, c.to);
    EXPECT_EQ(got->probeId, c.probe);
    EXPECT_EQ(ProbeSender(BuildDisco(key, c.kind, c.from, c.to, c.probe)), c.from);
  }
}

TEST(ParseDisco, RejectsWhatItMust) {
  const Bytes key = bytes("k");
  const Bytes good = BuildDisco(key, 'P', 7, 9, 0x8000000000000001);
  struct Case {
    const char* name;
    Bytes key;
    Bytes msg;
    const char* want;
  } cases[] = {
      {"25 bytes", key, truncate(good, 25), "disco inválido"},
      {"kind R", key, withByte(good, 1, 'R'), "disco inválido"},
      {"kind A", key, withByte(good, 1, 'A'), "disco inválido"},
      {"kind flipped to Q", key, withByte(good, 1, 'Q'), "disco: firma incorrecta"},
      {"empty key", {}, good, "disco: firma incorrecta"},
      {"empty key and short", {}, truncate(good, 25), "disco inválido"},
      {"other key", bytes("K"), good, "disco: firma incorrecta"},
  };
  for (const auto& c : cases) {
    auto got = ParseDisco(c.key, c.msg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    // What the shape refuses, ProbeSender refuses too; a bad signature is found only with the key.
    EXPECT_EQ(ProbeSender(c.msg).has_value(), std::string(c.want) != "disco inválido") << c.name;
  }
}

TEST(ParseDisco, EveryBitOutsideTheKindIsCovered) {
  const Bytes key = bytes("k");
  const Bytes good = BuildDisco(key, 'Q', 7, 9, 42);
  for (size_t at = 0; at < kDiscoSize; at++) {
    if (at == 1) continue;  // the kind byte: see RejectsWhatItMust
    for (int bit = 0; bit < 8; bit++) {
      auto got = ParseDisco(key, flipBit(good, at, bit));
      ASSERT_FALSE(got) << "byte " << at << " bit " << bit;
      EXPECT_EQ(got.error().message(), "disco: firma incorrecta");
    }
  }
  Bytes longer = good;
  longer.insert(longer.end(), {0xEE, 0xEE});
  EXPECT_TRUE(ParseDisco(key, longer));
}

TEST(Registration, CarriesTheToken) {
  const auto msg = BuildRegistration(kToken);
  EXPECT_EQ(hexEncode(msg),
            "c752"
            "00112233445566778899aabbccddeeff");
  auto token = ParseRegistration(msg);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, kToken);
  EXPECT_FALSE(ParseRegistration(ByteView(msg).first(17)));
}

TEST(Forward, BuildsIntoTheCallersBufferAndParsesBack) {
  const Bytes datagram = {4, 0, 0, 0, 0xAB, 0xCD};
  std::array<uint8_t, 64> buf{};
  auto msg = BuildForward(kToken, 0x01020304, datagram, buf);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->data(), buf.data());
  EXPECT_EQ(hexEncode(*msg),
            "c746"
            "00112233445566778899aabbccddeeff"
            "01020304"
            "040000"
            "00abcd");

  auto parsed = ParseForward(*msg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->token, kToken);
  EXPECT_EQ(parsed->dst, 0x01020304u);
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), datagram);

  // A transport that receives the datagram straight after the header builds in place.
  std::array<uint8_t, 64> inPlace{};
  std::copy(datagram.begin(), datagram.end(), inPlace.begin() + kForwardHeaderSize);
  auto same = BuildForward(kToken, 0x01020304, ByteView(inPlace).subspan(kForwardHeaderSize, datagram.size()),
                           inPlace);
  ASSERT_TRUE(same);
  EXPECT_EQ(hexEncode(*same), hexEncode(*msg));

  std::array<uint8_t, 27> tooSmall{};
  auto refused = BuildForward(kToken, 1, datagram, tooSmall);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "búfer demasiado pequeño");
}

TEST(Delivery, BuildsAndParsesBack) {
  const Bytes datagram = {1, 2, 3};
  std::array<uint8_t, 9> buf{};
  auto msg = BuildDelivery(0xA0B0C0D0, datagram, buf);
  ASSERT_TRUE(msg);
  EXPECT_EQ(hexEncode(*msg), "c766a0b0c0d0010203");
  auto parsed = ParseDelivery(*msg);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->src, 0xA0B0C0D0u);
  EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), datagram);

  auto empty = ParseDelivery(msg->first(kDeliveryHeaderSize));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
  EXPECT_FALSE(BuildDelivery(1, datagram, std::span(buf).first(8)));
}

TEST(RelayParsers, RejectShortOrForeignMessages) {
  std::array<uint8_t, kForwardHeaderSize> buf{};
  const ByteView built = *BuildForward(kToken, 5, {}, buf);
  const Bytes forward(built.begin(), built.end());
  const Bytes delivery = hex("c76600000005");
  struct Case {
    const char* name;
    bool parsed;
  } cases[] = {
      {"forward of 21 bytes", ParseForward(truncate(forward, 21)).has_value()},
      {"forward of kind f", ParseForward(withByte(forward, 1, 'f')).has_value()},
      {"delivery of 5 bytes", ParseDelivery(truncate(delivery, 5)).has_value()},
      {"delivery of kind F", ParseDelivery(withByte(delivery, 1, 'F')).has_value()},
      {"delivery not a control message", ParseDelivery(withByte(delivery, 0, 1)).has_value()},
      {"registration of kind F", ParseRegistration(withByte(forward, 1, 'F')).has_value()},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.parsed) << c.name;
  EXPECT_TRUE(ParseDelivery(delivery)) << "the same delivery, whole";
}

class FailingWriter final : public Writer {
 public:
  Result<void> write(ByteView) override { return Error("tubería rota"); }
};

TEST(WriteFrame, PrefixesTheLengthInOneWrite) {
  struct Case {
    size_t size;
    const char* head;
  } cases[] = {{0, "0000"}, {1, "0001"}, {300, "012c"}, {65535, "ffff"}};
  for (const auto& c : cases) {
    BytesWriter out;
    const Bytes payload(c.size, 0x5A);
    ASSERT_TRUE(WriteFrame(out, payload)) << c.size;
    EXPECT_EQ(out.writes(), 1u) << c.size;
    ASSERT_EQ(out.data().size(), 2 + c.size);
    EXPECT_EQ(hexEncode(ByteView(out.data()).first(2)), c.head);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.data().begin() + 2));
  }
}

TEST(WriteFrame, RefusesOversizedPayloadsAndPassesWriterErrors) {
  BytesWriter out;
  auto big = WriteFrame(out, Bytes(65536));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "trama demasiado grande");
  EXPECT_EQ(out.writes(), 0u);

  FailingWriter failing;
  auto broken = WriteFrame(failing, Bytes{1});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "tubería rota");
}

TEST(ReadFrame, ReadsBackToBackFramesThroughShortReads) {
  BytesWriter out;
  const Bytes first = {199, 'A', 1, 2, 3, 4, 5, 6}, big(65535, 7);
  ASSERT_TRUE(WriteFrame(out, first));
  ASSERT_TRUE(WriteFrame(out, {}));
  ASSERT_TRUE(WriteFrame(out, big));
  for (size_t chunk : {size_t(1), size_t(3), size_t(100000)}) {
    BytesReader in(out.data(), chunk);
    Bytes buf(kMaxFramePayload);
    auto a = ReadFrame(in, buf);
    ASSERT_TRUE(a);
    EXPECT_EQ(Bytes(a->begin(), a->end()), first);
    auto b = ReadFrame(in, buf);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->empty());
    auto c = ReadFrame(in, buf);
    ASSERT_TRUE(c);
    EXPECT_EQ(Bytes(c->begin(), c->end()), big);
    auto end = ReadFrame(in, buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(errorIs(end.error(), errEof())) << end.error().message();
  }
}

TEST(ReadFrame, TellsWhereTheStreamEnded) {
  struct Case {
    const char* name;
    Bytes stream;
    const Error* want;
  } cases[] = {
      {"before the frame", {}, &errEof()},
      {"after one length byte", {0x00}, &errUnexpectedEof()},
      {"after the length", {0x00, 0x05}, &errUnexpectedEof()},
      {"inside the payload", {0x00, 0x05, 1, 2}, &errUnexpectedEof()},
  };
  for (const auto& c : cases) {
    BytesReader in(c.stream);
    Bytes buf(kMaxFramePayload);
    auto got = ReadFrame(in, buf);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(errorIs(got.error(), *c.want)) << c.name << ": " << got.error().message();
  }

  const Bytes stream = {0x00, 0x05, 1, 2, 3, 4, 5};
  BytesReader in(stream);
  Bytes small(4);
  auto got = ReadFrame(in, small);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "trama demasiado grande");
}

}  // namespace
}  // namespace kavo::proto
