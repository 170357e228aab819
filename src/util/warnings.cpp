/*
 * Collects warning lines for a caller to print later, and writes such lines so that a raw terminal
 * still shows each on its own row. Both warn and print_warnings go through write_lines, which
 * picks the line endings from the terminal's settings at that moment.
 */
#include "util/warnings.h"

#include <termios.h>
#include <unistd.h>

#include <iterator>

#include <fmt/format.h>

#include "util/output.h"

namespace kiv {

void Warnings::warning(std::string_view message) { lines.push_back(fmt::format("{}{}", WARNING_PREFIX, message)); }

void Warnings::note(std::string line) { lines.push_back(std::move(line)); }

void Warnings::append(Warnings other) {
  lines.insert(lines.end(), std::make_move_iterator(other.lines.begin()), std::make_move_iterator(other.lines.end()));
}

void warn(std::string_view message) {
  (void)write_lines(STDERR_FILENO, fmt::format("{}{}\n", WARNING_PREFIX, message));
}

void print_warnings(const Warnings& warnings) {
  std::string text;
  for (const std::string& line : warnings.lines) text += line + "\n";
  if (!text.empty()) (void)write_lines(STDERR_FILENO, text);
}

bool is_raw_terminal_output(int fd) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  // ONLCR has no effect once OPOST is off, so either one missing leaves "\n" bare.
  return (settings.c_oflag & OPOST) == 0 || (settings.c_oflag & ONLCR) == 0;
}

std::string lines_for_raw_terminal(std::string_view lines) {
  if (lines.empty()) return {};
  std::string text = "\r\n";
  // Room for one added "\r" per 16 bytes: 160 bytes reserve 174. More line ends only make the
  // string grow.
  text.reserve(lines.size() + lines.size() / 16 + 4);
  for (char c : lines) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

Result<void> write_lines(int fd, std::string_view lines) {
  if (lines.empty()) return {};
  if (is_raw_terminal_output(fd)) return write_all(fd, lines_for_raw_terminal(lines));
  return write_all(fd, lines);
}

}  // namespace kiv
