#include "base/io.h"

#include <algorithm>

namespace kavo {

const Error& errEof() {
  static const Error e("fin de los datos");
  return e;
}

const Error& errUnexpectedEof() {
  static const Error e("fin inesperado de los datos");
  return e;
}

Result<void> readFull(Reader& reader, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = reader.read(buf.subspan(got));
    const bool ended = n ? *n == 0 : errorIs(n.error(), errEof());
    if (ended) return got == 0 ? errEof() : errUnexpectedEof();
    if (!n) return n.error();
    got += std::min(*n, buf.size() - got);
  }
  return {};
}

Result<size_t> BytesReader::read(std::span<uint8_t> buf) {
  if (data_.empty()) return errEof();
  const size_t n = std::min({buf.size(), data_.size(), chunk_});
  std::copy_n(data_.begin(), n, buf.begin());
  data_ = data_.subspan(n);
  return n;
}

Result<void> BytesWriter::write(ByteView data) {
  data_.insert(data_.end(), data.begin(), data.end());
  writes_++;
  return {};
}

}  // namespace kavo
