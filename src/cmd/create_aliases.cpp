/*
 * Installs short shell commands for starting agents, either as wrapper scripts in `~/.local/bin`,
 * as a marked block of aliases in the shell's startup file, or both. One table drives both forms:
 * each entry becomes a command line, which is then set into a script or an alias line. Parsing
 * yields the options, and the run does the wrappers first, then the aliases, then prints the
 * summaries. Two markers carry state between runs: one tells a generated script from a user's own
 * file, the other pair bounds the text that may be replaced in the startup file. The first I/O
 * error ends the run, and what was written before it stays.
 */
#include "cmd/create_aliases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agents/agent_profile.h"
#include "cmd/command_support.h"
#include "util/atomic_file.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

/// An I/O failure shown as the path it concerns, ": " and the reason.
std::unexpected<Error> io_failure(const std::filesystem::path& path, const Error& cause) {
  // The cause's `os_code` is passed on beside the new text, so the error number survives the added
  // path.
  return std::unexpected(Error(fmt::format("{}: {}", escaped_path(path), cause.display()), cause.os_code));
}

// Takes a raw errno value and gives it the same "path: reason" form through the overload above.
std::unexpected<Error> io_failure(const std::filesystem::path& path, int error_number) {
  return io_failure(path, Error(os_error_text(error_number), error_number));
}

// A directory that already exists is no error, so repeated runs pass through here unchanged.
Result<void> make_directories(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return io_failure(directory, error.value());
  return {};
}

// Mode 0755 makes the script executable, which it must be to run by name from the PATH.
Result<void> write_wrapper_script(const std::filesystem::path& target, std::string_view command) {
  // Through a temporary file and a rename: whatever stood there (another name for some other
  // file, a link) is replaced, never written through.
  if (auto written = atomic_write_file(target, wrapper_script_text(command), 0755); !written) {
    return io_failure(target, written.error());
  }
  (void)write_stdout(fmt::format("Wrote wrapper: {}\n", escaped_path(target)));
  return {};
}

// On success the three add up to the size of the alias table, as each entry lands in exactly one
// of them. `updated` covers rewritten managed scripts, even with the same text, as well as files
// and links replaced under `--force`.
struct WrapperCounts {
  int created = 0;
  int updated = 0;
  int skipped = 0;
};

// Decides per table entry by what stands at the target: nothing means create, a managed script is
// rewritten, and a foreign file or link is replaced only with `force`. Directories and special
// files are skipped even with `force`. A skip is a warning and the loop goes on; a failed write
// ends it.
Result<WrapperCounts> write_wrappers(const std::filesystem::path& home, bool force) {
  std::filesystem::path bin = home / ".local" / "bin";
  if (auto made = make_directories(bin); !made) return std::unexpected(made.error());
  WrapperCounts counts;
  for (const AliasSpec& item : alias_table()) {
    std::filesystem::path target = bin / std::string(item.name);
    std::string command = build_alias_command(item);
    struct stat status {};
    // `lstat` looks at the link itself, so a symlink is not mistaken for the file it points to and
    // a dangling one still counts as present.
    if (lstat(target.c_str(), &status) != 0) {
      if (auto written = write_wrapper_script(target, command); !written) return std::unexpected(written.error());
      ++counts.created;
    } else if (S_ISLNK(status.st_mode)) {
      if (!force) {
        warn(fmt::format("skipping {}; existing symlink (use --force to replace)", escaped_path(target)));
        ++counts.skipped;
        continue;
      }
      // Removes the link only; the file it points to is left as it was.
      if (unlink(target.c_str()) != 0) return io_failure(target, errno);
      if (auto written = write_wrapper_script(target, command); !written) return std::unexpected(written.error());
      ++counts.updated;
    } else if (S_ISDIR(status.st_mode)) {
      warn(fmt::format("skipping {}; path is a directory", escaped_path(target)));
      ++counts.skipped;
    } else if (!S_ISREG(status.st_mode)) {
      // A FIFO, socket or device was not written by us and is never opened or replaced.
      warn(fmt::format("skipping {}; not a regular file", escaped_path(target)));
      ++counts.skipped;
    } else {
      auto text = read_regular_file(target, 1024 * 1024);
      // A failed read or text that is not UTF-8 counts as not managed, so a file of unknown
      // content is kept unless `--force` is given.
      bool managed = text && is_valid_utf8(*text) && text->find(WRAPPER_MARKER) != std::string::npos;
      if (!managed && !force) {
        warn(fmt::format("skipping {}; existing non-managed file (use --force to replace)", escaped_path(target)));
        ++counts.skipped;
        continue;
      }
      if (auto written = write_wrapper_script(target, command); !written) return std::unexpected(written.error());
      ++counts.updated;
    }
  }
  return counts;
}

