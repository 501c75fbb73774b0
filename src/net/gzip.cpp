#include "net/gzip.h"

#include <zlib.h>

#include "base/text.h"

namespace kavo::net {
namespace {

constexpr int kLevel = 6;
constexpr int kGzipWindow = 15 + 16;  // zlib's window bits for a gzip wrapper
constexpr int kRawWindow = -15;       // raw deflate, no wrapper

Error notGzip() {
  return Error("cuerpo gzip no válido");
}

// The parameters of Accept-Encoding's entry: true unless it says q=0.
bool qualityNotZero(std::string_view params) {
  for (auto param : split(params, ";")) {
    auto kv = cut(trim(param), "=");
    if (!kv || !equalFoldAscii(trim(kv->first), "q")) continue;
    std::string q = trim(kv->second);
    return q.find_first_not_of("0.") != std::string::npos;
  }
  return true;
}

// Runs deflate over `text` to its end with `flush` (Z_FULL_FLUSH or Z_FINISH).
std::string deflateAll(std::string_view text, int windowBits, int flush) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  std::string out(deflateBound(&z, text.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, flush);
  if ((rc != Z_OK && rc != Z_STREAM_END) || z.avail_in != 0) {
    deflateEnd(&z);
    throw std::bad_alloc();  // only with too little output room, which deflateBound rules out
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void appendLe32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out += static_cast<char>(v >> (8 * i) & 0xFF);
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  for (auto entry : split(acceptEncoding, ",")) {
    auto [coding, params] =
        cut(entry, ";").value_or(std::pair<std::string_view, std::string_view>{entry, {}});
    const std::string name = trim(coding);
    if ((equalFoldAscii(name, "gzip") || equalFoldAscii(name, "x-gzip") || name == "*") &&
        qualityNotZero(params))
      return true;
  }
  return false;
}

bool isGzipEncoding(std::string_view contentEncoding) {
  const std::string name = trim(contentEncoding);
  return equalFoldAscii(name, "gzip") || equalFoldAscii(name, "x-gzip");
}

std::string gzipCompress(std::string_view text) {
  return deflateAll(text, kGzipWindow, Z_FINISH);
}

GzipPiece gzipPiece(std::string_view text) {
  GzipPiece p;
  p.deflated = deflateAll(text, kRawWindow, Z_FULL_FLUSH);
  p.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  p.size = text.size();
  return p;
}

std::string gzipJoin(std::span<const GzipPiece* const> pieces) {
  static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  static constexpr char kLastBlock[] = {3, 0};  // an empty final block of fixed codes
  size_t total = sizeof kHeader + sizeof kLastBlock + 8;
  for (const GzipPiece* p : pieces) total += p->deflated.size();
  std::string out;
  out.reserve(total);
  out.append(kHeader, sizeof kHeader);
  uLong crc = crc32(0, nullptr, 0);
  size_t size = 0;
  for (const GzipPiece* p : pieces) {
    out += p->deflated;
    crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size));
    size += p->size;
  }
  out.append(kLastBlock, sizeof kLastBlock);
  appendLe32(out, static_cast<uint32_t>(crc));
  appendLe32(out, static_cast<uint32_t>(size));  // the length modulo 2^32, as gzip keeps it
  return out;
}

struct GzipReader::State {
  z_stream z{};
  size_t limit = 0;
  bool ended = false;
  ~State() { inflateEnd(&z); }
};

GzipReader::GzipReader(size_t limit) : state_(std::make_unique<State>()) {
  state_->limit = limit;
  if (inflateInit2(&state_->z, kGzipWindow) != Z_OK) throw std::bad_alloc();
}

GzipReader::~GzipReader() = default;

bool GzipReader::finished() const {
  return state_->ended;
}

Result<void> GzipReader::feed(ByteView in, std::string& out, bool& overLimit) {
  overLimit = false;
  z_stream& z = state_->z;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[16 << 10];
  for (;;) {
    if (state_->ended) return z.avail_in > 0 ? notGzip() : ok();  // nothing may follow the body
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) return ok();  // waits for more input
    if (rc != Z_OK && rc != Z_STREAM_END) return notGzip();
    const size_t got = sizeof chunk - z.avail_out;
    const size_t room = state_->limit - std::min(out.size(), state_->limit);
    if (got > room) {
      out.append(chunk, room);
      overLimit = true;
      return ok();
    }
    out.append(chunk, got);
    state_->ended = rc == Z_STREAM_END;
    if (!state_->ended && z.avail_in == 0 && z.avail_out != 0) return ok();
  }
}

Result<std::string> gunzip(std::string_view body, size_t limit) {
  GzipReader reader(limit);
  std::string out;
  bool over = false;
  if (auto r = reader.feed(asBytes(body), out, over); !r) return r.error();
  if (over) return errorf("el cuerpo descomprimido supera el límite de {} bytes", limit);
  if (!reader.finished()) return notGzip();
  return out;
}

}  // namespace kavo::net
