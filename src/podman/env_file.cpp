#include "podman/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/display_text.h"
#include "util/paths.h"

namespace kiv {

namespace {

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

Result<TemporaryFile> write_podman_env_file(const std::vector<std::pair<std::string, std::string>>& entries,
                                            const std::filesystem::path& runtime_directory, std::uint32_t process_id) {
  if (auto ready = ensure_private_directory(runtime_directory, geteuid()); !ready)
    return std::unexpected(ready.error());
  for (const auto& [name, value] : entries) {
    if (!valid_env_name(name)) return fail("invalid environment variable name: {}", quoted_for_message(name));
    if (value.find_first_of("\r\n") != std::string::npos)
      return fail("environment variable {} contains a newline", name);
  }
  std::string content;
  for (const auto& entry : entries) content += format_env_assignment(entry);

  std::filesystem::path path = runtime_directory / fmt::format("kiv-env.{}", process_id);
  // The file carries secret values: it is never readable by others, not even for a moment,
  // and a planted link is refused rather than written through. A file left by an earlier
  // run of the same process id is stale.
  unlink(path.c_str());
  auto file = TemporaryFile::create_at(path, 0600);
  if (!file) return std::unexpected(file.error());
  struct stat status {};
  if (fstat(file->fd(), &status) != 0) return os_failure(errno);
  if ((status.st_mode & 07777) != 0600 || status.st_uid != geteuid()) {
    return fail("environment file is not private to the user");
  }
  if (auto written = file->write(content); !written) return std::unexpected(written.error());
  return file;
}

}  // namespace kiv