// The path is relative to the home directory; the fish one lies in subdirectories, which is why
// the caller creates the parent first.
std::string_view startup_file_name(ShellKind shell) {
  switch (shell) {
    case ShellKind::fish: return ".config/fish/config.fish";
    case ShellKind::zsh: return ".zshrc";
    case ShellKind::bash: return ".bashrc";
  }
  return ".bashrc";
}

// Goes by the last path component of `SHELL`, so "/usr/bin/zsh" gives zsh. An unset value or
// another shell such as "/bin/sh" is an error rather than a default, since a guess would edit the
// wrong startup file.
Result<ShellKind> detect_shell(const HostFacts& facts) {
  auto shell = facts.getenv("SHELL");
  if (shell && is_valid_utf8(*shell)) {
    std::string name = std::filesystem::path(*shell).filename().string();
    if (name == "fish") return ShellKind::fish;
    if (name == "zsh") return ShellKind::zsh;
    if (name == "bash") return ShellKind::bash;
  }
  return fail("could not autodetect shell; use --shell fish|zsh|bash");
}

/// Replaces the startup file through a temporary file beside the real file (a dotfile
/// symlink stays a symlink) and a rename, so an interrupted write never truncates it.
Result<void> replace_startup_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code error;
  // Resolving links first makes the rename land on the real file. A path that does not exist yet
  // is used as it stands, because `canonical` fails on a missing file.
  std::filesystem::path real = std::filesystem::exists(path, error) ? std::filesystem::canonical(path, error) : path;
  if (error) return io_failure(path, error.value());
  mode_t mode = 0644;
  struct stat status {};
  // The replacement is a new file, so the old permission bits are carried over; a file of mode
  // 0600 stays 0600, and a new one gets 0644.
  if (stat(real.c_str(), &status) == 0) mode = status.st_mode & 07777;
  if (auto written = atomic_write_file(real, text, mode); !written) return io_failure(path, written.error());
  return {};
}

