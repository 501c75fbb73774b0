#include "client/viewer.h"

namespace kavo::client {

// A stand-in until the page itself is embedded here.
std::string_view viewerPage() {
  return "<!doctype html><meta charset=\"utf-8\"><title>Solvane VPN</title><p>Solvane VPN</p>\n";
}

}  // namespace kavo::client
