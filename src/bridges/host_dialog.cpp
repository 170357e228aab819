/*
 * Asks the user one question and turns what comes back into a choice id, a dismissal or the report
 * that nothing could ask. `show_host_dialog` tries the host UI page, then zenity, then kdialog; it
 * leaves the host UI on any failure, but leaves a tool only when that tool is not installed. Two
 * layers of optional carry this: an empty outer value means the tool is missing, an empty inner
 * one that the dialog counts as dismissed. The rendering functions turn the same `HostDialog` into
 * an escaped HTML page or into plain text.
 */
#include "bridges/host_dialog.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "assets/embedded.h"
#include "crypto/base64.h"
#include "process/child_process.h"
#include "util/display_text.h"
#include "util/path_search.h"
#include "util/text.h"

namespace kiv {

namespace {

/// What a dialog tool may print; an answer is a label or an id, so more is dropped.
constexpr std::size_t MAX_TOOL_OUTPUT = 64 * 1024;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

/// Fills the page template's holes in one pass, in the order given: text put into one hole is
/// never searched for the markers of the next.
std::string fill_template(std::string_view page, const std::vector<std::pair<std::string_view, std::string>>& holes) {
  std::string out;
  out.reserve(page.size() + 4096);
  // `at` only moves forward, so the holes must be listed in the order in which they stand in the
  // page. If Y stands after X but is listed first, X is no longer found and its marker stays in
  // the output. A marker that is not found leaves `at` alone, so later holes are still filled.
  std::size_t at = 0;
  for (const auto& [marker, value] : holes) {
    std::size_t found = page.find(marker, at);
    if (found == std::string_view::npos) continue;
    out.append(page.substr(at, found - at));
    out += value;
    at = found + marker.size();
  }
  out.append(page.substr(at));
  return out;
}

/// The id as a JavaScript string literal that cannot end the script element it stands in.
std::string script_string(const std::optional<std::string>& id) {
  if (!id) return "null";
  std::string json = json::write_compact(json::Value(*id));
  std::string out;
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The first choice that is not a cancel becomes the OK button; null when there is none. The
// pointer leads into `dialog.choices`, so the dialog must outlive it.
const DialogChoice* ok_choice(const HostDialog& dialog) {
  for (const DialogChoice& choice : dialog.choices) {
    if (choice.role != ChoiceRole::cancel) return &choice;
  }
  return nullptr;
}

// Returned by value because the fallback is made here; its empty id is what `cancel_answer`
// recognises as having no id to give.
DialogChoice cancel_choice(const HostDialog& dialog) {
  for (const DialogChoice& choice : dialog.choices) {
    if (choice.role == ChoiceRole::cancel) return choice;
  }
  return DialogChoice{"", "Cancel", ChoiceRole::cancel};
}

/// A cancel in a dialog without a cancel choice dismisses it: there is no id to answer.
DialogAnswer cancel_answer(const DialogChoice& cancel) {
  if (cancel.id.empty()) return std::nullopt;
  return cancel.id;
}

struct ToolRun {
  ExitStatus status;
  std::string output;
};

/// How running a dialog tool went: nothing when it is not installed (the next is tried), else
/// its run or why it failed to start or to end.
using ToolOutcome = std::optional<Result<ToolRun>>;

/// Runs a dialog tool to its end with standard input and error on the null device and its
/// output captured.
ToolOutcome run_dialog_tool(const DialogTools& tools, std::string_view name, std::vector<std::string> arguments) {
  std::optional<std::filesystem::path> program = tools.find_program ? tools.find_program(name) : std::nullopt;
  if (!program) return std::nullopt;
  arguments.insert(arguments.begin(), program->string());
  SpawnRequest request(std::move(arguments));
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::pipe;
  request.stderr_mode = Stdio::null;
  auto child = Child::spawn(request);
  // A failed start is a filled outcome that holds an error, not an empty one, so the caller does
  // not go on to the next tool.
  if (!child) return Result<ToolRun>(std::unexpected(child.error()));
  UniqueFd output = child->take_stdout();
  ToolRun run;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(output.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Output beyond the cap is still read and then dropped, since a tool facing a full pipe would
    // block and not exit.
    std::size_t room = MAX_TOOL_OUTPUT - std::min(MAX_TOOL_OUTPUT, run.output.size());
    run.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  output.reset();
  auto status = child->wait();
  if (!status) return Result<ToolRun>(std::unexpected(status.error()));
  run.status = *status;
  return Result<ToolRun>(std::move(run));
}

/// A tool's run that gives an answer: OK (0) or Cancel (1). Anything else (a signal, an
/// error status) is told to `log` and gives nothing; the caller then answers as dismissed.
std::optional<ToolRun> answering_run(Result<ToolRun> run, std::string_view name, BridgeLog& log) {
  if (!run) {
    log.write(BridgeSource::dialog, fmt::format("{} failed to start, so the request is denied", name),
              run.error().display());
    return std::nullopt;
  }
  const ExitStatus& status = run->status;
  // Both tools use 0 for OK and 1 for Cancel. A status such as 255 is neither, so it is logged and
  // ends as a dismissal, not as consent.
  if (!status.exited || (status.code != 0 && status.code != 1)) {
    log.write(BridgeSource::dialog, fmt::format("{} gave no answer, so the request is denied", name), status.display());
    return std::nullopt;
  }
  return std::move(*run);
}

std::string trimmed_output(const std::string& output) {
  // The copy is made within this one expression because the trimmed text is a view into a
  // temporary string that is gone when the statement ends.
  return std::string(trim_unicode_whitespace(to_utf8_lossy(output)));
}

// Says hello and then prompts on the same connection. An error returned from here makes
// `show_host_dialog` fall back to the dialog tools, whereas an empty answer is final.
Result<DialogAnswer> ask_through_host_ui(const HostDialog& dialog, const HostUiEndpoint& endpoint) {
  auto connection = HostUiConnection::connect(endpoint);
  if (!connection) return std::unexpected(connection.error());
  if (auto answered = connection->request("kiv_dialog_hello", "hello", host_ui_hello_params("kiv-host-dialog"));
      !answered) {
    return std::unexpected(answered.error());
  }
  // The user takes as long as they take.
  connection->set_read_timeout(std::nullopt);
  json::Value prompt = {
      {"options", {{"height", dialog.height}, {"title", dialog.title}, {"width", dialog.width}}},
      {"source", {{"html", render_dialog_page(dialog)}, {"kind", "html"}}},
  };
  auto result = connection->request("kiv_dialog_prompt", "prompt", prompt);
  if (!result) return std::unexpected(result.error());
  // A result that is not an object, or has no "value", leaves this null and counts as dismissed. A
  // value of {"choice": "allow"} answers "allow", while a value of 5 is an error.
  json::Value value = nullptr;
  if (result->is_object()) {
    if (auto found = result->find("value"); found != result->end()) value = *found;
  }
  if (value.is_null()) return DialogAnswer();
  if (value.is_object()) {
    if (auto choice = value.find("choice"); choice != value.end() && choice->is_string()) {
      return DialogAnswer(choice->get<std::string>());
    }
  }
  return fail("{}", no_choice_error());
}

/// The answer through zenity; nothing when zenity is not installed.
std::optional<DialogAnswer> ask_through_zenity(const HostDialog& dialog, const DialogChoice& ok,
                                               const DialogChoice& cancel, const DialogTools& tools, BridgeLog& log) {
  std::vector<std::string> arguments = {"--question",
                                        "--title",
                                        dialog.title,
                                        "--width",
                                        std::to_string(dialog.width),
                                        "--no-wrap",
                                        "--no-markup",
                                        "--ok-label",
                                        ok.label,
                                        "--cancel-label",
                                        cancel.label,
                                        "--text",
                                        dialog_plain_text(dialog)};
  for (const DialogChoice& choice : dialog.choices) {
    if (choice.id == ok.id || choice.role == ChoiceRole::cancel) continue;
    arguments.push_back("--extra-button");
    arguments.push_back(choice.label);
  }
  ToolOutcome outcome = run_dialog_tool(tools, "zenity", std::move(arguments));
  if (!outcome) return std::nullopt;
  auto run = answering_run(std::move(*outcome), "zenity", log);
  if (!run) return DialogAnswer();
  // An extra button prints its label; OK and Cancel print nothing and differ by status.
  std::string printed = trimmed_output(run->output);
  // The output is looked at before the status, because zenity also exits with 1 for an extra
  // button; the status alone would turn that choice into a cancel. Text that matches no label
  // falls through to the status.
  if (!printed.empty()) {
    for (const DialogChoice& choice : dialog.choices) {
      if (equal_ignoring_ascii_case(printed, choice.label)) return DialogAnswer(choice.id);
    }
  }
  if (run->status.success()) return DialogAnswer(ok.id);
  return cancel_answer(cancel);
}

/// The answer through kdialog; nothing when kdialog is not installed.
std::optional<DialogAnswer> ask_through_kdialog(const HostDialog& dialog, const DialogChoice& ok,
                                                const DialogChoice& cancel, const DialogTools& tools, BridgeLog& log) {
  // The yes/no box has room for one choice besides cancel, so two or more need the menu. Allow and
  // cancel give a yes/no box; allow, always and cancel give a menu of three entries.
  std::size_t offered =
      static_cast<std::size_t>(std::count_if(dialog.choices.begin(), dialog.choices.end(),
                                             [](const DialogChoice& c) { return c.role != ChoiceRole::cancel; }));
  bool yes_no = offered < 2;
  std::vector<std::string> arguments = {"--title", dialog.title};
  if (yes_no) {
    arguments.insert(arguments.end(),
                     {"--yesno", dialog_plain_text(dialog), "--yes-label", ok.label, "--no-label", cancel.label});
  } else {
    arguments.insert(arguments.end(), {"--menu", dialog_plain_text(dialog)});
    // Menu entries are pairs of id and label: kdialog shows the label and prints the id, which is
    // why the output is compared with ids below and not with labels. Cancel choices are listed
    // too.
    for (const DialogChoice& choice : dialog.choices) {
      arguments.push_back(choice.id);
      arguments.push_back(choice.label);
    }
  }
  ToolOutcome outcome = run_dialog_tool(tools, "kdialog", std::move(arguments));
  if (!outcome) return std::nullopt;
  auto run = answering_run(std::move(*outcome), "kdialog", log);
  if (!run) return DialogAnswer();
  if (!run->status.success()) return cancel_answer(cancel);
  if (yes_no) return DialogAnswer(ok.id);
  std::string printed = trimmed_output(run->output);
  for (const DialogChoice& choice : dialog.choices) {
    if (printed == choice.id) return DialogAnswer(choice.id);
  }
  // A menu that was accepted but printed no known id counts as a cancel, so unexpected output
  // cannot grant anything.
  return cancel_answer(cancel);
}

}  // namespace

std::string_view choice_role_name(ChoiceRole role) {
  switch (role) {
    case ChoiceRole::primary: return "primary";
    case ChoiceRole::secondary: return "secondary";
    case ChoiceRole::cancel: return "cancel";
    case ChoiceRole::destructive: return "destructive";
  }
  // Reached only for a value outside the enumerators, which a cast can produce.
  return "secondary";
}

DialogTools DialogTools::from_process_path() {
  return DialogTools{[](std::string_view name) -> std::optional<std::filesystem::path> {
    const char* path_value = std::getenv("PATH");
    if (path_value == nullptr) return std::nullopt;
    return find_installed_in_path(name, path_value);
  }};
}

DialogTools DialogTools::from_path(std::string path_value) {
  return DialogTools{
      [path_value = std::move(path_value)](std::string_view name) { return find_installed_in_path(name, path_value); }};
}

// Works in one pass over the input, so the "&" of a reference just written is not escaped again.
// Quotes are covered because results also go into attribute values such as `data-choice`.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string shown_detail_text(std::string_view text) {
  // Escaping comes first so that the limit counts the characters shown and not those of the raw
  // text.
  return cut_with_ellipsis(escaped_text(text), MAX_DETAIL_CHARACTERS);
}

std::string dialog_plain_text(const HostDialog& dialog) {
  std::string text = dialog.heading + "\n\n" + dialog.message;
  for (const DialogDetail& detail : dialog.details) {
    // Only the details are escaped and cut here; heading, message and note go in as the caller
    // gave them.
    text += "\n\n" + shown_detail_text(detail.label) + ": " + shown_detail_text(detail.value);
  }
  if (dialog.note) text += "\n\n" + *dialog.note;
  return text;
}

std::string render_dialog_details(const std::vector<DialogDetail>& details) {
  if (details.empty()) return {};
  std::string out = "<dl class=\"details\">";
  for (const DialogDetail& detail : details) {
    // The cut comes before the markup escaping; the other way round it could split a reference
    // such as "&amp;" in the middle.
    out += fmt::format("<div class=\"detail\"><dt>{}</dt><dd>{}</dd></div>",
                       escape_markup(shown_detail_text(detail.label)), escape_markup(shown_detail_text(detail.value)));
  }
  out += "</dl>";
  return out;
}

std::string render_dialog_buttons(const std::vector<DialogChoice>& choices) {
  std::string out;
  for (const DialogChoice& choice : choices) {
    out += fmt::format("<button class=\"{}\" data-choice=\"{}\">{}</button>", choice_role_name(choice.role),
                       escape_markup(choice.id), escape_markup(choice.label));
  }
  return out;
}

std::string render_dialog_page(const HostDialog& dialog) {
  std::optional<std::string> cancel_id;
  for (const DialogChoice& choice : dialog.choices) {
    if (choice.role == ChoiceRole::cancel) {
      cancel_id = choice.id;
      break;
    }
  }
  std::string note = dialog.note ? fmt::format("<p class=\"note\">{}</p>", escape_markup(*dialog.note)) : "";
  // Values go in exactly as given, so each one is escaped, encoded or rendered before it is
  // listed. Without a note the hole is filled with nothing, which still removes the marker.
  return fill_template(embedded_asset("bridges/host_dialog/dialog.html"),
                       {
                           {"{{LOGO}}", base64_encode(embedded_asset("bridges/host_dialog/logo.webp"))},
                           {"{{HEADING}}", escape_markup(dialog.heading)},
                           {"{{MESSAGE}}", escape_markup(dialog.message)},
                           {"{{DETAILS}}", render_dialog_details(dialog.details)},
                           {"{{NOTE}}", note},
                           {"{{BUTTONS}}", render_dialog_buttons(dialog.choices)},
                           {"{{CANCEL_CHOICE}}", script_string(cancel_id)},
                       });
}

std::string no_choice_error() { return "host UI prompt returned no choice"; }

HostDialogOutcome show_host_dialog(const HostDialog& dialog, const std::optional<HostUiEndpoint>& host_ui,
                                   const DialogTools& tools, BridgeLog& log) {
  if (host_ui) {
    auto answer = ask_through_host_ui(dialog, *host_ui);
    // Dismissing the page is a success with an empty answer, so it returns here and no tool asks a
    // second time.
    if (answer) return *answer;
    log.write(BridgeSource::dialog, "host UI prompt failed", answer.error().message);
  }
  const DialogChoice* ok = ok_choice(dialog);
  // Both tools need a label for their OK button, so this is settled before either is started. The
  // page has no such need and was tried already.
  if (ok == nullptr) return std::unexpected(NoDialogTool{});
  const DialogChoice cancel = cancel_choice(dialog);
  // `answer` is filled as soon as zenity is installed, even when the user dismissed the dialog, so
  // kdialog is reached only when zenity is missing.
  if (auto answer = ask_through_zenity(dialog, *ok, cancel, tools, log)) return *answer;
  if (auto answer = ask_through_kdialog(dialog, *ok, cancel, tools, log)) return *answer;
  return std::unexpected(NoDialogTool{});
}

}  // namespace kiv
