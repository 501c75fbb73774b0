// Feeds arbitrary bytes to the gzip reader in pieces, as an answer arrives: it never holds more
// than its limit, and what it decodes whole is what a reading in one go gives and compresses back.
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/gzip.h"

using namespace kavo::net;

namespace {

constexpr size_t kLimit = 64 << 10;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = data[0] % 64 + 1;  // the first byte chooses how the body arrives
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  GzipReader reader(kLimit);
  std::string text;
  bool over = false, failed = false;
  for (size_t at = 0; at < body.size() && !over && !failed; at += step)
    failed = !reader.feed(kavo::asBytes(body.substr(at, step)), text, over);
  check(text.size() <= kLimit);
  if (failed || over || !reader.finished()) return 0;
  auto whole = gunzip(body, kLimit);
  check(whole && *whole == text);
  auto again = gunzip(gzipCompress(text), kLimit);
  check(again && *again == text);
  return 0;
}
