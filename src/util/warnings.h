#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv {

/// What begins the line of a warning.
inline constexpr std::string_view WARNING_PREFIX = "warning: ";

/// What library code has to tell the user beside its result, handed back instead of printed:
/// each entry one line exactly as a command shows it (without the line end), in the order it
/// arose. Only commands print them, with `print_warnings`.
struct Warnings {
  std::vector<std::string> lines;

  /// Adds "warning: <message>".
  void warning(std::string_view message);
  /// Adds `line` as it is (a note that is not a warning, such as a file created).
  void note(std::string line);
  /// Adds every line of `other`, after the ones already here.
  void append(Warnings other);

  bool empty() const { return lines.empty(); }
  bool operator==(const Warnings&) const = default;
};

/// Prints "warning: <message>\n" on standard error now: for commands and the run.
void warn(std::string_view message);

/// Prints each line of `warnings` on standard error, each ended by "\n".
void print_warnings(const Warnings& warnings);

}  // namespace kiv
