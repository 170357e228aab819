#include "run/sandbox_git_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "git/repository.h"
#include "util/output.h"
#include "util/unique_fd.h"

namespace kiv {

std::string sandbox_git_config_text(std::string_view name, std::string_view email, std::string_view signing_key) {
  return fmt::format(
      "[user]\n    name = {}\n    email = {}\n    signingkey = {}\n[commit]\n    gpgsign = true\n[gpg]\n    format = "
      "ssh\n",
      name, email, signing_key);
}

Result<void> bootstrap_git_identity(const std::filesystem::path& config_path, std::string_view signing_key_path) {
  auto git_failure = [](int error_number) {
    return std::unexpected(Error(fmt::format("git I/O error: {}", os_error_text(error_number)), error_number));
  };
  struct stat status {};
  if (stat(config_path.c_str(), &status) == 0) return {};
  std::error_code error;
  if (config_path.has_parent_path()) std::filesystem::create_directories(config_path.parent_path(), error);
  if (error) return git_failure(error.value());
  std::string name = git_config_global_get("user.name").value_or(std::string(FALLBACK_GIT_NAME));
  std::string email = git_config_global_get("user.email").value_or(std::string(FALLBACK_GIT_EMAIL));
  // Created exclusively with its final mode: the file never exists with wider permissions and
  // a planted symbolic link is refused rather than written through.
  UniqueFd fd(open(config_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return git_failure(errno);
  auto written = write_all(fd.get(), sandbox_git_config_text(name, email, signing_key_path));
  int failure = written ? (fchmod(fd.get(), 0600) == 0 ? 0 : errno) : written.error().os_code;
  if (failure != 0) {
    // A half-written file would be kept forever (it is only written when absent).
    unlink(config_path.c_str());
    return git_failure(failure);
  }
  return {};
}

}  // namespace kiv
