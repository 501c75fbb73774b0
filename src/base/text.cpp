#include "base/text.h"

#include <algorithm>

#include "base/casefold_table.h"
#include "base/printable_table.h"

namespace kavo {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The range the second byte of a sequence must fall in, which rules out overlong forms,
// surrogates and values past U+10FFFF.
std::pair<unsigned char, unsigned char> secondByteRange(unsigned char lead) {
  switch (lead) {
    case 0xE0:
      return {0xA0, 0xBF};
    case 0xED:
      return {0x80, 0x9F};
    case 0xF0:
      return {0x90, 0xBF};
    case 0xF4:
      return {0x80, 0x8F};
    default:
      return {0x80, 0xBF};
  }
}

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(value >> shift) & 15];
}

// The length of the white space code point that ends `s`, or 0. Spaces take at most 3 bytes.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); n++) {
    auto [r, size] = decodeRune(s.substr(s.size() - n));
    if (size == n && isSpace(r)) return n;
  }
  return 0;
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

}  // namespace

DecodedRune decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto lead = static_cast<unsigned char>(s[0]);
  if (lead < 0x80) return {lead, 1};
  size_t size;
  char32_t r;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    r = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    r = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    r = lead & 0x07;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < size) return {kRuneError, 1};
  auto [lo, hi] = secondByteRange(lead);
  const auto second = static_cast<unsigned char>(s[1]);
  if (second < lo || second > hi) return {kRuneError, 1};
  for (size_t i = 1; i < size; i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!isContinuation(c)) return {kRuneError, 1};
    r = r << 6 | (c & 0x3F);
  }
  return {r, size};
}

void appendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | r >> 6);
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | r >> 12);
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | r >> 18);
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

size_t utf8Count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += decodeRune(s.substr(i)).size) count++;
  return count;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s.substr(i));
    if (r == kRuneError && size == 1) {
      appendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  return out;
}

bool isPrint(char32_t r) {
  const auto* begin = detail::kPrintableRanges;
  const auto* end = begin + detail::kPrintableRangeCount;
  // The first range whose end is not below r is the only one that can hold it.
  const auto* it = std::lower_bound(begin, end, r,
                                    [](const detail::CodeRange& range, char32_t v) { return range.hi < v; });
  return it != end && it->lo <= r;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, size] = decodeRune(s.substr(i));
    const auto byte = static_cast<unsigned char>(s[i]);
    i += size;
    if (r == kRuneError && size == 1) {
      out += "\\x";
      appendHex(out, byte, 2);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
      continue;
    }
    if (isPrint(r)) {
      appendRune(out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, size] = decodeRune(s.substr(begin));
    if (!isSpace(r)) break;
    begin += size;
  }
  size_t end = s.size();
  while (size_t n = trailingSpace(s.substr(begin, end - begin))) end -= n;
  return std::string(s.substr(begin, end - begin));
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

char32_t foldRune(char32_t r) {
  const auto* end = detail::kCaseFolds + detail::kCaseFoldCount;
  const auto* it = std::lower_bound(detail::kCaseFolds, end, r,
                                    [](const detail::CaseFold& f, char32_t key) { return f.from < key; });
  return it != end && it->from == r ? it->to : r;
}

bool equalFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto ra = decodeRune(a), rb = decodeRune(b);
    const bool invalidA = ra.rune == kRuneError && ra.size == 1,
               invalidB = rb.rune == kRuneError && rb.size == 1;
    if (invalidA || invalidB) {
      if (!invalidA || !invalidB || a[0] != b[0]) return false;
    } else if (foldRune(ra.rune) != foldRune(rb.rune)) {
      return false;
    }
    a.remove_prefix(ra.size);
    b.remove_prefix(rb.size);
  }
  return a.empty() && b.empty();
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) return {std::string(s)};
  while (true) {
    size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + sep.size());
  }
}

std::optional<std::pair<std::string_view, std::string_view>> cut(std::string_view s, std::string_view sep) {
  size_t at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, at), s.substr(at + sep.size())};
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace kavo
