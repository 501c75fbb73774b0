#pragma once
// Standard Base64 (RFC 4648, with padding) and hexadecimal.
//
// Decoding is strict: a Base64 text must have a length that is a multiple of 4, only characters of
// the standard alphabet, '=' only as padding at the end, and zero bits in the unused low bits of the
// last character, so every byte string has exactly one accepted text. Hex decoding accepts either
// case; its encoding is lower case.

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kavo {

std::string base64Encode(ByteView data);
Result<Bytes> base64Decode(std::string_view text);

std::string hexEncode(ByteView data);
Result<Bytes> hexDecode(std::string_view text);

}  // namespace kavo
