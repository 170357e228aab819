#pragma once

#include <expected>
#include <optional>
#include <string>

namespace kiv {

/// How a run ends before (or instead of) the container's exit code: the exit code, and the
/// message the run prints after "error: " where it ends. A step that printed its own messages
/// (the configuration loader) leaves the message out.
struct RunError {
  int exit_code = 1;
  std::optional<std::string> message;

  /// A usage-like problem found before anything started: exit code 2.
  static RunError usage(std::string text) { return RunError{2, std::move(text)}; }
  /// A later failure: exit code 1.
  static RunError failure(std::string text) { return RunError{1, std::move(text)}; }
  /// The failing step has printed everything already.
  static RunError printed(int code) { return RunError{code, std::nullopt}; }
};

template <typename T>
using RunResult = std::expected<T, RunError>;

}  // namespace kiv
