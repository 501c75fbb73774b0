#pragma once
// Text helpers: UTF-8 decoding, quoting for messages, trimming, splitting and ASCII case.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavo {

// The replacement character that stands for an invalid byte.
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed, 0 only for empty input
};

// Decodes the first UTF-8 code point of `s`. An invalid or incomplete sequence (also an overlong
// form, a surrogate or a value past U+10FFFF) gives {kRuneError, 1}, so every bad byte is skipped
// on its own.
DecodedRune decodeRune(std::string_view s);

// Appends the UTF-8 form of `r` (kRuneError for a surrogate or a value past U+10FFFF).
void appendRune(std::string& out, char32_t r);

// The number of code points of `s`; each invalid byte counts as one.
size_t utf8Count(std::string_view s);

// `s` with each invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);

// `s` in double quotes with backslash escapes, the form messages use to show a user's text:
// '"' and '\' are escaped, printable UTF-8 stays as it is, \a \b \f \n \r \t \v name their
// controls, other bytes below 0x80 and invalid bytes become \xHH, and other non-printable code
// points \uHHHH or \UHHHHHHHH.
std::string quote(std::string_view s);

// True for the white space that trim removes: ASCII and Unicode spaces, line and page breaks.
bool isSpace(char32_t r);

// `s` without white space (ASCII and Unicode spaces) at either end.
std::string trim(std::string_view s);

std::string toLowerAscii(std::string_view s);

// Equality ignoring the case of ASCII letters.
bool equalFoldAscii(std::string_view a, std::string_view b);

// The simple case folding of `r` (Unicode's CaseFolding.txt, mappings C and S): the one code point
// that stands for every case form of it ("Σ", "σ" and "ς" all fold to "σ"); `r` itself when it
// has none.
char32_t foldRune(char32_t r);

// Equality under simple case folding, code point by code point; an invalid byte matches only the
// same byte.
bool equalFold(std::string_view a, std::string_view b);

// The pieces of `s` between occurrences of `sep` (not empty); "" gives one empty piece.
std::vector<std::string> split(std::string_view s, std::string_view sep);

// The text before and after the first `sep`, or nothing when `sep` does not occur.
std::optional<std::pair<std::string_view, std::string_view>> cut(std::string_view s, std::string_view sep);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace kavo
