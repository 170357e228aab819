#include "assets/asset_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "util/atomic_file.h"
#include "util/directory_fd.h"

namespace kiv {

Result<void> create_asset_directory(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_failure(error.value());
  return {};
}

Result<void> write_asset_file(const AssetDirectory& directory, std::string_view file_name, std::string_view content,
                              std::optional<unsigned> mode) {
  auto opened = open_directory_beneath(directory.root, directory.below, LinkInPath::replace);
  if (!opened) return std::unexpected(opened.error());
  if (!mode) {
    // A rewrite without a mode keeps the permissions the file had, as truncating it would.
    struct stat status {};
    const std::string name(file_name);
    if (fstatat(opened->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)) {
      mode = status.st_mode & 0777;
    }
  }
  return atomic_write_file_at(opened->get(), file_name, content, mode);
}

}  // namespace kiv
