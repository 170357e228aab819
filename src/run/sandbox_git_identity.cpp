#include "run/sandbox_git_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "git/repository.h"
#include "util/output.h"
#include "util/temporary_file.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

Error git_io_error(int error_number) {
  return Error(fmt::format("git I/O error: {}", os_error_text(error_number)), error_number);
}

Error git_io_error(const Error& error) { return Error("git I/O error: " + error.display(), error.os_code); }

/// Whether `path` holds a configuration already: anything there (links followed) except an
/// empty regular file, which a run killed while writing it in place once left behind.
bool holds_configuration(const std::filesystem::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return false;
  return !S_ISREG(status.st_mode) || status.st_size > 0;
}

/// Whether the entry `name` of `directory` is itself an empty regular file (not a link to one).
bool is_empty_file_at(int directory, const std::string& name) {
  struct stat status {};
  return fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
         status.st_size == 0;
}

}  // namespace

std::string sandbox_git_config_text(std::string_view name, std::string_view email, std::string_view signing_key) {
  return fmt::format(
      "[user]\n    name = {}\n    email = {}\n    signingkey = {}\n[commit]\n    gpgsign = true\n[gpg]\n    format = "
      "ssh\n",
      name, email, signing_key);
}

Result<void> bootstrap_git_identity(const std::filesystem::path& config_path, std::string_view signing_key_path) {
  if (holds_configuration(config_path)) return {};
  const std::filesystem::path parent = config_path.has_parent_path() ? config_path.parent_path() : ".";
  std::error_code error;
  std::filesystem::create_directories(parent, error);
  if (error) return std::unexpected(git_io_error(error.value()));
  UniqueFd directory(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return std::unexpected(git_io_error(errno));
  std::string name = git_config_global_get("user.name").value_or(std::string(FALLBACK_GIT_NAME));
  std::string email = git_config_global_get("user.email").value_or(std::string(FALLBACK_GIT_EMAIL));

  // Written whole under a temporary name first, so that the name never shows a part of it
  // (a run killed half-way leaves a temporary file the next one sweeps), and with its final
  // mode from the first byte.
  auto file = TemporaryFile::create_replacement(directory.get(), 0600);
  if (!file) return std::unexpected(git_io_error(file.error()));
  if (auto written = file->write(sandbox_git_config_text(name, email, signing_key_path)); !written) {
    return std::unexpected(git_io_error(written.error()));
  }
  const std::string file_name = config_path.filename().string();
  auto linked = file->link_unless_taken(file_name, Durability::synced);
  if (!linked) return std::unexpected(git_io_error(linked.error()));
  // The link never replaces: a concurrent run that got there first has written the same.
  if (*linked || holds_configuration(config_path)) return {};
  if (is_empty_file_at(directory.get(), file_name)) {
    if (auto replaced = file->commit(file_name, Durability::synced); !replaced) {
      return std::unexpected(git_io_error(replaced.error()));
    }
    return {};
  }
  // A link that leads nowhere, say: not ours to replace, nor to write through.
  return std::unexpected(git_io_error(EEXIST));
}

}  // namespace kiv
