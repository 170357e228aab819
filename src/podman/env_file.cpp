#include "podman/env_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "process/process_liveness.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/output.h"
#include "util/paths.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view ENV_FILE_PREFIX = "kiv-env.";

bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

/// The process id in an environment file's name; nothing for any other name.
std::optional<pid_t> env_file_process(std::string_view name) {
  if (!name.starts_with(ENV_FILE_PREFIX)) return std::nullopt;
  unsigned long long pid = 0;
  if (!parse_unsigned(name.substr(ENV_FILE_PREFIX.size()), 0x7fffffff, pid) || pid == 0) return std::nullopt;
  if (name.substr(ENV_FILE_PREFIX.size()).starts_with('+')) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

PodmanEnvFile::PodmanEnvFile(UniqueFd directory, std::string name, std::filesystem::path path)
    : directory_(std::move(directory)), name_(std::move(name)), path_(std::move(path)) {}

PodmanEnvFile::~PodmanEnvFile() {
  if (directory_) unlinkat(directory_.get(), name_.c_str(), 0);
}

std::string format_env_assignment(const std::pair<std::string, std::string>& entry) {
  return entry.first + "=" + entry.second + "\n";
}

std::size_t remove_stale_podman_env_files(int directory, std::uint32_t own_process_id) {
  auto names = list_directory(directory);
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    auto pid = env_file_process(name);
    if (!pid || static_cast<std::uint32_t>(*pid) == own_process_id || !process_gone(*pid)) continue;
    auto status = entry_status(directory, name.c_str());
    if (!status || !S_ISREG(status->st_mode) || status->st_uid != geteuid()) continue;
    if (unlinkat(directory, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<PodmanEnvFile> write_podman_env_file(const std::vector<std::pair<std::string, std::string>>& entries,
                                            const std::filesystem::path& runtime_directory, std::uint32_t process_id) {
  for (const auto& [name, value] : entries) {
    if (!valid_env_name(name)) return fail("invalid environment variable name: {}", quoted_for_message(name));
    if (value.find_first_of("\r\n") != std::string::npos) {
      return fail("environment variable {} contains a newline", escaped_text(name));
    }
  }
  if (auto ready = ensure_private_directory(runtime_directory, geteuid()); !ready) {
    return std::unexpected(ready.error());
  }
  // From here on the directory is used through this descriptor only: the file is created,
  // checked and removed in the directory that was checked, whatever happens to the path.
  auto directory = open_directory_at(AT_FDCWD, runtime_directory.c_str());
  if (!directory) return std::unexpected(directory.error());
  struct stat directory_status {};
  if (fstat(directory->get(), &directory_status) != 0) return os_failure(errno);
  if (directory_status.st_uid != geteuid() || (directory_status.st_mode & 0077) != 0) {
    return fail("runtime directory {} is not private to the user", escaped_path(runtime_directory));
  }
  remove_stale_podman_env_files(directory->get(), process_id);

  std::string content;
  for (const auto& entry : entries) content += format_env_assignment(entry);
  const std::string name = fmt::format("{}{}", ENV_FILE_PREFIX, process_id);
  // The file carries secret values: it is never readable by others, not even for a moment,
  // and a planted link is refused rather than written through. A file left by an earlier
  // run of the same process id is stale.
  unlinkat(directory->get(), name.c_str(), 0);
  UniqueFd file(openat(directory->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return os_failure(errno);
  PodmanEnvFile guard(std::move(*directory), name, runtime_directory / name);
  if (fchmod(file.get(), 0600) != 0) return os_failure(errno);
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return os_failure(errno);
  if ((status.st_mode & 07777) != 0600 || status.st_uid != geteuid()) {
    return fail("environment file is not private to the user");
  }
  if (auto written = write_all(file.get(), content); !written) return std::unexpected(written.error());
  return guard;
}

}  // namespace kiv
