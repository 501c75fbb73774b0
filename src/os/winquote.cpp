#include "os/winquote.h"

#include <cstdint>

#include "base/encoding.h"
#include "base/text.h"

namespace kavo::os {

std::string quoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool blank = arg.find_first_of(" \t") != std::string_view::npos;
  if (!blank && arg.find('"') == std::string_view::npos) return std::string(arg);

  std::string out;
  out.reserve(arg.size() + 8);
  if (blank) out += '"';
  size_t backslashes = 0;  // backslashes seen right before the current character
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // The parser halves backslashes before a quote: double them, then escape the quote.
      out.append(backslashes + 1, '\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  if (blank) {
    // The same halving applies before the closing quote.
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

std::string joinWindowsArgs(std::span<const std::string> args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteWindowsArg(args[i]);
  }
  return line;
}

namespace {
bool isHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}
}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [cp, size] = decodeRune(text);
    text.remove_prefix(size);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      appendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      appendRune(out, u);  // a lone surrogate becomes U+FFFD
    }
  }
  return out;
}

std::string powershellEncode(std::string_view script) {
  const std::u16string units = utf8ToUtf16(script);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);  // little-endian: low byte first
    bytes += static_cast<char>(u >> 8);
  }
  return base64Encode(asBytes(bytes));
}

std::vector<std::string> powershellArgs(std::string_view script) {
  return {"-STA",   "-NoProfile",      "-NonInteractive",       "-ExecutionPolicy",
          "Bypass", "-EncodedCommand", powershellEncode(script)};
}

}  // namespace kavo::os
