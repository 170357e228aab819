/*
 * Turns events of the host bridges into prefixed text lines and limits how often each kind reaches
 * the sink. A write looks up its source and kind in a shared map, then either counts the event or
 * prints it along with the count gathered so far. Flushing reports the counts that no later print
 * has picked up. One mutex covers the map and the sink call, so a sink must not call back into the
 * same log.
 */
#include "bridges/bridge_log.h"

#include <unistd.h>

#include <fmt/format.h>

#include "util/display_text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

// Only the detail is escaped; the kind goes out as it is, so callers must pass fixed text there
// and put anything variable in the detail.
std::string format_line(BridgeSource source, const BridgeLogLine& line) {
  std::string text = fmt::format("{} {}", bridge_log_prefix(source), line.kind);
  if (line.detail) text += ": " + escaped_text(*line.detail);
  return text;
}

std::string held_back_note(std::size_t count) { return fmt::format("{} more like this were not shown", count); }

}  // namespace

std::string_view bridge_log_prefix(BridgeSource source) {
  switch (source) {
    case BridgeSource::auth_proxy: return "[kiv auth-proxy]";
    case BridgeSource::clipboard: return "[kiv clipboard]";
    case BridgeSource::dialog: return "[kiv dialog]";
    case BridgeSource::webview_relay: return "[kiv webview-relay]";
  }
  return "[kiv]";
}

BridgeLog::BridgeLog(Clock clock, std::chrono::milliseconds interval, Sink sink)
    : clock_(std::move(clock)), interval_(interval), sink_(std::move(sink)) {}

BridgeLog::~BridgeLog() { flush(); }

BridgeLog::Sink BridgeLog::standard_error_sink() {
  // Bridges speak while the container holds the terminal, raw, over the agent's screen.
  return [](std::string_view text) { (void)write_lines(STDERR_FILENO, text); };
}

void BridgeLog::write(BridgeSource source, std::string_view kind, std::optional<std::string_view> detail) {
  write(source, {BridgeLogLine{kind, detail}});
}

void BridgeLog::write(BridgeSource source, std::initializer_list<BridgeLogLine> lines) {
  if (lines.size() == 0) return;
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  // Only the first line's kind forms the key; the kinds of further lines are neither looked up nor
  // counted.
  auto [entry, first] = kinds_.try_emplace({source, std::string(lines.begin()->kind)});
  KindState& state = entry->second;
  // A new entry holds a default time point, not a real print time, so `first` lets it through
  // without comparing. With 5000 ms, prints at 0 s and 6 s and writes at 1 s and 2 s between them,
  // the print at 6 s reports 2 held back.
  if (!first && now - state.last_printed < interval_) {
    ++state.held_back;
    return;
  }
  std::string text;
  for (const BridgeLogLine& line : lines) {
    if (!text.empty()) text += "\n";
    text += format_line(source, line);
  }
  if (state.held_back > 0) text += " (" + held_back_note(state.held_back) + ")";
  text += "\n";
  state.last_printed = now;
  state.held_back = 0;
  sink_(text);
}

void BridgeLog::flush() {
  std::lock_guard lock(mutex_);
  std::string text;
  for (auto& [key, state] : kinds_) {
    if (state.held_back == 0) continue;
    text += fmt::format("{} {}: {}\n", bridge_log_prefix(key.first), key.second, held_back_note(state.held_back));
    // The time of the last print stays, so a flush does not open a new interval.
    state.held_back = 0;
  }
  if (!text.empty()) sink_(text);
}

std::shared_ptr<BridgeLog> make_bridge_log() { return std::make_shared<BridgeLog>(); }

}  // namespace kiv
