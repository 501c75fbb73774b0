#pragma once
// The viewer page that the panel serves at GET "/": one self-contained HTML document.

#include <string_view>

namespace kavo::client {

// The page's bytes, valid for the life of the process.
std::string_view viewerPage();

}  // namespace kavo::client
