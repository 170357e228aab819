#include "util/private_run_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/output.h"
#include "util/paths.h"
#include "util/stale_run_entries.h"

namespace kiv {

PrivateRunFile::PrivateRunFile(UniqueFd directory, std::string name, std::filesystem::path path)
    : directory_(std::move(directory)), name_(std::move(name)), path_(std::move(path)) {}

PrivateRunFile::~PrivateRunFile() {
  if (directory_) unlinkat(directory_.get(), name_.c_str(), 0);
}

Result<PrivateRunFile> write_private_run_file(const std::filesystem::path& runtime_directory, std::string_view prefix,
                                              std::uint32_t process_id, std::string_view content, unsigned mode,
                                              StaleRunFiles stale) {
  return write_private_run_file(runtime_directory, prefix, process_id, std::span(&content, 1), mode, stale);
}

Result<PrivateRunFile> write_private_run_file(const std::filesystem::path& runtime_directory, std::string_view prefix,
                                              std::uint32_t process_id, std::span<const std::string_view> pieces,
                                              unsigned mode, StaleRunFiles stale) {
  if ((mode & 0077) != 0) return fail("a run's file must not be open to others");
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
  if (stale == StaleRunFiles::remove) remove_stale_run_entries(directory->get(), {prefix}, RunEntryKind::file, process_id);

  const std::string name = fmt::format("{}{}", prefix, process_id);
  // The file is never readable by others, not even for a moment, and a planted link is
  // refused rather than written through. A file left by an earlier run of the same process
  // id is stale.
  unlinkat(directory->get(), name.c_str(), 0);
  UniqueFd file(openat(directory->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return os_failure(errno);
  PrivateRunFile guard(std::move(*directory), name, runtime_directory / name);
  if (fchmod(file.get(), mode) != 0) return os_failure(errno);
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return os_failure(errno);
  if ((status.st_mode & 07777) != mode || status.st_uid != geteuid())
    return fail("{} is not private to the user", name);
  for (std::string_view piece : pieces) {
    if (auto written = write_all(file.get(), piece); !written) return std::unexpected(written.error());
  }
  return guard;
}

}  // namespace kiv
