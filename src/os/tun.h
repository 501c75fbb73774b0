#pragma once
// The system's virtual network device (TUN) that the WireGuard device reads and writes.

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "wg/tun.h"

namespace kavo::os {

// Creates a TUN device named `name` (the system may pick another name: ask the device for the
// actual one) with the given MTU. The interface is left down and without addresses. Closing the
// device removes the interface.
Result<std::unique_ptr<wg::Tun>> createTun(const std::string& name, int mtu);
// The same with at most `queues` queues to read from in parallel (wg::Tun::Queues); createTun
// takes one per core, up to a few. A device with one ring (Wintun) has one queue whatever asked.
Result<std::unique_ptr<wg::Tun>> createMultiQueueTun(const std::string& name, int mtu, size_t queues);

}  // namespace kavo::os
