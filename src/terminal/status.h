#pragma once

// The status message a full-screen UI shows on its status line until something replaces or
// clears it: a text and how it reads (information, success, warning, error). The palette
// gives each level its look.

#include <string>

namespace kiv::terminal {

/// How a status message reads; it chooses the message's colour.
enum class StatusLevel { Info, Success, Warning, Error };

/// One status message.
struct Status {
  std::string text;
  StatusLevel level = StatusLevel::Info;
  bool operator==(const Status&) const = default;
};

}  // namespace kiv::terminal
