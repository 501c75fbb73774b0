#pragma once
// Tunnel frames cut from a stream read in large pieces: one read takes whatever the stream has
// (up to the buffer's room), and every whole frame in it is returned without another read. A
// stream of small frames thus costs one read per buffer instead of two per frame.

#include <cstddef>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace kavo::proto {

// How many bytes the frame at the front of `in` takes, its length included: 2 + the length it
// names, or 2 while the length itself is not all there. The one reader of a frame's length.
template <class Byte>
size_t frameSize(std::span<Byte> in) {
  return in.size() < 2 ? 2 : 2 + size_t(loadU16(in.data()));
}

// Hands the payload of every whole frame at the front of `in` to `each`, in order, and returns how
// many bytes those frames took; a frame cut short at the end is left for the caller to complete.
template <class Byte, class Each>
size_t cutFrames(std::span<Byte> in, Each&& each) {
  size_t used = 0;
  for (;;) {
    const std::span<Byte> rest = in.subspan(used);
    const size_t size = frameSize(rest);
    if (rest.size() < size) return used;
    each(rest.subspan(2, size - 2));
    used += size;
  }
}

class FrameReader {
 public:
  // The buffer holds one largest frame (2 + 65535 bytes) at least, so any frame fits whole.
  static constexpr size_t kDefaultBufferSize = 4 * (2 + 65535);

  explicit FrameReader(Reader& reader, size_t bufferSize = kDefaultBufferSize);

  // The next frame's payload, valid until the next call. The errors are ReadFrame's: the reader's
  // own end-of-stream error before a frame's first byte, errUnexpectedEof() inside a frame, and
  // any other error of the reader unchanged.
  Result<ByteView> next();

 private:
  size_t buffered() const { return end_ - start_; }
  // Reads once more, after moving what is buffered to the front when `need` bytes would not fit.
  Result<void> fill(size_t need);

  Reader& reader_;
  Bytes buf_;
  size_t start_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // end of the bytes read
};

}  // namespace kavo::proto
