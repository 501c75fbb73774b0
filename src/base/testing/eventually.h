#pragma once
// Waiting in tests for something that other threads bring about.

#include <chrono>
#include <functional>

namespace kavo::testing {

// Polls `cond` in real time, every 2 ms, until it holds (true) or `timeout` passes (false).
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace kavo::testing
