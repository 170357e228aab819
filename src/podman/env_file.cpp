/*
 * Checks a run's environment entries, joins them in their given order into one text and hands that
 * to the private-file writer for podman to read.
 */
#include "podman/env_file.h"

#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view ENV_FILE_PREFIX = "kiv-env.";

// ASCII only: `_A1` passes, `1A` and `A-B` do not. With `=` ruled out, a line's first `=` ends the
// name.
bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

std::string format_env_assignment(const std::pair<std::string, std::string>& entry) {
  return entry.first + "=" + entry.second + "\n";
}

Result<PodmanEnvFile> write_podman_env_file(const std::vector<std::pair<std::string, std::string>>& entries,
                                            const std::filesystem::path& runtime_directory, std::uint32_t process_id) {
  for (const auto& [name, value] : entries) {
    if (!valid_env_name(name)) return fail("invalid environment variable name: {}", quoted_for_message(name));
    // Entries are line-based: the value `x\nB=1` would add an assignment to B. The message omits
    // the value, which may be secret.
    if (value.find_first_of("\r\n") != std::string::npos) {
      return fail("environment variable {} contains a newline", escaped_text(name));
    }
  }
  std::string content;
  // Duplicate names each keep their line.
  for (const auto& entry : entries) content += format_env_assignment(entry);
  return write_private_run_file(runtime_directory, ENV_FILE_PREFIX, process_id, content);
}

}  // namespace kiv
