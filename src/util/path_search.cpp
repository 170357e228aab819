#include "util/path_search.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kiv {

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value) {
  while (true) {
    std::size_t colon = path_value.find(':');
    std::string_view entry = path_value.substr(0, colon);
    std::filesystem::path candidate =
        entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / std::filesystem::path(name);
    struct stat status {};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path_value = std::getenv("PATH");
  if (path_value == nullptr) return std::nullopt;
  return find_in_path(name, path_value);
}

}  // namespace kiv
