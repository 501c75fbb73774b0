#include "client/viewer.h"

#include "embedded/viewerIndexHtml.h"

namespace kavo::client {

// The bytes of viewer/index.html, compiled in at build time (see kavo_embed in the root CMake file).
std::string_view viewerPage() {
  return embedded::viewerIndexHtml();
}

}  // namespace kavo::client
