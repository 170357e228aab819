#include "util/path_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kiv {

namespace {

/// Calls `visit` with each `PATH` entry joined with `name` that exists (links followed) and
/// its status, in order, until `visit` returns true; that candidate is returned. A relative
/// entry (an empty one too, which means the current directory) is passed by: kiv works in the
/// workspace, whose files the sandbox writes, and must never start a program from there.
template <class Visit>
std::optional<std::filesystem::path> first_in_path(std::string_view name, std::string_view path_value, Visit visit) {
  while (true) {
    std::size_t colon = path_value.find(':');
    std::string_view entry = path_value.substr(0, colon);
    std::filesystem::path candidate = std::filesystem::path(entry) / std::filesystem::path(name);
    struct stat status {};
    if (entry.starts_with('/') && stat(candidate.c_str(), &status) == 0 && visit(candidate, status)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value) {
  return first_in_path(name, path_value, [](const std::filesystem::path&, const struct stat& status) {
    return S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
  });
}

std::optional<std::filesystem::path> find_installed_in_path(std::string_view name, std::string_view path_value) {
  if (auto program = find_in_path(name, path_value)) return program;
  return first_in_path(name, path_value, [](const std::filesystem::path&, const struct stat&) { return true; });
}

std::vector<ProgramOnPath> programs_on_path(std::string_view name, std::string_view path_value) {
  std::vector<ProgramOnPath> found;
  (void)first_in_path(name, path_value, [&](const std::filesystem::path& candidate, const struct stat& status) {
    ProgramOnPath program{candidate, ProgramOnPath::Kind::runnable};
    if (S_ISDIR(status.st_mode)) {
      program.kind = ProgramOnPath::Kind::directory;
    } else if (!S_ISREG(status.st_mode) || faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) != 0) {
      // A mode with an execute bit may still not let us run it (another owner's, a noexec mount).
      program.kind = ProgramOnPath::Kind::not_executable;
    }
    found.push_back(std::move(program));
    return false;
  });
  return found;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path_value = std::getenv("PATH");
  if (path_value == nullptr) return std::nullopt;
  return find_in_path(name, path_value);
}

}  // namespace kiv
