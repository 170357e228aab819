#include "cmd/config_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "config/config_backup.h"
#include "config/load.h"
#include "tomldoc/document.h"
#include "util/atomic_file.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {


Result<std::optional<std::string>> read_stdin_line() {
  // One byte at a time, so nothing after the answer is taken from standard input: the
  // external editor started next inherits it.
  std::string line;
  bool got_any = false;
  while (true) {
    char byte = 0;
    ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure("failed to read standard input", errno);
    }
    if (got == 0) break;
    got_any = true;
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  if (!got_any) return std::optional<std::string>();
  return line;
}

Result<ExitStatus> run_editor_child(const std::string& program, const std::filesystem::path& file) {
  auto child = Child::spawn(SpawnRequest({program, file.string()}));
  if (!child) {
    return std::unexpected(
        Error(fmt::format("failed to start editor {}: {}", quoted_for_message(program), child.error().display()),
              child.error().os_code));
  }
  return child->wait();
}

/// The directory that holds a configuration file, opened so that later steps work on it by
/// name. The overlay's directory lies in the workspace and is opened without following a
/// link; the global file's directory is the user's own.
Result<UniqueFd> open_config_directory(const std::filesystem::path& path, ConfigFileRole role, bool create) {
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (role == ConfigFileRole::Overlay) {
    std::filesystem::path root = directory.has_parent_path() ? directory.parent_path() : std::filesystem::path(".");
    std::filesystem::path below = directory.filename();
    if (below.empty() || below == "." || below == "..") {
      root = directory;
      below = ".";
    }
    auto opened = open_directory_beneath(root, below, LinkInPath::refuse,
                                         create ? MissingDirectories::create : MissingDirectories::fail);
    if (!opened) {
      return std::unexpected(Error(
          fmt::format("failed to open {}: {}", escaped_path(directory), opened.error().display()), opened.error().os_code));
    }
    return opened;
  }
  if (create) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return os_failure(fmt::format("failed to create {}", escaped_path(directory)), error.value());
  }
  UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_failure(fmt::format("failed to open {}", escaped_path(directory)), errno);
  return fd;
}

