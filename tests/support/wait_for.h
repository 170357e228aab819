#pragma once

// Waiting in a test for something another process brings about: the test looks at the
// condition it needs (a file written, a socket created, a process ended) until it holds, and
// asserts only afterwards. The limit keeps a broken run from hanging the suite; it is no
// guess of how long the other process takes, so it is generous for a loaded machine.

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace kiv::test_support {

/// How long a test waits for a condition before it gives up.
inline constexpr std::chrono::milliseconds CONDITION_LIMIT{std::chrono::minutes(2)};

/// Checks `condition` until it holds, looking again every 20 ms; false only when it still
/// does not hold once `limit` has passed.
inline bool wait_for_condition(const std::function<bool()>& condition,
                               std::chrono::milliseconds limit = CONDITION_LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// Waits until something exists at `path`.
inline bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = CONDITION_LIMIT) {
  return wait_for_condition(
      [&path] {
        std::error_code error;
        return std::filesystem::exists(path, error);
      },
      limit);
}

}  // namespace kiv::test_support
