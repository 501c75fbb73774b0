#pragma once
// The one form of a coordination server address that is stored and requested.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavo::proto {

// "scheme://host[:port][/path]" from what a user typed: blanks trimmed, "https://" assumed when no
// scheme is given, the scheme in lower case and only http or https, user information, query and
// fragment dropped, trailing "/" removed. Fails with "indica la dirección del servidor" for an
// empty text and "dirección de servidor no válida" for anything else that is not such an address.
Result<std::string> normServer(std::string_view text);

}  // namespace kavo::proto