/// Whether a backup stands beside the file; a symbolic link there is no backup.
bool backup_exists(const std::filesystem::path& path, ConfigFileRole role) {
  auto directory = open_config_directory(path, role, false);
  if (!directory) return false;
  const std::string name = config_backup_path(path).filename().string();
  struct stat status {};
  if (fstatat(directory->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return !S_ISLNK(status.st_mode);
}

Result<std::string> read_backup_at(int dir_fd, const std::string& name) {
  UniqueFd fd(openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_failure(errno);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return os_failure(errno);
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  std::string content;
  char buffer[65536];
  while (true) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (got == 0) return content;
    if (content.size() + static_cast<std::size_t>(got) > MAX_CONFIG_FILE_BYTES)
      return fail("file is larger than {} bytes", MAX_CONFIG_FILE_BYTES);
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

/// The permission bits of the regular file `name` in `dir_fd` (a link not followed), to
/// keep them when the file is replaced.
std::optional<unsigned> existing_mode(int dir_fd, const std::string& name) {
  struct stat status {};
  if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
    return std::nullopt;
  return static_cast<unsigned>(status.st_mode & 07777);
}

Result<void> restore_backup(const std::filesystem::path& path, ConfigFileRole role) {
  const std::filesystem::path backup = config_backup_path(path);
  auto directory = open_config_directory(path, role, false);
  if (!directory) return std::unexpected(directory.error());
  auto bytes = read_backup_at(directory->get(), backup.filename().string());
  if (!bytes) {
    return std::unexpected(Error(fmt::format("failed to read {}: {}", escaped_path(backup), bytes.error().display()),
                                 bytes.error().os_code));
  }
  const std::string name = path.filename().string();
  std::optional<unsigned> mode = existing_mode(directory->get(), name);
  if (!mode && role == ConfigFileRole::Global) mode = 0600;
  if (auto written = atomic_write_file_at(directory->get(), name, *bytes, mode); !written) {
    return std::unexpected(Error(fmt::format("failed to write {}: {}", escaped_path(path), written.error().display()),
                                 written.error().os_code));
  }
  return {};
}

Result<void> recreate_empty_overlay(const std::filesystem::path& path) {
  auto directory = open_config_directory(path, ConfigFileRole::Overlay, true);
  if (!directory) return std::unexpected(directory.error());
  const std::string name = path.filename().string();
  if (auto written = atomic_write_file_at(directory->get(), name, "", existing_mode(directory->get(), name)); !written) {
    return std::unexpected(Error(fmt::format("failed to write {}: {}", escaped_path(path), written.error().display()),
                                 written.error().os_code));
  }
  return {};
}

std::string menu_line(bool has_backup, ConfigFileRole role) {
  std::string line = "Recovery: [E]dit";
  if (has_backup) line += "  [R]estore backup";
  line += role == ConfigFileRole::Global ? "  [D]efault config" : "  [D]elete and recreate empty local overlay";
  line += "  [Q]uit\n";
  return line;
}

std::string external_editor(const ConfigConsole& console) {
  std::optional<std::string> value = console.getenv("EDITOR");
  if (value && is_valid_utf8(*value)) return *value;
  return "vi";
}

bool path_exists(const std::filesystem::path& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

}  // namespace

std::optional<std::string> check_config_parses(const std::filesystem::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    // Said here so the reason never repeats the path unescaped.
    return fmt::format("failed to read {}: not a regular file", escaped_path(path));
  }
  auto text = read_regular_file(path, MAX_CONFIG_FILE_BYTES);
  if (!text) return fmt::format("failed to read {}: {}", escaped_path(path), text.error().display());
  if (!is_valid_utf8(*text)) return fmt::format("failed to read {}: the file is not valid UTF-8 text", escaped_path(path));
  auto document = tomldoc::Document::parse(*text);
  if (!document) return fmt::format("{}\n\n{}", escaped_path(path), document.error().display());
  return std::nullopt;
}

bool answer_is_yes(std::string_view answer) {
  const std::string lowered = ascii_lowercase(trim_unicode_whitespace(answer));
  return lowered.empty() || lowered == "y" || lowered == "yes";
}

ConfigConsole ConfigConsole::real() {
  ConfigConsole console;
  console.write = [](std::string_view text) -> Result<void> {
    auto written = write_stderr(text);
    if (!written) return os_failure("failed to write standard error", written.error().os_code);
    return {};
  };
  console.read_line = read_stdin_line;
  console.run_editor = run_editor_child;
  console.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  return console;
}

Result<RecoveryOutcome> recover_broken_config(const std::filesystem::path& path, std::string_view failure,
                                              ConfigFileRole role, ConfigConsole& console) {
  const std::string shown_path = escaped_path(path);
  while (true) {
    const bool has_backup = backup_exists(path, role);
    std::string menu = fmt::format("[kiv] Failed to parse {}\n{}\n", shown_path, failure);
    menu += menu_line(has_backup, role);
    menu += "Choose recovery action: ";
    if (auto written = console.write(menu); !written) return std::unexpected(written.error());

    auto line = console.read_line();
    if (!line) return std::unexpected(line.error());
    if (!*line) {
      // End of input: nobody is there to choose, so nothing is changed.
      if (auto written = console.write("\n"); !written) return std::unexpected(written.error());
      return RecoveryOutcome::Quit;
    }
    const std::string answer = ascii_lowercase(trim_unicode_whitespace(**line));

    if (answer == "e" || answer == "edit") {
      auto status = console.run_editor(external_editor(console), path);
      if (!status) return std::unexpected(status.error());
      if (!status->success()) return fail("editor exited with status {}", status->display());
      continue;
    }
    if ((answer == "r" || answer == "restore") && has_backup) {
      if (auto restored = restore_backup(path, role); !restored) return std::unexpected(restored.error());
      if (auto written = console.write(fmt::format("[kiv] Restored backup for {}\n", shown_path)); !written)
        return std::unexpected(written.error());
      return RecoveryOutcome::Fixed;
    }
    if (answer == "d" || answer == "default" || answer == "delete") {
      std::string done;
      if (role == ConfigFileRole::Global) {
        if (auto created = write_default_config(path); !created) {
          return std::unexpected(Error(fmt::format("failed to write {}: {}", shown_path, created.error().display()),
                                       created.error().os_code));
        }
        done = fmt::format("[kiv] Recreated default config at {}\n", shown_path);
      } else {
        if (auto created = recreate_empty_overlay(path); !created) return std::unexpected(created.error());
        done = fmt::format("[kiv] Recreated empty local overlay at {}\n", shown_path);
      }
      if (auto written = console.write(done); !written) return std::unexpected(written.error());
      return RecoveryOutcome::Fixed;
    }
    if (answer == "q" || answer == "quit") return RecoveryOutcome::Quit;
    if (auto written = console.write("[kiv] Unknown choice. Please pick E, R, D, or Q.\n"); !written)
      return std::unexpected(written.error());
  }
}

Result<std::optional<ConfigEditorStart>> prepare_config_files(const std::filesystem::path& global_path,
                                                              const std::optional<std::filesystem::path>& working_directory,
                                                              ConfigConsole& console) {
  ConfigEditorStart start;
  const std::string shown_global = escaped_path(global_path);
  if (!path_exists(global_path)) {
    if (auto written = console.write(
            fmt::format("[kiv] No config found at {}\nCreate a starter config now? [Y/n] ", shown_global));
        !written) {
      return std::unexpected(written.error());
    }
    auto line = console.read_line();
    if (!line) return std::unexpected(line.error());
    if (answer_is_yes(line->value_or(""))) {
      if (auto created = write_default_config(global_path); !created) {
        return std::unexpected(Error(fmt::format("failed to write {}: {}", shown_global, created.error().display()),
                                     created.error().os_code));
      }
      if (auto written = console.write(fmt::format("[kiv] Created starter config at {}\n", shown_global)); !written)
        return std::unexpected(written.error());
      start.created_starter = true;
    } else {
      if (auto written =
              console.write("[kiv] No config created. See config/config.example.toml for a starting point.\n");
          !written) {
        return std::unexpected(written.error());
      }
      return std::optional<ConfigEditorStart>();
    }
  }

  const RepoLocalConfig local = repo_local_config_path(working_directory);
  while (true) {
    if (std::optional<std::string> failure = check_config_parses(global_path)) {
      auto outcome = recover_broken_config(global_path, *failure, ConfigFileRole::Global, console);
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome == RecoveryOutcome::Quit) return std::optional<ConfigEditorStart>();
      continue;
    }
    if (!local.in_repository) break;
    struct stat status {};
    if (lstat(local.path.c_str(), &status) != 0) break;
    std::optional<std::string> failure = check_config_parses(local.path);
    if (!failure) break;
    auto outcome = recover_broken_config(local.path, *failure, ConfigFileRole::Overlay, console);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == RecoveryOutcome::Quit) return std::optional<ConfigEditorStart>();
  }
  return std::optional<ConfigEditorStart>(start);
}

}  // namespace kiv
