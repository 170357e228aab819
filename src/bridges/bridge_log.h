#pragma once

// The one way the host bridges report on standard error while a run goes on. What they
// report is nearly always caused by the sandbox (a client that hangs up, a malformed request,
// a URL nobody can be asked about), and the sandbox can cause it in a loop, so each kind of
// line is printed at most once per interval and what was held back is counted.

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv {

/// Which bridge a line comes from; each has its own prefix.
enum class BridgeSource { auth_proxy, clipboard, dialog, webview_relay };

/// "[kiv auth-proxy]", "[kiv clipboard]", "[kiv dialog]" or "[kiv webview-relay]".
std::string_view bridge_log_prefix(BridgeSource source);

/// One printed line: the prefix, `kind` and, when given, ": " and `detail`.
struct BridgeLogLine {
  /// A fixed text of the program ("session error"); it names the line's kind.
  std::string_view kind;
  /// What varies (an error's text); it may come from the sandbox and is printed escaped.
  std::optional<std::string_view> detail;
};

/// Where bridge lines go, at most one of each kind (source and `kind`) per `interval`. A line
/// of a kind printed less than `interval` ago is counted instead; the next line of that kind
/// printed after the interval ends with " (N more like this were not shown)", and `flush` (run
/// by the destructor) prints "<prefix> <kind>: N more like this were not shown" for every kind
/// with a count left. Safe to use from several threads; lines never interleave.
class BridgeLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sink = std::function<void(std::string_view text)>;

  static constexpr std::chrono::milliseconds default_interval{5000};

  /// Reads the time from `clock`, writes whole lines (with their line feeds) to `sink`.
  explicit BridgeLog(Clock clock = std::chrono::steady_clock::now,
                     std::chrono::milliseconds interval = default_interval, Sink sink = standard_error_sink());
  BridgeLog(const BridgeLog&) = delete;
  BridgeLog& operator=(const BridgeLog&) = delete;
  ~BridgeLog();

  /// Prints "<prefix> <kind>" followed by ": <detail>" when there is a detail, or counts it.
  void write(BridgeSource source, std::string_view kind, std::optional<std::string_view> detail = std::nullopt);
  /// Several lines that tell of one event, printed or counted together under the first
  /// line's kind.
  void write(BridgeSource source, std::initializer_list<BridgeLogLine> lines);
  /// Prints the counts left and forgets them.
  void flush();

  /// Writes to standard error as `write_lines` does (each line on a line of its own also on a
  /// raw terminal), ignoring failures.
  static Sink standard_error_sink();

 private:
  struct KindState {
    std::chrono::steady_clock::time_point last_printed;
    std::size_t held_back = 0;
  };

  Clock clock_;
  std::chrono::milliseconds interval_;
  Sink sink_;
  std::mutex mutex_;
  std::map<std::pair<BridgeSource, std::string>, KindState> kinds_;
};

/// A log for one bridge on standard error with the steady clock; the bridge's threads share it.
std::shared_ptr<BridgeLog> make_bridge_log();

}  // namespace kiv
