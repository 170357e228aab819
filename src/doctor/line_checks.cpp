/*
 * Turns questions about local files, programs on PATH and an ssh-agent into single findings, with
 * yes or no answers and captured text kept apart from the reporting. File tests go through one
 * stat helper and child processes through one capture helper, and both reduce every kind of
 * failure to an empty optional. The key comparison takes an agent listing as plain text, so the
 * caller fetches that listing first and can use it for several keys. Nothing is held between
 * calls; the report passed in is the only thing the checks change.
 */
#include "doctor/line_checks.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "process/child_process.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/path_search.h"
#include "util/text.h"

namespace kiv {

namespace {

// Bounds on what the doctor reads of files and children; both are small by nature.
constexpr std::size_t max_public_key_bytes = 64 * 1024;
constexpr std::size_t max_state_file_bytes = 64 * 1024;
constexpr std::size_t max_child_output_bytes = 1024 * 1024;

// Only for misses: the callers write the OK finding themselves, so `required` changes the severity
// and not the wording.
void report_finding(DoctorReport& report, bool required, std::string_view message) {
  if (required) {
    report_fail(report, message);
  } else {
    report_warn(report, message);
  }
}

// stat follows links, so a dangling link gives none, just as an absent file or a directory that
// may not be searched does.
std::optional<struct stat> metadata(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

enum class KeyFileState { present, missing, empty };

// Goes by size alone and never opens the file: one byte is enough for present, whatever it holds.
KeyFileState key_file_state(const std::filesystem::path& path) {
  auto status = metadata(path);
  if (!status) return KeyFileState::missing;
  return status->st_size == 0 ? KeyFileState::empty : KeyFileState::present;
}

// The options are a by-value copy, so forcing the new session here covers each caller without
// changing its own struct. A child that did not start and one that ended unsuccessfully both give
// none, so callers cannot tell them apart.
std::optional<std::string> captured_output(const std::vector<std::string>& argv, CaptureOptions options) {
  options.new_session = true;
  auto result = run_captured(argv, options);
  if (!result || !result->status.success()) return std::nullopt;
  return to_utf8_lossy(result->stdout_text);
}

}  // namespace

// Does not use `report_finding`, because here the text differs between the two severities and not
// just the level.
void check_binary(DoctorReport& report, std::string_view name, bool required) {
  if (find_in_path(name)) {
    report_ok(report, fmt::format("{}binary available: {}", required ? "" : "optional ", escaped_text(name)));
  } else if (required) {
    report_fail(report, fmt::format("missing required binary: {}", escaped_text(name)));
  } else {
    report_warn(report, fmt::format("optional binary missing: {}", escaped_text(name)));
  }
}

bool check_executable(DoctorReport& report, std::string_view value, std::string_view label, bool required) {
  const std::string shown = escaped_text(value);
  if (value.find('/') == std::string_view::npos) {
    if (find_in_path(value)) {
      report_ok(report, fmt::format("{} available on PATH: {}", label, shown));
      return true;
    }
    report_finding(report, required, fmt::format("{} not found on PATH: {}", label, shown));
    return false;
  }
  if (is_executable(std::filesystem::path(value))) {
    report_ok(report, fmt::format("{} is executable: {}", label, shown));
    return true;
  }
  report_finding(report, required, fmt::format("{} missing or not executable: {}", label, shown));
  return false;
}

void check_file_present(DoctorReport& report, const std::filesystem::path& path, std::string_view label) {
  if (metadata(path)) {
    report_ok(report, fmt::format("{} present: {}", label, escaped_path(path)));
  } else {
    report_fail(report, fmt::format("missing {}: {}", label, escaped_path(path)));
  }
}

void check_key_files(DoctorReport& report, const std::filesystem::path& private_key, std::string_view label) {
  const std::string private_shown = escaped_path(private_key);
  switch (key_file_state(private_key)) {
    case KeyFileState::present:
      report_ok(report, fmt::format("{} private key present: {}", label, private_shown));
      break;
    case KeyFileState::missing:
      report_warn(report, fmt::format("{} private key missing: {} (run 'kiv setup')", label, private_shown));
      break;
    case KeyFileState::empty:
      report_warn(report, fmt::format("{} private key is empty: {} (rerun 'kiv setup')", label, private_shown));
      break;
  }
  // Derived and checked even when the private key is missing or empty, so one bad half does not
  // hide the state of the other.
  const std::filesystem::path public_key = public_key_path(private_key);
  const std::string public_shown = escaped_path(public_key);
  switch (key_file_state(public_key)) {
    case KeyFileState::present: report_ok(report, fmt::format("{} public key present: {}", label, public_shown)); break;
    case KeyFileState::missing:
      report_warn(report, fmt::format("{} public key missing: {}", label, public_shown));
      break;
    case KeyFileState::empty:
      report_warn(report, fmt::format("{} public key is empty: {}", label, public_shown));
      break;
  }
}

void check_key_loaded(DoctorReport& report, std::string_view listing, const std::filesystem::path& private_key,
                      std::string_view label) {
  auto text = read_regular_file(public_key_path(private_key), max_public_key_bytes);
  // No finding is written here; a missing or empty public key already gets its warning from
  // `check_key_files`.
  if (!text || !is_valid_utf8(*text)) return;
  const std::string_view key = trim_unicode_whitespace(*text);
  // An empty key would equal a blank line of the listing after trimming and be reported as loaded.
  if (key.empty()) return;
  for (std::string_view line : split_lines(listing)) {
    // Both sides are trimmed, so the newline that ends the key file does not spoil the match.
    if (trim_unicode_whitespace(line) == key) {
      report_ok(report, fmt::format("{} key loaded in dedicated ssh-agent", label));
      return;
    }
  }
  report_warn(report, fmt::format("{} key not loaded in dedicated ssh-agent", label));
}

bool is_executable(const std::filesystem::path& path) {
  auto status = metadata(path);
  // One execute bit of owner, group or others is enough: 0744 & 0111 leaves 0100, which passes,
  // while 0644 & 0111 leaves 0.
  return status && (status->st_mode & 0111) != 0;
}

std::optional<std::string> git_config_get(const std::filesystem::path& file, std::string_view key) {
  CaptureOptions options;
  options.max_output_bytes = max_child_output_bytes;
  auto output = captured_output({"git", "config", "-f", file.string(), "--get", std::string(key)}, options);
  if (!output) return std::nullopt;
  std::string_view value = trim_unicode_whitespace(*output);
  if (value.empty()) return std::nullopt;
  // `value` is a view into `output`, which ends with this function, so the result has to be a
  // copy.
  return std::string(value);
}

std::optional<SshAgentEnv> read_agent_env_file(const std::filesystem::path& state_file) {
  struct stat status {};
  // The state file lies in the cache directory; a link there is not ours to follow.
  if (::lstat(state_file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  auto text = read_regular_file(state_file, max_state_file_bytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_ssh_agent_env(*text);
}

std::optional<std::string> list_agent_keys(const std::filesystem::path& socket) {
  CaptureOptions options;
  options.max_output_bytes = max_child_output_bytes;
  // ssh-add has no option for the socket and finds its agent through the environment, so this is
  // what selects the agent asked.
  options.environment = environment_with_agent(socket);
  return captured_output({"ssh-add", "-L"}, options);
}

}  // namespace kiv
