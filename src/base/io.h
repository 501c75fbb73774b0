#pragma once
// Byte streams: the least a frame codec needs from a connection, and in-memory streams for tests
// and buffers.

#include <cstddef>
#include <limits>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace kavo {

// End of the stream where a message may end (compare with errorIs).
const Error& errEof();
// End of the stream in the middle of a message.
const Error& errUnexpectedEof();

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`, or fails.
  virtual Result<void> write(ByteView data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads between 1 and buf.size() bytes into `buf` (buf is not empty); at the end of the stream
  // fails with errEof(). Returning 0 also counts as the end.
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
};

// Fills `buf` completely. At the end of the stream fails with errEof() when nothing was read and
// with errUnexpectedEof() after part of `buf`; other errors of the reader pass through unchanged.
Result<void> readFull(Reader& reader, std::span<uint8_t> buf);

// Reads from bytes that outlive it, at most `chunk` bytes per call (to exercise short reads).
class BytesReader final : public Reader {
 public:
  explicit BytesReader(ByteView data, size_t chunk = std::numeric_limits<size_t>::max())
      : data_(data), chunk_(chunk) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  size_t remaining() const { return data_.size(); }

 private:
  ByteView data_;
  size_t chunk_;
};

// Collects what is written.
class BytesWriter final : public Writer {
 public:
  Result<void> write(ByteView data) override;
  const Bytes& data() const { return data_; }
  size_t writes() const { return writes_; }  // number of write calls

 private:
  Bytes data_;
  size_t writes_ = 0;
};

}  // namespace kavo
