#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kiv {

/// What the program reads from the host it runs on: the environment, the password database,
/// the user, the clock and its own process id. Tests build their own; `real()` reads the
/// process environment and the password database at the moment of each call.
struct HostFacts {
  std::function<std::optional<std::string>(const char* name)> getenv;
  /// The home directory recorded for the real user in the password database, if any.
  std::function<std::optional<std::string>()> password_home;
  uid_t effective_uid = 0;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::uint32_t process_id = 0;

  static HostFacts real();
};

}  // namespace kiv
