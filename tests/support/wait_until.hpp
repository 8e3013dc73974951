#pragma once
#include <chrono>
#include <functional>
#include <thread>

namespace kestrune::testing {

// Asks done() again every few milliseconds until it holds (true) or the limit has passed (false).
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestrune::testing
