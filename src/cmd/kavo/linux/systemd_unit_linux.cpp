#include <string_view>

#include "cmd/kavo/systemd.h"
#include "embedded/solvaneVpnServiceIn.h"

namespace kavo::cmd {
namespace {

// The placeholder that the template (dist/linux/solvane-vpn.service.in) has for the program.
constexpr std::string_view kExePlaceholder = "@KAVO_EXE@";

}  // namespace

std::string execArg(std::string_view arg) {
  std::string out;
  bool quote = arg.empty();
  for (char c : arg) {
    if (c == '%' || c == '$') {
      out += c;  // doubled: systemd's specifier and variable signs
      out += c;
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
      quote = true;
    } else {
      out += c;
      quote = quote || c == ' ' || c == '\t' || c == '\'' || c == ';';
    }
  }
  return quote ? '"' + out + '"' : out;
}

std::string unitText(const std::string& exe) {
  std::string text(embedded::solvaneVpnServiceIn());
  const std::string arg = execArg(exe);
  for (size_t at = text.find(kExePlaceholder); at != std::string::npos;
       at = text.find(kExePlaceholder, at + arg.size()))
    text.replace(at, kExePlaceholder.size(), arg);
  return text;
}

}  // namespace kavo::cmd
