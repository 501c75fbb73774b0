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
  while (buffered() < 2) {
    if (auto r = fill(2); !r) {
      const bool inFrame = buffered() > 0;
      return inFrame && errorIs(r.error(), errEof()) ? errUnexpectedEof() : r.error();
    }
  }
  const size_t length = loadU16(buf_.data() + start_);
  while (buffered() < 2 + length) {
    if (auto r = fill(2 + length); !r) return errorIs(r.error(), errEof()) ? errUnexpectedEof() : r.error();
  }
  const ByteView payload = ByteView(buf_).subspan(start_ + 2, length);
  start_ += 2 + length;
  if (start_ == end_) start_ = end_ = 0;  // empty: the next read gets the whole buffer
  return payload;
}

}  // namespace kavo::proto
