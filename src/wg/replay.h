#pragma once
// The receive counter check of transport data: the sliding window of base/replay_window.h, which
// refuses the counters from the protocol's limit on.

#include "base/replay_window.h"
#include "wg/messages.h"

namespace kavo::wg {

class ReplayWindow : public kavo::ReplayWindow {
 public:
  ReplayWindow() : kavo::ReplayWindow(kRejectAfterMessages) {}
};

}  // namespace kavo::wg
