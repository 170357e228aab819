/*
 * Decides whether a clipboard request may proceed, by settings, by a window granted earlier or by
 * asking the user. The approver builds a dialog description, hands it to the desktop operations
 * and matches the returned choice id. A window answer is stored as a deadline that later requests
 * check before a dialog is shown. The lock is held from that check until the answer is stored.
 */
#include "bridges/clipboard/clipboard_approval.h"

#include <fmt/format.h>

namespace kiv {

// The largest unit that divides evenly wins, so nothing is rounded: 3600 gives "1 hour", 5400
// gives "90 minutes" and 90 gives "90 seconds". Zero divides by everything and would read "0
// hours"; the dialog calls this only for a positive value.
std::string approval_duration(std::uint64_t seconds) {
  auto amount = [](std::uint64_t count, std::string_view unit) {
    return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
  };
  if (seconds % 3600 == 0) return amount(seconds / 3600, "hour");
  if (seconds % 60 == 0) return amount(seconds / 60, "minute");
  return amount(seconds, "second");
}

HostDialog clipboard_approval_dialog(bool is_write, const std::optional<std::string>& mime,
                                     std::uint64_t approval_seconds) {
  HostDialog dialog;
  dialog.title = "KIV Clipboard";
  dialog.heading = "Allow sandbox clipboard access?";
  dialog.message = fmt::format("A sandbox process wants to {}.",
                               is_write ? "write to the host clipboard" : "read host clipboard contents");
  dialog.details = {{"Operation", is_write ? "Write host clipboard" : "Read host clipboard"},
                    {"MIME type", mime.value_or("default selection")}};
  // The ids "allow_window" and "allow_once" are compared literally in `approve`; an id changed
  // only here would end as a denial. Without a window, "Allow once" takes the primary role, so one
  // choice always has it.
  const bool offers_window = approval_seconds > 0;
  if (offers_window) {
    dialog.choices.push_back({"allow_window", "Allow for " + approval_duration(approval_seconds), ChoiceRole::primary});
  }
  dialog.choices.push_back({"allow_once", "Allow once", offers_window ? ChoiceRole::secondary : ChoiceRole::primary});
  dialog.choices.push_back({"deny", "Deny", ChoiceRole::cancel});
  dialog.note =
      "This grants clipboard access through the narrow KIV bridge; it does not expose the raw Wayland compositor "
      "socket.";
  dialog.width = 540;
  dialog.height = 380;
  return dialog;
}

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto room = Clock::time_point::max() - now;
  const auto room_seconds = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  // Comparing before adding keeps a huge configured value from overflowing the clock's signed
  // count or the cast below. The room is cut to whole seconds: with 10.5 s left, 9 is added
  // normally, while 10 or more gives the last point.
  if (room_seconds < 0 || seconds >= static_cast<std::uint64_t>(room_seconds)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

DialogClipboardApprover::DialogClipboardApprover(ClipboardApprovalSettings settings, DesktopOperations operations,
                                                 Clock clock)
    : settings_(std::move(settings)), operations_(std::move(operations)), clock_(std::move(clock)) {}

Result<void> DialogClipboardApprover::approve(bool is_write, const std::optional<std::string>& mime) {
  // Requests that need no approval return before the lock, so they do not wait behind an open
  // dialog.
  if (!settings_.approval_required || (is_write && !settings_.approve_writes)) return {};
  std::lock_guard lock(mutex_);
  if (approved_until_ && clock_() < *approved_until_) return {};
  HostDialogOutcome answer =
      operations_.show_dialog(clipboard_approval_dialog(is_write, mime, settings_.approval_seconds), settings_.host_ui);
  // The outcome has two levels: an empty outer one means that no dialog could be shown, an empty
  // inner one that no choice came back. The latter is refused below, like "deny" and any unknown
  // id.
  if (!answer) {
    return fail(
        "clipboard access denied: no dialog tool available (enable [host_ui] or install zenity/kdialog, or set "
        "[clipboard].approval_required = false)");
  }
  if (*answer) {
    if (**answer == "allow_once") return {};
    if (**answer == "allow_window") {
      // The clock is read again after the answer, so the time the user spent on the dialog does
      // not shorten the window.
      approved_until_ = saturating_deadline(clock_(), settings_.approval_seconds);
      return {};
    }
  }
  return fail("clipboard access denied by user");
}

}  // namespace kiv
