/*
 * Cuts text into views at a separator and opens directories below a root descriptor, refusing
 * links.
 */
#include "git_protection/census_paths.h"

#include "util/directory_fd.h"

namespace kiv {

// An empty text gives one empty piece; "a//b" gives "a", "" and "b".
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

Result<UniqueFd> open_below(int root_fd, const std::filesystem::path& relative) {
  return open_directory_beneath(root_fd, relative, LinkInPath::refuse, MissingDirectories::fail);
}

}  // namespace kiv
