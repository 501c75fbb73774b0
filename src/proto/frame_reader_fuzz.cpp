// Checks that the buffered frame reader cuts arbitrary bytes into exactly the frames (and the same
// final error) that reading frame by frame gives, whatever the size of each read; and that
// cutFrames over the whole input takes those same frames and leaves only a frame cut short.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "proto/control.h"
#include "proto/frame_reader.h"

using namespace kavo;
using namespace kavo::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const ByteView in(data + 1, size - 1);
  BytesReader plain(in, chunk), buffered(in, chunk);
  Bytes buf(kMaxFramePayload);
  FrameReader frames(buffered, 0);  // the smallest buffer moves its contents most often
  std::vector<Bytes> cut;
  const size_t used = cutFrames(in, [&](ByteView f) { cut.emplace_back(f.begin(), f.end()); });
  if (used > in.size()) std::abort();
  for (size_t n = 0;; n++) {
    auto want = ReadFrame(plain, buf);
    auto got = frames.next();
    if (bool(want) != bool(got)) std::abort();
    if (!want) {
      if (want.error().message() != got.error().message()) std::abort();
      if (n != cut.size()) std::abort();  // the rest is a frame cut short
      return 0;
    }
    if (!std::equal(want->begin(), want->end(), got->begin(), got->end())) std::abort();
    if (n >= cut.size() || !std::equal(want->begin(), want->end(), cut[n].begin(), cut[n].end()))
      std::abort();
  }
}
