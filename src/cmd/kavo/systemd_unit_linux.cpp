#include <string_view>

#include "cmd/kavo/systemd.h"
#include "embedded/solvaneVpnServiceIn.h"

namespace kavo::cmd {

// The placeholder that the template (dist/linux/solvane-vpn.service.in) has for the program.
constexpr std::string_view kExePlaceholder = "@KAVO_EXE@";

std::string unitText(const std::string& exe) {
  std::string text(embedded::solvaneVpnServiceIn());
  for (size_t at = text.find(kExePlaceholder); at != std::string::npos;
       at = text.find(kExePlaceholder, at + exe.size()))
    text.replace(at, kExePlaceholder.size(), exe);
  return text;
}

}  // namespace kavo::cmd