/// Brings the alias block into the startup file; reports whether the file changed.
Result<bool> write_alias_block(const std::filesystem::path& home, const CreateAliasesOptions& options,
                               const HostFacts& facts) {
  ShellKind shell;
  if (options.shell) {
    shell = *options.shell;
  } else {
    auto detected = detect_shell(facts);
    if (!detected) return std::unexpected(detected.error());
    shell = *detected;
  }
  std::filesystem::path file = home / std::string(startup_file_name(shell));
  if (auto made = make_directories(file.parent_path()); !made) return std::unexpected(made.error());
  // A link that leads nowhere is somebody's dotfile setup gone wrong: replacing it with a
  // fresh file would hide that, writing through it would create a file who knows where.
  struct stat link_status {};
  struct stat target_status {};
  if (lstat(file.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode) &&
      stat(file.c_str(), &target_status) != 0) {
    return io_failure(file, Error("dangling symbolic link; refusing to replace it"));
  }

  std::string old_text;
  auto read = read_regular_file(file, 16 * 1024 * 1024);
  if (read) {
    old_text = std::move(*read);
  } else if (read.error().os_code != ENOENT) {
    // Only a missing file may count as empty. Going on after another read failure would replace
    // the user's whole startup file with just the alias block.
    return io_failure(file, read.error());
  }
  if (!is_valid_utf8(old_text)) return io_failure(file, Error("stream did not contain valid UTF-8"));

  std::string new_text = merge_alias_block(old_text);
  // The merge gives back identical text when the block is already current, and the file is then
  // not rewritten.
  bool changed = new_text != old_text;
  if (changed) {
    if (auto written = replace_startup_file(file, new_text); !written) return std::unexpected(written.error());
  }
  (void)write_stdout(fmt::format("Updated aliases in: {}\n", escaped_path(file)));
  return changed;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The names serve as file names and as alias names, and are put into the alias lines
// unquoted.
const std::vector<AliasSpec>& alias_table() {
  static const std::vector<AliasSpec> table = {
      {"kvco", {"--model", "opus"}, AgentKind::claude},
      {"kvcs", {"--model", "sonnet"}, AgentKind::claude},
      {"kvch", {"--model", "haiku"}, AgentKind::claude},
      {"kvpi", {}, AgentKind::pi},
      {"kvoc", {}, AgentKind::opencode},
      {"kvx", {}, AgentKind::codex},
      {"kvg", {}, AgentKind::gemini},
      {"kiv-cc-opus", {"--model", "opus"}, AgentKind::claude},
      {"kiv-cc-sonnet", {"--model", "sonnet"}, AgentKind::claude},
      {"kiv-cc-haiku", {"--model", "haiku"}, AgentKind::claude},
      {"kiv-pi", {}, AgentKind::pi},
      {"kiv-oc", {}, AgentKind::opencode},
      {"kiv-cx", {}, AgentKind::codex},
      {"kiv-gem-yolo", {}, AgentKind::gemini},
  };
  return table;
}

// Everything after `--` is for the agent: the entry for `kvco` ends in " -- --model opus", that
// for `kvpi` in a bare " --", and what the user types follows there. Extra arguments are joined
// without quoting, so table entries must not hold spaces or shell metacharacters.
std::string build_alias_command(const AliasSpec& item) {
  std::string command = fmt::format("kiv --agent {}", format_agent_kind(item.agent));
  if (!agent_profile(item.agent).default_args.empty()) command += " --defaults";
  command += " --";
  for (std::string_view argument : item.extra_args) command += fmt::format(" {}", argument);
  return command;
}

// The marker line is what `write_wrappers` later searches for, so a script without it would be
// treated as a user's file. `exec` replaces bash with the command, which thus hands its exit
// status straight to the caller, and "$@" keeps each argument whole.
std::string wrapper_script_text(std::string_view command) {
  return fmt::format("#!/usr/bin/env bash\n{}\nset -euo pipefail\nexec {} \"$@\"\n", WRAPPER_MARKER, command);
}

std::string alias_block_text() {
  std::string block = fmt::format("{}\n# Generated by `kiv create-aliases`\n", ALIAS_BLOCK_BEGIN);
  for (const AliasSpec& item : alias_table()) {
    std::string command = build_alias_command(item);
    std::string escaped;
    // A single quote cannot be escaped inside single quotes, so it closes the string, adds an
    // escaped quote and reopens it: it's becomes it'\''s.
    for (char c : command) escaped += c == '\'' ? std::string("'\\''") : std::string(1, c);
    block += fmt::format("alias {}='{}'\n", item.name, escaped);
  }
  block += fmt::format("{}\n", ALIAS_BLOCK_END);
  return block;
}

// Replaces the text from the begin marker through the end marker and keeps what surrounds it;
// without such a pair the block goes at the end. Merging a text that already holds the current
// block returns it unchanged.
std::string merge_alias_block(std::string_view old_text) {
  std::string block = alias_block_text();
  std::size_t begin = old_text.find(ALIAS_BLOCK_BEGIN);
  std::size_t end = begin == std::string_view::npos ? std::string_view::npos : old_text.find(ALIAS_BLOCK_END, begin);
  if (end != std::string_view::npos) {
    std::size_t after = end + ALIAS_BLOCK_END.size();
    // The new block ends with its own line break, so the one after the old end marker is dropped.
    // Otherwise each run would add an empty line and the text would never compare equal.
    if (old_text.substr(after).starts_with("\r\n")) {
      after += 2;
    } else if (old_text.substr(after).starts_with("\n")) {
      after += 1;
    }
    return std::string(old_text.substr(0, begin)) + block + std::string(old_text.substr(after));
  }
  if (is_blank(old_text)) return block;
  std::string merged(old_text);
  // Ends an unfinished last line and then adds an empty line: "export A=1" becomes "export A=1",
  // an empty line, and the block.
  if (!merged.ends_with('\n')) merged += '\n';
  merged += '\n';
  merged += block;
  return merged;
}

Result<void> run_create_aliases(const CreateAliasesOptions& options, const HostFacts& facts) {
  auto home = home_dir(facts);
  if (!home) return fail("could not determine home directory");
  bool wrappers = options.mode == AliasMode::wrappers || options.mode == AliasMode::both;
  bool aliases = options.mode == AliasMode::aliases || options.mode == AliasMode::both;

  WrapperCounts counts;
  if (wrappers) {
    auto written = write_wrappers(*home, options.force);
    if (!written) return std::unexpected(written.error());
    counts = *written;
  }
  bool block_written = false;
  if (aliases) {
    auto written = write_alias_block(*home, options, facts);
    if (!written) return std::unexpected(written.error());
    block_written = *written;
  }
  // The summary comes after both steps, so a failure in the alias step returns before the wrapper
  // counts are printed.
  if (wrappers) {
    (void)write_stdout(fmt::format("\nWrappers: {} created, {} updated, {} skipped\n", counts.created, counts.updated,
                                   counts.skipped));
  }
  if (aliases) (void)write_stdout(block_written ? "Alias block written.\n" : "Alias block unchanged.\n");
  return {};
}

namespace {

// The match is exact and case-sensitive; "Both" gives nothing, which the parser reports as an
// invalid mode.
std::optional<AliasMode> parse_alias_mode(std::string_view text) {
  if (text == "wrappers") return AliasMode::wrappers;
  if (text == "aliases") return AliasMode::aliases;
  if (text == "both") return AliasMode::both;
  return std::nullopt;
}

}  // namespace

// Arguments are handled left to right and the first error or help flag ends parsing, so a bad mode
// before a help flag is reported as the bad mode. A repeated option overrides the earlier one.
Parsed<CreateAliasesCommand> parse_create_aliases_args(ArgumentStream& rest) {
  CreateAliasesOptions options;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(ParseErrorKind::help_requested);
    if (*argument == "--force") {
      options.force = true;
      continue;
    }
    // An empty result means this is not the shell option and the next matcher gets its turn;
    // otherwise it holds either the shell or the parse error.
    if (auto shell = match_shell_option(*argument, rest)) {
      if (auto* failure = std::get_if<ParseError>(&*shell)) return *failure;
      options.shell = std::get<ShellKind>(*shell);
      continue;
    }
    if (auto match = match_value_option("--mode", *argument, rest, false); match.matched) {
      if (!match.value) return usage_error(ParseErrorKind::missing_mode_value);
      auto mode = parse_alias_mode(*match.value);
      if (!mode) return usage_error(ParseErrorKind::invalid_mode, *match.value);
      options.mode = *mode;
      continue;
    }
    return unrecognised_argument(*argument);
  }
  return CreateAliasesCommand{options};
}

int run_create_aliases_command(const CreateAliasesCommand& command) {
  return report_command_error("create-aliases", run_create_aliases(command.options));
}

}  // namespace kiv
