/*
 * Tells running, stopped, traced and ended processes apart by the text of /proc/PID/status. The
 * reader opens that file once and hands a fresh text to the parser on each read. A failed or empty
 * read, or a text without a state, counts as ended.
 */
#include "process/process_condition.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "util/text.h"

namespace kiv {

namespace {

/// The status file is a few hundred bytes; what lies beyond this is of no use here.
constexpr std::size_t STATUS_BYTES = 4096;

/// The value of the line "`name`:\t<value>" of `status`; empty when there is none.
std::string_view status_field(std::string_view status, std::string_view name) {
  for (std::string_view line : split_lines(status)) {
    // The size check makes the index valid; the colon keeps a longer field name with the same
    // beginning from matching.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return trim_ascii_whitespace(line.substr(name.size() + 1));
    }
  }
  return {};
}

}  // namespace

ProcessCondition process_condition_of(std::string_view status) {
  const std::string_view state = status_field(status, "State");
  if (state.empty()) return ProcessCondition::ended;
  switch (state.front()) {
    case 'Z':
    case 'X':
    case 'x': return ProcessCondition::ended;
    case 't': return ProcessCondition::traced;
    default: break;
  }
  const std::string_view tracer = status_field(status, "TracerPid");
  // A tracer counts whatever the state letter: "S (sleeping)" with TracerPid 42 is traced, with 0
  // running.
  if (!tracer.empty() && tracer != "0") return ProcessCondition::traced;
  return state.front() == 'T' ? ProcessCondition::stopped : ProcessCondition::running;
}

Result<ProcessConditionReader> ProcessConditionReader::open(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  UniqueFd status(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!status) return os_failure(errno);
  return ProcessConditionReader(std::move(status));
}

ProcessCondition ProcessConditionReader::read() const {
  std::string text(STATUS_BYTES, '\0');
  ssize_t got = -1;
  do {
    // Offset 0 restarts the text on each call. The descriptor stays bound to the process it was
    // opened for, so a reused id is not mistaken for it.
    got = pread(status_.get(), text.data(), text.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return ProcessCondition::ended;
  text.resize(static_cast<std::size_t>(got));
  return process_condition_of(text);
}

}  // namespace kiv
