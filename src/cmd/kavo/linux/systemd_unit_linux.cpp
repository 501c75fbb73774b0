#include <string_view>

#include "cmd/kavo/systemd.h"
#include "embedded/solvaneVpnServiceIn.h"

namespace kavo::cmd {
namespace {

// The placeholders that the template (dist/linux/solvane-vpn.service.in) has for the program and
// for the value of the service's -server.
constexpr std::string_view kExePlaceholder = "@KAVO_EXE@";
constexpr std::string_view kServerPlaceholder = "@KAVO_SERVER@";
// systemd puts the variable's value there as one word, empty when the variable is unset.
constexpr std::string_view kServerFromEnvironment = "${KAVO_SERVER}";

void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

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

std::string unitText(const std::string& exe, const std::string& server) {
  std::string text(embedded::solvaneVpnServiceIn());
  replaceAll(text, kExePlaceholder, execArg(exe));
  replaceAll(text, kServerPlaceholder,
             server.empty() ? std::string(kServerFromEnvironment) : execArg(server));
  return text;
}

}  // namespace kavo::cmd
