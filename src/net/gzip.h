#pragma once
// gzip bodies (Content-Encoding: gzip) over zlib: compressing whole texts or pieces that are put
// together later, and inflating a body as it arrives with a cap on what it decodes to.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kavo::net {

// Whether an Accept-Encoding value admits gzip ("gzip", "x-gzip" or "*" without q=0).
bool acceptsGzip(std::string_view acceptEncoding);
// Whether a Content-Encoding value is gzip.
bool isGzipEncoding(std::string_view contentEncoding);

// The gzip form of `text`.
std::string gzipCompress(std::string_view text);

// A piece of a gzip body compressed on its own: raw deflate that ends on a byte boundary and
// refers to nothing before it, so pieces can be joined in any order and reused between bodies
// (a network map's shared parts, compressed once, around each node's own part).
struct GzipPiece {
  std::string deflated;
  uint32_t crc = 0;  // CRC-32 of the text
  size_t size = 0;   // the text's length
};
GzipPiece gzipPiece(std::string_view text);
// The gzip body whose text is that of `pieces` one after another.
std::string gzipJoin(std::span<const GzipPiece* const> pieces);

// Inflates one gzip body fed in the pieces it arrives in, never holding more than `limit` bytes of
// what it decodes to: a body that would inflate past it stops there, however small it was.
class GzipReader {
 public:
  explicit GzipReader(size_t limit);
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Decodes `in`, appending to `out` (which the reader counts against the limit from its size on
  // the first call). Fails when the data is not gzip or goes on after the body's end; `overLimit`
  // is set, and nothing past the limit appended, when the text would pass it.
  Result<void> feed(ByteView in, std::string& out, bool& overLimit);
  // The whole body has been decoded (its trailer checked).
  bool finished() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The decoded text of a whole gzip body of at most `limit` bytes decoded.
Result<std::string> gunzip(std::string_view body, size_t limit);

}  // namespace kavo::net
