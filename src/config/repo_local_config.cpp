#include "config/repo_local_config.h"

#include <string_view>
#include <system_error>

#include "git/repository.h"

namespace kiv {

namespace {

constexpr std::string_view OVERLAY_RELATIVE_PATH = ".kiv/config.toml";

}  // namespace

RepoLocalConfig repo_local_config_path(const std::optional<std::filesystem::path>& working_directory) {
  if (!working_directory) return {std::filesystem::path(OVERLAY_RELATIVE_PATH), false};
  GitRepositoryFacts facts = query_git_repository(*working_directory);
  if (facts.inside_work_tree && facts.top_level) return {*facts.top_level / OVERLAY_RELATIVE_PATH, true};
  return {*working_directory / OVERLAY_RELATIVE_PATH, false};
}

std::optional<std::filesystem::path> current_working_directory() {
  std::error_code error;
  std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return directory;
}

}  // namespace kiv
