#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// "NAME=VALUE\n".
std::string format_env_assignment(const std::pair<std::string, std::string>& entry);

/// Podman's environment file of one run, owned: dropping it removes the file, by its name in
/// the runtime directory it holds open, so a directory swapped in meanwhile is not touched.
/// A moved-from value owns nothing.
class PodmanEnvFile {
 public:
  PodmanEnvFile(UniqueFd directory, std::string name, std::filesystem::path path);
  PodmanEnvFile(PodmanEnvFile&&) noexcept = default;
  PodmanEnvFile& operator=(PodmanEnvFile&&) = delete;
  PodmanEnvFile(const PodmanEnvFile&) = delete;
  PodmanEnvFile& operator=(const PodmanEnvFile&) = delete;
  ~PodmanEnvFile();

  /// The file's path, as podman is given it.
  const std::filesystem::path& path() const { return path_; }

 private:
  UniqueFd directory_;
  std::string name_;
  std::filesystem::path path_;
};

/// Writes podman's environment file "kiv-env.<pid>" in `runtime_directory` (created private
/// to the user, mode 0700): every step relative to a descriptor of that directory, the file
/// mode 0600 from the first byte, created exclusively and never through a link; bad names and
/// values with line breaks are refused before anything is written. Environment files of
/// earlier runs of this user whose process is gone are removed first: they hold secrets.
Result<PodmanEnvFile> write_podman_env_file(const std::vector<std::pair<std::string, std::string>>& entries,
                                            const std::filesystem::path& runtime_directory, std::uint32_t process_id);

/// Removes the environment files "kiv-env.<pid>" in the open runtime directory `directory`
/// that are this user's regular files and whose process no longer exists (other than
/// `own_process_id`'s); returns how many were removed.
std::size_t remove_stale_podman_env_files(int directory, std::uint32_t own_process_id);

}  // namespace kiv
