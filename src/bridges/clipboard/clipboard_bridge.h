#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridges/accept_loop.h"
#include "bridges/bridge_log.h"
#include "bridges/clipboard/clipboard_approval.h"
#include "bridges/clipboard/wayland_clipboard.h"
#include "bridges/desktop_operations.h"
#include "config/config.h"
#include "util/error.h"
#include "util/owned_directory.h"
#include "util/unique_fd.h"

namespace kiv {

/// Why the clipboard bridge could not be started. Its display follows "warning: clipboard
/// bridge: ".
struct ClipboardBridgeError {
  /// The directory could not be created or given mode 0700.
  struct CreateDir {
    std::string cause;
    bool operator==(const CreateDir&) const = default;
  };
  /// The socket could not be bound, or its watch started.
  struct Bind {
    std::string cause;
    bool operator==(const Bind&) const = default;
  };
  std::variant<CreateDir, Bind> kind;
  bool operator==(const ClipboardBridgeError&) const = default;

  /// "clipboard bridge: failed to create runtime dir: <cause>" or "clipboard bridge: failed
  /// to bind socket: <cause>".
  std::string display() const;
};

/// What every connection of one bridge shares: the mode and size cap (copied), the approver
/// and the clipboard (shared with the listener thread and every connection thread).
struct ClipboardService {
  ClipboardMode mode = ClipboardMode::readwrite;
  std::uint64_t max_bytes = 0;
  std::shared_ptr<ClipboardApprover> approver;
  std::shared_ptr<ClipboardBackend> backend;
  /// How long a client may take to send its request.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  /// Where the bridge reports faults of its clients and of accepting them.
  std::shared_ptr<BridgeLog> log = make_bridge_log();
};

/// A running clipboard bridge: "clipboard.sock" in its directory, watched by the process's
/// listener thread, with one detached thread per connection. Dropping it stops the watch,
/// closes the socket and removes the directory with everything in it; connections under way
/// finish by themselves.
class ClipboardBridgeGuard {
 public:
  /// The per-run directory the run mounts at /run/kiv-clipboard.
  const std::filesystem::path& directory() const { return directory_.path(); }
  /// "clipboard.sock" in the directory.
  std::filesystem::path socket_path() const { return directory_.path() / "clipboard.sock"; }

 private:
  friend std::expected<ClipboardBridgeGuard, ClipboardBridgeError> bind_clipboard_bridge(const std::filesystem::path&,
                                                                                         ClipboardService);

  // The socket is no longer watched, and closed, before the directory is removed.
  OwnedDirectory directory_;
  AcceptLoop accept_loop_;
};

/// Creates `directory` with its parents, sets its mode to 0700, removes whatever is at
/// "clipboard.sock" there, binds the socket and has the listener thread watch it, serving every
/// connection with `handle_clipboard_request`. On a failure the directory stays.
std::expected<ClipboardBridgeGuard, ClipboardBridgeError> bind_clipboard_bridge(const std::filesystem::path& directory,
                                                                                ClipboardService service);

/// The bridge of the run: `config`'s mode, size cap and approval settings, the approval
/// dialog (a page of the host-UI service `host_ui` when it runs) and the Wayland tools of
/// `operations`.
std::expected<ClipboardBridgeGuard, ClipboardBridgeError> start_clipboard_bridge(const std::filesystem::path& directory,
                                                                                 const ClipboardConfig& config,
                                                                                 std::optional<HostUiEndpoint> host_ui,
                                                                                 DesktopOperations operations);

/// Serves one connection (which the caller closes afterwards): one request line (at most `max_clipboard_request_line`
/// bytes, within the request time-out), one reply line. Checks in this order: JSON, op, mode, approval, payload,
/// clipboard tool. Fails only for the connection itself: reading the request (an oversized or non-UTF-8 line included)
/// or writing the reply.
Result<void> handle_clipboard_request(int connection, const ClipboardService& service);

}  // namespace kiv
