// Fuzzes the HTTPS tunnel's frame reader the way the client reads the tunnel: frames one after the
// other from a stream that hands out its bytes in short reads, each frame then read as the server's
// delivery or acknowledgement. Checks that the frames read, written out again, give back exactly
// the bytes they were read from, and that the stream's end is reported where it falls.
//
// Input layout: [read size] [stream bytes...].

#include <cstdlib>

#include "base/io.h"
#include "proto/control.h"

using namespace kavo;
using namespace kavo::proto;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 16 + 1;
  const ByteView stream(data + 1, size - 1);
  BytesReader reader(stream, chunk);
  BytesWriter rewritten;
  Bytes buf(kMaxFramePayload);
  Result<ByteView> frame = ReadFrame(reader, buf);
  for (; frame; frame = ReadFrame(reader, buf)) {
    check(WriteFrame(rewritten, *frame).has_value());
    const ByteView f = *frame;
    if (f.size() < 2 || f[0] != kControlMagic) continue;
    if (auto d = ParseDelivery(f)) check(d->payload.size() == f.size() - kDeliveryHeaderSize);
    (void)ParseRegAck(f);
  }

  // Every byte read belongs to a frame but those of a frame cut short by the end of the stream.
  const size_t consumed = stream.size() - reader.remaining();
  const Bytes& out = rewritten.data();
  check(out.size() <= consumed && std::equal(out.begin(), out.end(), stream.begin()));
  if (errorIs(frame.error(), errEof()))
    check(out.size() == stream.size());
  else
    check(errorIs(frame.error(), errUnexpectedEof()) && out.size() < stream.size());
  return 0;
}
