#include "config/repo_local_config.h"

#include <string_view>
#include <system_error>

#include "git/repository.h"

namespace kiv {

namespace {

constexpr std::string_view OVERLAY_RELATIVE_PATH = ".kiv/config.toml";

}  // namespace

std::filesystem::path repo_overlay_path(const std::filesystem::path& top_level) {
  return top_level / OVERLAY_RELATIVE_PATH;
}

std::filesystem::path overlay_work_tree(const std::filesystem::path& overlay_path) {
  return overlay_path.parent_path().parent_path();
}

RepoLocalConfig repo_local_config_path(const std::optional<std::filesystem::path>& working_directory) {
  if (!working_directory) return {std::filesystem::path(OVERLAY_RELATIVE_PATH), false};
  GitRepositoryFacts facts = query_git_repository(*working_directory);
  if (facts.inside_work_tree && facts.top_level) return {repo_overlay_path(*facts.top_level), true};
  return {repo_overlay_path(*working_directory), false};
}

std::optional<std::filesystem::path> current_working_directory() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return directory;
}

}  // namespace kiv
