#pragma once

// One question to the user on the host desktop: a page in a host-UI window when the run has
// the service, else zenity, else kdialog. Runs on the caller's thread and blocks until the
// user answers; several dialogs may be open at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridges/bridge_log.h"
#include "bridges/host_ui/host_ui_client.h"

namespace kiv {

/// How a choice is shown; the names are also the buttons' CSS classes.
enum class ChoiceRole { primary, secondary, cancel, destructive };

/// "primary", "secondary", "cancel" or "destructive".
std::string_view choice_role_name(ChoiceRole role);

/// One answer the user can give.
struct DialogChoice {
  std::string id;     ///< what `show_host_dialog` returns when this is chosen
  std::string label;  ///< the button's text
  ChoiceRole role = ChoiceRole::secondary;
  bool operator==(const DialogChoice&) const = default;
};

/// One labelled fact shown with the question.
struct DialogDetail {
  std::string label;
  std::string value;
  bool operator==(const DialogDetail&) const = default;
};

/// The question. Texts are shown literally: the page escapes them, the dialog tools get them
/// as plain text.
struct HostDialog {
  std::string title;    ///< window title
  std::string heading;  ///< the question
  std::string message;  ///< a sentence or two under the heading
  std::vector<DialogDetail> details;
  std::vector<DialogChoice> choices;  ///< in display order
  std::optional<std::string> note;    ///< small print at the end
  std::uint32_t width = 0;            ///< pixels; zenity uses only the width
  std::uint32_t height = 0;
  bool operator==(const HostDialog&) const = default;
};

/// Nothing could ask the user: neither dialog tool is installed, or the dialog offers no
/// choice other than cancelling. Callers word their own message for it.
struct NoDialogTool {
  bool operator==(const NoDialogTool&) const = default;
};

/// The chosen choice's id, or nothing when the user dismissed the dialog without choosing.
using DialogAnswer = std::optional<std::string>;

/// What asking the user gives: an answer, or that nothing could ask.
using HostDialogOutcome = std::expected<DialogAnswer, NoDialogTool>;

/// Where the dialog tools are found. The real lookup searches the process's `PATH`; tests
/// point it at a directory of fake tools.
struct DialogTools {
  /// The program to start for "zenity" or "kdialog" (`find_installed_in_path`: one that is
  /// there but cannot run is returned too, and then fails to start); nothing when it is not
  /// installed.
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_program;

  /// Looks programs up in the `PATH` of this process at the time of each call.
  static DialogTools from_process_path();
  /// Looks programs up in the given `PATH` value.
  static DialogTools from_path(std::string path_value);
};

/// Asks the user. With a host-UI endpoint the question is first shown as a page in a host-UI
/// window ("hello", then "prompt" without a time-out); any failure there is written to `log`
/// as "[kiv dialog] host UI prompt failed: {}" and the question goes to zenity ("--no-markup",
/// so the text shows literally) and, when zenity is not installed, to kdialog. The answer is
/// a choice id (a page may answer an id that no choice has), nothing when dismissed, or
/// `NoDialogTool`. A tool that is installed but fails to start, or ends without an answer
/// (a signal, an exit status other than 0 and 1), answers nothing, as if dismissed, so that
/// every caller denies; `log` says why. No other tool is tried then: what made one fail (an
/// argument list too long for the system) would not ask the user through another either.
HostDialogOutcome show_host_dialog(const HostDialog& dialog, const std::optional<HostUiEndpoint>& host_ui,
                                   const DialogTools& tools, BridgeLog& log);

/// Text as HTML text: "&", "<", ">", '"' and "'" replaced by their references, in that order.
std::string escape_markup(std::string_view text);

/// At most this many characters of a detail's label and of its value are shown.
inline constexpr std::size_t MAX_DETAIL_CHARACTERS = 300;

/// A detail's text as a dialog shows it: escaped for display (`escaped_text`: a line feed
/// from the sandbox cannot make a line of its own), then cut to `MAX_DETAIL_CHARACTERS` with
/// "…".
std::string shown_detail_text(std::string_view text);

/// The question as plain text for zenity and kdialog: heading, blank line, message; then per
/// detail a blank line and "label: value" (each `shown_detail_text`); then, with a note, a
/// blank line and the note.
std::string dialog_plain_text(const HostDialog& dialog);

/// The details block of the page: a `dl` of class "details" with one `div` of class "detail"
/// per row (label and value `shown_detail_text`, then markup-escaped), or nothing without
/// rows.
std::string render_dialog_details(const std::vector<DialogDetail>& details);

/// The page's buttons, one per choice in order, each with the role's class and the escaped id
/// in `data-choice`.
std::string render_dialog_buttons(const std::vector<DialogChoice>& choices);

/// The whole page shown in the host-UI window.
std::string render_dialog_page(const HostDialog& dialog);

/// "host UI prompt returned no choice".
std::string no_choice_error();

}  // namespace kiv
