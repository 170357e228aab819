#include "util/warnings.h"

#include <iterator>

#include <fmt/format.h>

#include "util/output.h"

namespace kiv {

void Warnings::warning(std::string_view message) { lines.push_back(fmt::format("{}{}", WARNING_PREFIX, message)); }

void Warnings::note(std::string line) { lines.push_back(std::move(line)); }

void Warnings::append(Warnings other) {
  lines.insert(lines.end(), std::make_move_iterator(other.lines.begin()), std::make_move_iterator(other.lines.end()));
}

void warn(std::string_view message) { (void)write_stderr(fmt::format("{}{}\n", WARNING_PREFIX, message)); }

void print_warnings(const Warnings& warnings) {
  std::string text;
  for (const std::string& line : warnings.lines) text += line + "\n";
  if (!text.empty()) (void)write_stderr(text);
}

}  // namespace kiv
