// Feeds arbitrary bytes to every parser of control messages and frames, and checks that what
// parses is rebuilt byte for byte.
#include <cstdlib>

#include "proto/control.h"

using namespace kavo;
using namespace kavo::proto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(ByteView a, ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView in(data, size);
  IsControl(in);
  if (auto ack = ParseRegAck(in)) {
    const auto rebuilt = BuildRegAck(*ack);
    check(same(ByteView(rebuilt).subspan(1), in.subspan(1, kRegAckSize - 1)));
  }
  if (auto token = ParseRegistration(in)) {
    const auto rebuilt = BuildRegistration(*token);
    check(same(ByteView(rebuilt).subspan(1), in.subspan(1, kRegistrationSize - 1)));
  }

  std::array<uint8_t, kMaxFramePayload + kForwardHeaderSize> buf;
  if (auto f = ParseForward(in); f && f->payload.size() <= kMaxFramePayload) {
    auto rebuilt = BuildForward(f->token, f->dst, f->payload, buf);
    check(rebuilt && same(rebuilt->subspan(1), in.subspan(1)));
  }
  if (auto d = ParseDelivery(in); d && d->payload.size() <= kMaxFramePayload) {
    auto rebuilt = BuildDelivery(d->src, d->payload, buf);
    check(rebuilt && same(rebuilt->subspan(1), in.subspan(1)));
  }

  // The first byte chooses how much of the input serves as the probe key.
  if (size > 0) {
    const ByteView key = in.subspan(1, std::min<size_t>(data[0] % 40, size - 1));
    const ByteView msg = in.subspan(1 + key.size());
    if (auto p = ParseDisco(key, msg)) {
      const Bytes rebuilt = BuildDisco(key, p->kind, p->from, p->to, p->probeId);
      check(same(ByteView(rebuilt).subspan(1), msg.subspan(1, kDiscoSize - 1)));
    }
  }

  BytesReader reader(in, 7);
  Bytes frame(kMaxFramePayload);
  while (ReadFrame(reader, frame)) {
  }
  return 0;
}
