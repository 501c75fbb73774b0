#pragma once
// Windows command lines and the text encodings around them. Pure functions, no OS header, so both
// builds test them.
//
// A Windows program receives one command-line string and splits it itself (CommandLineToArgvW and
// the C runtime use the same rules). quoteWindowsArg is the one function that builds an argument
// for such a line: every place that starts a Windows process goes through it, so an argument
// like "name=Solvane VPN" or "C:\Program Files\x\" always arrives as exactly one argument.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::os {

// Quotes one argument so that the standard parsing gives it back unchanged: an empty argument
// becomes "", an argument with a blank or a tab is put between double quotes, a double quote
// inside is preceded by a backslash, and the backslashes right before it, or right before a
// closing quote, are doubled. Anything else stays as it is.
std::string quoteWindowsArg(std::string_view arg);

// The arguments, each quoted by quoteWindowsArg, joined with one blank.
std::string joinWindowsArgs(std::span<const std::string> args);

// UTF-8 to UTF-16 code units. Characters outside the basic plane become surrogate pairs; every
// byte that does not start a valid UTF-8 sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// UTF-16 back to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text);

// The script as PowerShell's -EncodedCommand wants it: UTF-16 little-endian bytes in padded
// standard Base64.
std::string powershellEncode(std::string_view script);

// The exact argument list given to powershell.exe for a script.
std::vector<std::string> powershellArgs(std::string_view script);

}  // namespace kavo::os
