#pragma once
// The body of the panel's POST "/api/join": what the panel reads, what `kavo join` sends, and the
// automatic join that `kavo run` is given.

#include <string>

namespace kavo::client {

// The members go in the order of the join's arguments (Engine::Join). The keys are written in
// ascending order, as the command line sends them; the panel reads them in any order.
struct JoinBody {
  std::string server;
  std::string network;
  std::string password;
  std::string name;
  bool create = false;

  template <class F>
  void fields(F& f) {
    f("create", create);
    f("name", name);
    f("network", network);
    f("password", password);
    f("server", server);
  }
};

}  // namespace kavo::client
