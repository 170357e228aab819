#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "bridges/desktop_operations.h"
#include "util/error.h"

namespace kiv {

/// Decides whether one clipboard request may go ahead. Shared by every connection thread.
class ClipboardApprover {
 public:
  virtual ~ClipboardApprover() = default;
  /// Succeeds when the request may go ahead; fails with the text the client is sent.
  virtual Result<void> approve(bool is_write, const std::optional<std::string>& mime) = 0;
};

/// The approval settings of `[clipboard]` and the run's host-UI service.
struct ClipboardApprovalSettings {
  bool approval_required = true;
  bool approve_writes = false;
  std::uint64_t approval_seconds = 300;
  std::optional<HostUiEndpoint> host_ui;
};

/// "5 minutes", "1 hour", "90 seconds": whole hours, else whole minutes, else seconds.
std::string approval_duration(std::uint64_t seconds);

/// The dialog that asks for one read or write: "Allow for <duration>" (only for a positive
/// window), "Allow once" and "Deny".
HostDialog clipboard_approval_dialog(bool is_write, const std::optional<std::string>& mime,
                                     std::uint64_t approval_seconds);

/// `now` plus `seconds`, or the clock's last point when that lies beyond it.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::uint64_t seconds);

/// Asks the user through the dialog of `DesktopOperations`, one decision at a time, and
/// remembers an "Allow for ..." answer as a window during which reads and writes from every
/// connection pass without asking. Reads need approval when `approval_required`; writes only
/// when `approve_writes` is set too.
class DialogClipboardApprover final : public ClipboardApprover {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  DialogClipboardApprover(
      ClipboardApprovalSettings settings, DesktopOperations operations,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  Result<void> approve(bool is_write, const std::optional<std::string>& mime) override;

 private:
  ClipboardApprovalSettings settings_;
  DesktopOperations operations_;
  Clock clock_;
  /// Held for a whole decision, the dialog included, so a second request waits and then sees
  /// the window the first answer may have granted.
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> approved_until_;
};

}  // namespace kiv
