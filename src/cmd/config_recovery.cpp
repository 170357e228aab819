#include "cmd/config_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "config/load.h"
#include "tomldoc/document.h"
#include "util/display_text.h"
#include "util/output.h"
#include "util/text.h"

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

std::unexpected<Error> write_failure(const ConfigWriteError& error) {
  return std::unexpected(Error(fmt::format("failed to write {}", error.display()), error.reason.os_code));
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

/// Whether a backup stands beside the file; a symbolic link there is no backup.
bool backup_exists(const std::filesystem::path& path, ConfigFileRole role) {
  auto backup = read_config_backup(ConfigFile{path, role});
  return backup && backup->has_value();
}

Result<void> restore_backup(const std::filesystem::path& path, ConfigFileRole role) {
  const ConfigFile file{path, role};
  auto bytes = read_config_backup(file);
  if (!bytes || !*bytes) {
    const Error reason = bytes ? Error(os_error_text(ENOENT), ENOENT) : bytes.error().reason;
    return std::unexpected(
        Error(fmt::format("failed to read {}: {}", escaped_path(config_backup_path(path)), reason.display()),
              reason.os_code));
  }
  if (auto written = write_config_file(file, **bytes); !written) return write_failure(written.error());
  return {};
}

Result<void> recreate_empty_overlay(const std::filesystem::path& path) {
  ConfigWriteOptions options;
  options.create_directory = true;
  if (auto written = write_config_file(ConfigFile{path, ConfigFileRole::Overlay}, "", options); !written) {
    return write_failure(written.error());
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

std::optional<std::string> check_config_parses(const std::filesystem::path& path, ConfigFileRole role) {
  auto text = read_config_file(ConfigFile{path, role});
  if (!text) return fmt::format("failed to read {}: {}", escaped_path(path), text.error().reason.display());
  if (!*text) return fmt::format("failed to read {}: {}", escaped_path(path), os_error_text(ENOENT));
  if (!is_valid_utf8(**text))
    return fmt::format("failed to read {}: the file is not valid UTF-8 text", escaped_path(path));
  auto document = tomldoc::Document::parse(**text);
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
                                                              const RepoLocalConfig& local, ConfigConsole& console) {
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
    std::optional<std::string> failure = check_config_parses(local.path, ConfigFileRole::Overlay);
    if (!failure) break;
    auto outcome = recover_broken_config(local.path, *failure, ConfigFileRole::Overlay, console);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == RecoveryOutcome::Quit) return std::optional<ConfigEditorStart>();
  }
  return std::optional<ConfigEditorStart>(start);
}

}  // namespace kiv
