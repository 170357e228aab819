#include "util/path_search.h"

#include <sys/stat.h>

#include <cstdlib>

namespace kiv {

namespace {

/// The first `PATH` entry joined with `name` whose status (links followed) `accepts` takes.
template <class Accepts>
std::optional<std::filesystem::path> first_in_path(std::string_view name, std::string_view path_value,
                                                   Accepts accepts) {
  while (true) {
    std::size_t colon = path_value.find(':');
    std::string_view entry = path_value.substr(0, colon);
    std::filesystem::path candidate =
        entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / std::filesystem::path(name);
    struct stat status {};
    if (stat(candidate.c_str(), &status) == 0 && accepts(status)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value) {
  return first_in_path(name, path_value, [](const struct stat& status) {
    return S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0;
  });
}

std::optional<std::filesystem::path> find_installed_in_path(std::string_view name, std::string_view path_value) {
  if (auto program = find_in_path(name, path_value)) return program;
  return first_in_path(name, path_value, [](const struct stat&) { return true; });
}

std::optional<ProgramOnPath> locate_program(std::string_view name, std::string_view path_value) {
  if (auto program = find_in_path(name, path_value)) return ProgramOnPath{*program, true};
  auto unexecutable =
      first_in_path(name, path_value, [](const struct stat& status) { return S_ISREG(status.st_mode); });
  if (!unexecutable) return std::nullopt;
  return ProgramOnPath{*unexecutable, false};
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path_value = std::getenv("PATH");
  if (path_value == nullptr) return std::nullopt;
  return find_in_path(name, path_value);
}

}  // namespace kiv
