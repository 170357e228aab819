#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace kiv {

/// Calls `probe` every `interval` until it gives a final outcome or `timeout` has passed since
/// the call. Returns the outcome, or nothing when the time ran out. With a zero time-out the
/// probe is never called.
template <typename Outcome>
std::optional<Outcome> wait_until_ready(std::chrono::milliseconds timeout, std::chrono::milliseconds interval,
                                        const std::function<std::optional<Outcome>()>& probe) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto outcome = probe()) return outcome;
    std::this_thread::sleep_for(interval);
  }
  return std::nullopt;
}

/// Whether a Unix stream connection to `socket_path` succeeds now; the connection is closed
/// at once.
bool unix_socket_accepts(const std::filesystem::path& socket_path);

}  // namespace kiv
