#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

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

/// Prints "warning: <message>\n" on standard error now (`write_lines`): for commands and the run.
void warn(std::string_view message);

/// Prints each line of `warnings` on standard error, each ended by "\n" (`write_lines`).
void print_warnings(const Warnings& warnings);

/// Whether `fd` is a terminal whose output is raw: its own settings (`tcgetattr`) have
/// OPOST or ONLCR off, so that "\n" moves down without returning the carriage. podman
/// leaves the terminal so while a container holds it.
bool is_raw_terminal_output(int fd);

/// `lines` (each ended by "\n") as a raw terminal must get them to show each on a line of its
/// own: first "\r\n", since the cursor may sit mid-line of what another program drew, and
/// each "\n" as "\r\n". Empty for empty `lines`.
std::string lines_for_raw_terminal(std::string_view lines);

/// Writes `lines` (each ended by "\n") to `fd` in one write: while `fd` is a raw terminal
/// (`is_raw_terminal_output`) as `lines_for_raw_terminal` makes them, anywhere else byte for
/// byte as given.
Result<void> write_lines(int fd, std::string_view lines);

}  // namespace kiv
