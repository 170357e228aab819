#include "config/repo_local_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "git/repository.h"
#include "util/error.h"

namespace kiv {

namespace {

constexpr std::string_view OVERLAY_RELATIVE_PATH = ".kiv/config.toml";

// The top level git named, opened now and held: from here on it is this directory, whatever
// its path comes to name. It must still be a work tree's top level (hold a `.git`): a
// directory swapped in under the name since git looked is not one.
void open_root(RepoLocalConfig& local, const std::filesystem::path& top_level) {
  UniqueFd root(open(top_level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    local.root_refusal = fmt::format("its top level could not be opened ({})", os_error_text(errno));
    return;
  }
  struct stat status {};
  if (fstatat(root.get(), ".git", &status, AT_SYMLINK_NOFOLLOW) != 0) {
    local.root_refusal = "its top level is no longer a git work tree's";
    return;
  }
  local.root = std::make_shared<const UniqueFd>(std::move(root));
}

}  // namespace

std::filesystem::path repo_overlay_path(const std::filesystem::path& top_level) {
  return top_level / OVERLAY_RELATIVE_PATH;
}

std::filesystem::path overlay_work_tree(const std::filesystem::path& overlay_path) {
  return overlay_path.parent_path().parent_path();
}

RepoLocalConfig repo_local_config_path(const std::optional<std::filesystem::path>& working_directory) {
  RepoLocalConfig local;
  if (!working_directory) {
    local.path = OVERLAY_RELATIVE_PATH;
    return local;
  }
  GitRepositoryFacts facts = query_git_repository(*working_directory);
  if (!facts.inside_work_tree || !facts.top_level) {
    local.path = repo_overlay_path(*working_directory);
    return local;
  }
  local.path = repo_overlay_path(*facts.top_level);
  local.in_repository = true;
  open_root(local, *facts.top_level);
  return local;
}

ConfigFile overlay_config_file(const RepoLocalConfig& local) {
  return ConfigFile{local.path, ConfigFileRole::Overlay, local.root};
}

std::optional<std::string> overlay_refusal(const RepoLocalConfig& local) {
  if (!local.in_repository) return std::nullopt;
  if (local.root_refusal) return local.root_refusal;
  if (!local.root) return "its top level is not open";
  auto read = read_config_file(overlay_config_file(local));
  if (read || !read.error().link) return std::nullopt;
  return read.error().path == local.path ? ".kiv/config.toml is a symbolic link" : ".kiv is a symbolic link";
}

std::optional<std::filesystem::path> current_working_directory() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return directory;
}

}  // namespace kiv
