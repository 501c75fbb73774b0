#include "proto/frame_reader.h"

#include <algorithm>
#include <cstring>

#include "proto/control.h"

namespace kavo::proto {

FrameReader::FrameReader(Reader& reader, size_t bufferSize)
    : reader_(reader), buf_(std::max(bufferSize, 2 + kMaxFramePayload)) {}

Result<void> FrameReader::fill(size_t need) {
  if (start_ + need > buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, buffered());
    end_ -= start_;
    start_ = 0;
  }
  auto n = reader_.read(std::span(buf_).subspan(end_));
  if (!n) return n.error();
  if (*n == 0) return errEof();
  end_ += *n;
  return ok();
}

Result<ByteView> FrameReader::next() {
  for (;;) {
    const ByteView rest = ByteView(buf_).subspan(start_, buffered());
    const size_t size = frameSize(rest);
    if (rest.size() >= size) {
      start_ += size;
      if (start_ == end_) start_ = end_ = 0;  // empty: the next read gets the whole buffer
      return rest.subspan(2, size - 2);
    }
    // The stream may end only between frames.
    if (auto r = fill(size); !r)
      return !rest.empty() && errorIs(r.error(), errEof()) ? errUnexpectedEof() : r.error();
  }
}

}  // namespace kavo::proto
