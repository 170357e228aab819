#include "cmd/config_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "config/layered_toml.h"
#include "config/load.h"
#include "config/parse.h"
#include "tomldoc/document.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/life_file.h"
#include "util/output.h"
#include "util/paths.h"
#include "util/private_run_file.h"
#include "util/text.h"

namespace kiv {

namespace {

/// Names the overlay's private copies in the runtime directory, with the process id after it.
constexpr std::string_view OVERLAY_COPY_PREFIX = "overlay-edit-";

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

Result<ExitStatus> run_editor_child(const std::vector<std::string>& argv) {
  auto child = Child::spawn(SpawnRequest(argv));
  if (!child) {
    return std::unexpected(
        Error(fmt::format("failed to start editor {}: {}", quoted_for_message(argv.front()), child.error().display()),
              child.error().os_code));
  }
  return child->wait();
}

/// Whether a backup stands beside the file; a symbolic link there is no backup.
bool backup_exists(const ConfigFile& file) {
  auto backup = read_config_backup(file);
  return backup && backup->has_value();
}

/// The link that makes the overlay unusable (`.kiv` or the file itself); nothing for the
/// global file and for an overlay that can be read and written.
std::optional<std::filesystem::path> overlay_link(const ConfigFile& file) {
  if (file.role != ConfigFileRole::Overlay) return std::nullopt;
  auto read = read_config_file(file);
  if (read || !read.error().link) return std::nullopt;
  return read.error().path;
}

// Puts the backup back; the copy that holds the bytes it replaced, when there were any.
Result<std::optional<std::filesystem::path>> restore_backup(const ConfigFile& file) {
  auto bytes = read_config_backup(file);
  if (!bytes || !*bytes) {
    const Error reason = bytes ? Error(os_error_text(ENOENT), ENOENT) : bytes.error().reason;
    return std::unexpected(
        Error(fmt::format("failed to read {}: {}", escaped_path(config_backup_path(file.path)), reason.display()),
              reason.os_code));
  }
  // The file being replaced may hold hand edits made since the last save: they are kept.
  ConfigWriteOptions options;
  options.keep_copy = ConfigCopyKind::broken;
  auto written = write_config_file(file, **bytes, options);
  if (!written) return write_failure(written.error());
  return written->kept_copy;
}

// Replaces the file with the starter text (global) or an empty overlay, keeping what it
// replaces as "<name>.broken-<n>"; the line that says what was done.
Result<std::string> recreate(const ConfigFile& file) {
  const std::string shown_path = escaped_path(file.path);
  auto before = read_config_file(file);
  ConfigWriteOptions options;
  options.create_directory = true;
  options.keep_copy = ConfigCopyKind::broken;
  options.replace_links = file.role == ConfigFileRole::Overlay;
  const std::string_view text = file.role == ConfigFileRole::Global ? starter_config_text() : std::string_view();
  auto written = write_config_file(file, text, options);
  if (!written) return write_failure(written.error());
  std::string done = file.role == ConfigFileRole::Global
                         ? fmt::format("[kiv] Recreated default config at {}", shown_path)
                         : fmt::format("[kiv] Recreated empty local overlay at {}", shown_path);
  if (written->kept_copy) {
    done += fmt::format(" (the previous file is kept as {})", escaped_path(*written->kept_copy));
  } else if (!before && before.error().link) {
    done += fmt::format(" (the symbolic link {} was removed; its target was not touched)",
                        escaped_path(before.error().path));
  }
  return done + "\n";
}

std::string menu_line(bool has_backup, bool linked, ConfigFileRole role) {
  std::string line = "Recovery: ";
  if (!linked) line += "[E]dit  ";
  if (has_backup) line += "[R]estore backup  ";
  line += role == ConfigFileRole::Global ? "[D]efault config" : "[D]elete and recreate empty local overlay";
  line += "  [Q]uit\n";
  return line;
}

std::string external_editor(const ConfigConsole& console) {
  std::optional<std::string> value = console.getenv("EDITOR");
  if (value && is_valid_utf8(*value)) return *value;
  return "vi";
}

bool has_white_space(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

/// How the external editor's run ended.
enum class EditorRun { Finished, Failed };

// A failing editor (it did not start, or it exited unsuccessfully) is said once and the menu
// comes back: the user can fix `EDITOR` or choose another way.
Result<EditorRun> run_external_editor(ConfigConsole& console, const std::filesystem::path& path) {
  const std::string editor = external_editor(console);
  auto status = console.run_editor(editor_command(editor, path));
  std::string said;
  if (!status) {
    said = fmt::format("[kiv] {}\n", status.error().display());
  } else if (status->success()) {
    return EditorRun::Finished;
  } else if (status->exited) {
    said = fmt::format("[kiv] the editor exited with status {}\n", status->code);
  } else {
    said = fmt::format("[kiv] the editor ended with {}\n", status->display());
  }
  if (has_white_space(editor)) {
    said += fmt::format(
        "[kiv] EDITOR={} holds white space, so it runs as a shell command: put quotes around a path with blanks "
        "in it, as in EDITOR='\"/opt/my editor/edit\" --wait'\n",
        quoted_for_message(editor));
  }
  if (auto written = console.write(said); !written) return std::unexpected(written.error());
  return EditorRun::Failed;
}

// The overlay's edit: the text read through `.kiv`'s descriptor goes to a private copy, the
// editor works on the copy, and the result goes back through the writer only while the
// overlay still holds what was copied. A refused write-back is said and leaves the overlay
// as it is; the menu then checks it again.
Result<void> edit_overlay_copy(const ConfigFile& file, ConfigConsole& console) {
  auto original = read_config_file(file);
  if (!original) {
    if (original.error().link) return {};
    return std::unexpected(
        Error(fmt::format("failed to read {}", original.error().display()), original.error().reason.os_code));
  }
  const std::string text = original->value_or("");
  auto runtime = console.runtime_directory();
  if (!runtime) return std::unexpected(runtime.error());
  // Another kiv judges the copy by this process's life file: it is held first, let go last.
  auto life = LifeFile::hold(*runtime, console.process_id);
  if (!life) {
    return std::unexpected(
        Error(fmt::format("failed to copy the overlay for editing: {}", life.error().display()), life.error().os_code));
  }
  auto copy = write_private_run_file(*runtime, OVERLAY_COPY_PREFIX, console.process_id, text);
  if (!copy) {
    return std::unexpected(
        Error(fmt::format("failed to copy the overlay for editing: {}", copy.error().display()), copy.error().os_code));
  }
  auto run = run_external_editor(console, copy->path());
  if (!run) return std::unexpected(run.error());
  // What a failed editor left in the copy is not the user's choice: the overlay stays.
  if (*run == EditorRun::Failed) return {};
  auto edited = read_regular_file(copy->path(), MAX_CONFIG_FILE_BYTES);
  if (!edited) {
    return std::unexpected(Error(
        fmt::format("failed to read the edited copy {}: {}", escaped_path(copy->path()), edited.error().display()),
        edited.error().os_code));
  }
  if (*edited == text) return {};
  ConfigWriteOptions options;
  options.expect = ContentDigest::of(*original);
  auto written = write_config_file(file, *edited, options);
  if (written) return {};
  if (written.error().kind == ConfigWriteError::Kind::ChangedOnDisk || written.error().link) {
    return console.write(fmt::format("[kiv] Your edit was not written: {}\n", written.error().display()));
  }
  return write_failure(written.error());
}

}  // namespace

std::optional<std::string> check_config_parses(const ConfigFile& file) {
  const std::string shown_path = escaped_path(file.path);
  auto text = read_config_file(file);
  if (!text) return fmt::format("failed to read {}: {}", shown_path, text.error().reason.display());
  if (!*text) return fmt::format("failed to read {}: {}", shown_path, os_error_text(ENOENT));
  if (!is_valid_utf8(**text)) return fmt::format("failed to read {}: the file is not valid UTF-8 text", shown_path);
  auto document = tomldoc::Document::parse(**text);
  if (!document) return fmt::format("{}\n\n{}", shown_path, document.error().display());
  return std::nullopt;
}

bool answer_is_yes(std::string_view answer) {
  const std::string lowered = ascii_lowercase(trim_unicode_whitespace(answer));
  return lowered.empty() || lowered == "y" || lowered == "yes";
}

std::vector<std::string> editor_command(std::string_view editor, const std::filesystem::path& file) {
  if (!has_white_space(editor)) return {std::string(editor), file.string()};
  return {"/bin/sh", "-c", std::string(editor) + " \"$@\"", std::string(editor), file.string()};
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
  console.runtime_directory = [] { return runtime_dir(); };
  console.process_id = static_cast<std::uint32_t>(getpid());
  return console;
}

Result<RecoveryOutcome> recover_broken_config(const ConfigFile& file, std::string_view failure,
                                              ConfigConsole& console) {
  const std::string shown_path = escaped_path(file.path);
  std::string failure_text(failure);
  while (true) {
    const std::optional<std::filesystem::path> link = overlay_link(file);
    const bool has_backup = !link && backup_exists(file);
    std::string menu = fmt::format("[kiv] Failed to parse {}\n{}\n", shown_path, failure_text);
    if (link) {
      menu += fmt::format(
          "[kiv] Edit and restore are not offered: {} is a symbolic link, and the repository overlay is never read "
          "or written through one.\n",
          escaped_path(*link));
    }
    menu += menu_line(has_backup, link.has_value(), file.role);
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

    if ((answer == "e" || answer == "edit") && !link) {
      if (file.role == ConfigFileRole::Overlay) {
        if (auto edited = edit_overlay_copy(file, console); !edited) return std::unexpected(edited.error());
      } else if (auto edited = run_external_editor(console, file.path); !edited) {
        return std::unexpected(edited.error());
      }
      std::optional<std::string> now = check_config_parses(file);
      if (!now) return RecoveryOutcome::Fixed;
      failure_text = std::move(*now);
      continue;
    }
    if ((answer == "r" || answer == "restore") && has_backup) {
      auto restored = restore_backup(file);
      if (!restored) return std::unexpected(restored.error());
      std::string done = fmt::format("[kiv] Restored backup for {}", shown_path);
      if (*restored) done += fmt::format(" (the previous file is kept as {})", escaped_path(**restored));
      if (auto written = console.write(done + "\n"); !written) return std::unexpected(written.error());
      return RecoveryOutcome::Fixed;
    }
    if (answer == "d" || answer == "default" || answer == "delete") {
      auto done = recreate(file);
      if (!done) return std::unexpected(done.error());
      if (auto written = console.write(*done); !written) return std::unexpected(written.error());
      return RecoveryOutcome::Fixed;
    }
    if (answer == "q" || answer == "quit") return RecoveryOutcome::Quit;
    const std::string_view unknown =
        link ? "[kiv] Unknown choice. Please pick D or Q.\n" : "[kiv] Unknown choice. Please pick E, R, D, or Q.\n";
    if (auto written = console.write(unknown); !written) return std::unexpected(written.error());
  }
}

Result<std::optional<ConfigEditorStart>> prepare_config_files(const std::filesystem::path& global_path,
                                                              const RepoLocalConfig& local, ConfigConsole& console) {
  ConfigEditorStart start;
  const ConfigFile global{global_path, ConfigFileRole::Global};
  const std::string shown_global = escaped_path(global_path);
  struct stat status {};
  if (stat(global_path.c_str(), &status) != 0) {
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
    if (std::optional<std::string> failure = check_config_parses(global)) {
      auto outcome = recover_broken_config(global, *failure, console);
      if (!outcome) return std::unexpected(outcome.error());
      if (*outcome == RecoveryOutcome::Quit) return std::optional<ConfigEditorStart>();
      continue;
    }
    // A refused overlay is left alone: the editor says why and edits the global file.
    if (!local.in_repository || overlay_refusal(local)) break;
    const ConfigFile overlay = overlay_config_file(local);
    if (auto present = read_config_file(overlay); present && !*present) break;
    std::optional<std::string> failure = check_config_parses(overlay);
    if (!failure) break;
    auto outcome = recover_broken_config(overlay, *failure, console);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == RecoveryOutcome::Quit) return std::optional<ConfigEditorStart>();
  }
  return std::optional<ConfigEditorStart>(start);
}

}  // namespace kiv
