#include "base/encoding.h"

#include <array>

namespace kavo {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr int8_t kInvalid = -1;

// Value of each character in the Base64 alphabet, kInvalid for every other byte.
constexpr std::array<int8_t, 256> base64Values() {
  std::array<int8_t, 256> values{};
  values.fill(kInvalid);
  for (int i = 0; i < 64; i++) values[uint8_t(kBase64Alphabet[i])] = int8_t(i);
  return values;
}
constexpr auto kBase64Values = base64Values();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return kInvalid;
}

Error base64Error(size_t at) {
  return errorf("base64 no válido en el byte {}", at);
}

}  // namespace

std::string base64Encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t group = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(group >> shift) & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t(data[i]) << 16 | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return errorf("base64 no válido: la longitud {} no es múltiplo de 4", text.size());
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may end in padding: "xx==" carries one byte, "xxx=" two.
    size_t padding = 0;
    if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    uint32_t group = 0;
    for (size_t j = 0; j < 4 - padding; j++) {
      int8_t v = kBase64Values[uint8_t(text[i + j])];
      if (v == kInvalid) return base64Error(i + j);
      group = group << 6 | uint32_t(v);
    }
    group <<= 6 * padding;
    // Padding leaves low bits of the last character unused; a canonical text has them zero.
    if (padding == 1 && (group & 0xFF) != 0) return base64Error(i + 2);
    if (padding == 2 && (group & 0xFFFF) != 0) return base64Error(i + 1);
    out.push_back(uint8_t(group >> 16));
    if (padding < 2) out.push_back(uint8_t(group >> 8));
    if (padding < 1) out.push_back(uint8_t(group));
  }
  return out;
}

std::string hexEncode(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

Result<Bytes> hexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = hexValue(text[i]);
    if (hi == kInvalid) return errorf("hexadecimal no válido en el byte {}", i);
    int lo = hexValue(text[i + 1]);
    if (lo == kInvalid) return errorf("hexadecimal no válido en el byte {}", i + 1);
    out.push_back(uint8_t(hi << 4 | lo));
  }
  // A bad character is the earlier fault, so it is reported before an odd length.
  if (text.size() % 2 != 0) {
    if (hexValue(text.back()) == kInvalid)
      return errorf("hexadecimal no válido en el byte {}", text.size() - 1);
    return Error("hexadecimal de longitud impar");
  }
  return out;
}

}  // namespace kavo
