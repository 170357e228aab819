#pragma once

// A web page shown in a window of the run's host-UI service, for as long as its connection
// stays open.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "bridges/host_ui/host_ui_client.h"
#include "util/error.h"

namespace kiv {

/// How long the window's reader waits for the service before it stops reading.
inline constexpr std::chrono::milliseconds HOST_UI_WINDOW_QUIET{5000};

/// The ids of the two requests that open a window; they must be unique per client.
struct HostUiWindowIds {
  std::string hello;
  std::string open;
};

/// A window opened through the host-UI service: the connection that keeps it, and a thread
/// that reads and drops what the service sends on it until the stream ends or
/// `HOST_UI_WINDOW_QUIET` passes without data. Dropping it wakes and joins that thread, then
/// closes the connection. A default-built window holds nothing (for stand-ins in tests).
class HostUiWindow {
 public:
  HostUiWindow();
  HostUiWindow(HostUiWindow&&) noexcept;
  HostUiWindow& operator=(HostUiWindow&&) noexcept;
  ~HostUiWindow();

  /// Whether a connection is held.
  bool is_open() const { return state_ != nullptr; }

 private:
  struct State;
  friend Result<HostUiWindow> open_host_ui_window(const HostUiEndpoint&, std::string_view, const HostUiWindowIds&);
  explicit HostUiWindow(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

/// Shows `url` in a new window: connects to `endpoint` (the peer must be the service),
/// exchanges "hello" as "kiv-auth-proxy" and then "open" with the options {height 800,
/// title "Sandbox App", width 1100} and the source {kind "url", url}, each answer awaited at
/// most `HOST_UI_READ_TIMEOUT`. Fails with the connection's or the exchange's text as
/// `HostUiConnection` words it.
Result<HostUiWindow> open_host_ui_window(const HostUiEndpoint& endpoint, std::string_view url,
                                         const HostUiWindowIds& ids);

}  // namespace kiv
