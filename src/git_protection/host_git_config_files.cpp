/*
 * Works out which configuration files the host's git reads for the system and the user, and
 * whether their text could lead git to further paths. The lookup first gives up on environments
 * where the answer would be uncertain, then identifies the git binary and takes the system file's
 * path from a cache tied to that binary, or asks git and stores the reply. The second step reads
 * the listed files and searches their text. Doubt leads to no list in the first step and to true
 * in the second, so a caller must treat an empty optional as unknown, not as no files.
 */
#include "git_protection/host_git_config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "process/child_process.h"
#include "util/atomic_file.h"
#include "util/directory_fd.h"
#include "util/file_io.h"
#include "util/path_search.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;
constexpr std::size_t MAX_CACHE_BYTES = 8 * 1024;
// First line of a cache file; changing it makes every file written before fail the prefix check,
// so the path is learnt again.
constexpr std::string_view CACHE_HEADER = "kiv git system configuration 1";

// The returned view points into `environment`, which must outlive it. The first match wins, and
// "HOME=" yields an empty view rather than nothing.
std::optional<std::string_view> variable(const std::vector<std::string>& environment, std::string_view name) {
  for (const std::string& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

/// The git that starts for "git": the first program `PATH` holds under that name, with what
/// identifies this build of it. Nothing for a script, which may start git any way it likes.
struct GitProgram {
  fs::path path;
  std::string identity;
};

// The first runnable candidate decides: if it cannot be opened or is no ELF file, the search ends
// instead of trying a later one that would not be what starts.
std::optional<GitProgram> git_program(std::string_view path_value) {
  for (const ProgramOnPath& candidate : programs_on_path("git", path_value)) {
    if (candidate.kind != ProgramOnPath::Kind::runnable) continue;
    // O_NONBLOCK keeps a FIFO from blocking the open; the type, identity and magic bytes are then
    // all taken from this one descriptor.
    UniqueFd file(open(candidate.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    char magic[4];
    if (pread(file.get(), magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic) ||
        std::string_view(magic, sizeof magic) != "\177ELF") {
      return std::nullopt;
    }
    // The cache separates its fields by newlines, so such a path could not be stored
    // unambiguously.
    if (candidate.path.string().find('\n') != std::string::npos) return std::nullopt;
    // Replacing or rewriting the binary changes at least one of these fields, and the cached path
    // then no longer matches.
    return GitProgram{candidate.path, fmt::format("{} {} {} {}.{} {}.{}", status.st_dev, status.st_ino, status.st_size,
                                                  status.st_mtim.tv_sec, status.st_mtim.tv_nsec, status.st_ctim.tv_sec,
                                                  status.st_ctim.tv_nsec)};
  }
  return std::nullopt;
}

std::string cache_text(const GitProgram& git, const fs::path& system) {
  return fmt::format("{}\n{}\n{}\n{}\n", CACHE_HEADER, git.path.string(), git.identity, system.string());
}

std::optional<fs::path> cached_system_file(const fs::path& cache_file, const GitProgram& git) {
  UniqueFd directory = open_private_directory(cache_file.parent_path());
  if (!directory) return std::nullopt;
  auto text = read_regular_file_at(directory.get(), cache_file.filename().string(), MAX_CACHE_BYTES);
  if (!text) return std::nullopt;
  const std::string prefix = fmt::format("{}\n{}\n{}\n", CACHE_HEADER, git.path.string(), git.identity);
  if (!text->starts_with(prefix) || !text->ends_with('\n')) return std::nullopt;
  // With "/etc/gitconfig\n" after the prefix, this leaves "/etc/gitconfig". If nothing follows the
  // prefix, the length wraps round to the maximum, `substr` clamps it, and the empty view is
  // refused below.
  const std::string_view system = std::string_view(*text).substr(prefix.size(), text->size() - prefix.size() - 1);
  if (system.empty() || system.front() != '/' || system.find('\n') != std::string_view::npos) return std::nullopt;
  return fs::path(std::string(system));
}

/// Asks git where its system configuration is: `git config --system --edit` names the file to
/// its editor, here one that prints the name. Git neither creates nor reads it for that.
std::optional<fs::path> learn_system_file(const std::vector<std::string>& environment) {
  CaptureOptions options;
  options.environment = environment;
  options.environment->emplace_back("GIT_EDITOR=printf '%s\\n'");
  // Started in "/", git finds no repository around the caller's directory; `host_git_config_files`
  // has already ruled out one in "/" itself.
  options.working_directory.emplace(1, '/');
  options.new_session = true;
  options.max_output_bytes = 64 * 1024;
  auto answer = run_captured({"git", "config", "--system", "--edit"}, options);
  if (!answer || !answer->status.success() || answer->stdout_truncated) return std::nullopt;
  std::string_view line = answer->stdout_text;
  if (!line.ends_with('\n')) return std::nullopt;
  line.remove_suffix(1);
  // The explicit length 2 keeps the NUL in the searched set, since a plain literal would end
  // before it.
  if (line.empty() || line.front() != '/' ||
      line.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return fs::path(std::string(line));
}

void keep_system_file(const fs::path& cache_file, const GitProgram& git, const fs::path& system) {
  UniqueFd directory = open_private_directory(cache_file.parent_path());
  if (!directory) return;
  // Only a hint for the next run: a lost or torn file is learnt again.
  (void)atomic_write_file_at(directory.get(), cache_file.filename().string(), cache_text(git, system), 0600,
                             Durability::none);
}

// Any failure other than ENOENT counts as existing, and so does a dangling link, because `lstat`
// does not follow it.
bool exists_no_follow(const char* path) {
  struct stat status {};
  return lstat(path, &status) == 0 || errno != ENOENT;
}

}  // namespace

// A plain substring search that errs towards true: "[includeIf" matches, but so does the word
// "include" in a comment.
bool may_name_git_paths(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("include") != std::string::npos || lower.find("hookspath") != std::string::npos ||
         lower.find("worktree") != std::string::npos;
}

std::optional<std::vector<fs::path>> host_git_config_files(const HostGitConfigSetting& setting) {
  const std::vector<std::string>& environment = setting.environment;
  // Each of these changes which files git reads, so mere presence is enough to give up, whatever
  // the value.
  for (std::string_view name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM", "GIT_CONFIG_NOSYSTEM"}) {
    if (variable(environment, name)) return std::nullopt;
  }
  const std::optional<std::string_view> home = variable(environment, "HOME");
  if (!home || !home->starts_with('/')) return std::nullopt;
  // Git asked in "/" reads a repository's configuration too when "/" holds one.
  if (exists_no_follow("/.git") || exists_no_follow("/HEAD")) return std::nullopt;
  // Git, asked in "/", would read a relative one from there.
  const std::optional<std::string_view> xdg = variable(environment, "XDG_CONFIG_HOME");
  if (xdg && !xdg->empty() && !xdg->starts_with('/')) return std::nullopt;
  const std::optional<GitProgram> git = git_program(setting.path_value);
  if (!git) return std::nullopt;
  std::optional<fs::path> system;
  if (setting.cache_file) system = cached_system_file(*setting.cache_file, *git);
  if (!system) {
    system = learn_system_file(environment);
    if (!system) return std::nullopt;
    if (setting.cache_file) keep_system_file(*setting.cache_file, *git, *system);
  }
  const fs::path home_path{std::string(*home)};
  // With HOME=/home/u and XDG_CONFIG_HOME unset or empty, the last two are
  // /home/u/.config/git/config and /home/u/.gitconfig. None is checked for existence here.
  return std::vector<fs::path>{
      *system,
      xdg && !xdg->empty() ? fs::path(std::string(*xdg)) / "git" / "config" : home_path / ".config" / "git" / "config",
      home_path / ".gitconfig"};
}

bool host_git_config_may_name_paths(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    auto text = read_regular_file(file, MAX_CONFIG_BYTES);
    if (!text) {
      // Git passes by a file that is not there, as it does one under a file.
      if (text.error().os_code == ENOENT || text.error().os_code == ENOTDIR) continue;
      // Text that could not be read cannot be ruled out.
      return true;
    }
    if (may_name_git_paths(*text)) return true;
  }
  return false;
}

}  // namespace kiv
