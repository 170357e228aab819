/*
 * Sets up a user's home for kiv: directories first, then the image build files and guard assets,
 * then the optional agent mounts and the optional link to the running binary. `run_install` works
 * out the paths once through `install_paths` and hands them down, so the helpers never look at the
 * environment themselves. A helper prints its own progress and returns a plain `Result`;
 * `run_install` wraps a failure as `InstallError`, and the command functions turn that back into
 * text for the exit code. A refusal that leaves the user's file alone is a warning with a
 * successful result, so the steps after it still run.
 */
#include "cmd/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agents/agent_profile.h"
#include "assets/asset_file.h"
#include "assets/guard_assets.h"
#include "assets/image_build_context.h"
#include "cmd/command_support.h"
#include "config/config_write.h"
#include "config/layered_toml.h"
#include "config/mount_spec.h"
#include "tomldoc/document.h"
#include "util/display_text.h"
#include "util/output.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

std::string InstallError::display() const {
  // `io_error` holds only an empty text for this kind, so it is left out of the message.
  if (kind == Kind::home_unknown) return "could not determine home directory";
  return fmt::format("install I/O error: {}", io_error.display());
}

namespace {

/// The places `install` writes to, all below the home directory (not the XDG directories).
struct InstallPaths {
  std::filesystem::path config_dir;  ///< ~/.config/kiv
  std::filesystem::path agent_dir;   ///< `KIV_AGENT_DIR`, else ~/.config/kiv/pi
  std::filesystem::path hooks_dir;   ///< ~/.config/kiv/kiv-hooks
  // Used only for `--add-agent-mounts`; a missing one is reported there, not created.
  std::filesystem::path config_file;
  std::filesystem::path bin_dir;  ///< ~/.local/bin
};

/// The default agent mounts: every agent's home, in the order of the profile table.
std::vector<HomeMount> default_agent_mounts() {
  std::vector<HomeMount> mounts;
  for (const AgentProfile& profile : AGENT_PROFILES) {
    // The whole list of a profile is appended, so one agent can contribute several mounts and the
    // table order is kept.
    mounts.insert(mounts.end(), profile.home_mounts.begin(), profile.home_mounts.end());
  }
  return mounts;
}

void print_line(std::string_view text) { (void)write_stdout(fmt::format("{}\n", text)); }

std::unexpected<InstallError> install_failure(const Error& error) { return std::unexpected(InstallError::io(error)); }

// Only the agent directory can be moved. For the home /home/u it is /home/u/.config/kiv/pi when
// the variable is unset or empty; with `KIV_AGENT_DIR=/srv/pi` it becomes /srv/pi, while the
// hooks, the config file and the bin directory stay below /home/u.
InstallPaths install_paths(const std::filesystem::path& home, const HostFacts& facts) {
  InstallPaths paths;
  paths.config_dir = home / ".config" / "kiv";
  // An empty value would put the agent files below the current directory; it counts as unset.
  std::optional<std::string> agent_dir = facts.getenv("KIV_AGENT_DIR");
  paths.agent_dir = agent_dir && !agent_dir->empty() ? std::filesystem::path(*agent_dir) : paths.config_dir / "pi";
  paths.hooks_dir = paths.config_dir / "kiv-hooks";
  paths.config_file = paths.config_dir / "config.toml";
  paths.bin_dir = home / ".local" / "bin";
  return paths;
}

// `stat` follows links, so a link whose target is gone counts as absent. Any other failure, such
// as a directory that may not be searched, reads as absent too.
bool has_status(const std::filesystem::path& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

Result<void> write_image_and_guard_files(const InstallPaths& paths) {
  Warnings warnings;
  const std::filesystem::path containerfile = paths.config_dir / "Containerfile";
  // Install writes kiv's default place, whatever a configuration names.
  auto prepared = prepare_image_build_context(containerfile, containerfile, warnings);
  if (!prepared) return std::unexpected(prepared.error());
  if (prepared->users_containerfile) {
    print_line(fmt::format("Kept your own Containerfile: {}", escaped_path(containerfile)));
  } else {
    print_line(fmt::format("Wrote Containerfile: {}", escaped_path(containerfile)));
    // The tmux line appears only when kiv's Containerfile is in use and the prepared context did
    // not leave the existing tmux file as it was.
    const std::filesystem::path tmux_config = paths.config_dir / "tmux.conf";
    if (!prepared->left(tmux_config)) print_line(fmt::format("Wrote tmux config: {}", escaped_path(tmux_config)));
  }

  // Both directories are trusted here as a whole, so no link on the way is replaced.
  const AssetDirectory agent_dir(paths.agent_dir);
  const AssetDirectory hooks_dir(paths.hooks_dir);
  if (auto written = write_pi_guard_extension(agent_dir, warnings); !written) return written;
  print_line(fmt::format("Wrote guard extension: {}", escaped_path(pi_guard_extension_file().path_in(agent_dir))));

  if (auto written = write_claude_guard_hook(hooks_dir, warnings); !written) return written;
  print_line(fmt::format("Wrote Claude guard hook: {}", escaped_path(claude_guard_hook_file().path_in(hooks_dir))));
  if (auto written = write_claude_guard_plugin(hooks_dir, warnings); !written) return written;
  // One line stands for the whole plugin and names the last file of its list, so that list must
  // not be empty and its order decides which path is shown.
  print_line(
      fmt::format("Wrote Claude guard skill: {}", escaped_path(claude_guard_plugin_files().back().path_in(hooks_dir))));

  std::filesystem::path settings = paths.agent_dir / "settings.json";
  // The settings are a template for the user to edit, so unlike the guard files above they are
  // written only when nothing is there yet. A later install keeps the edits.
  if (has_status(settings)) {
    print_line(fmt::format("Using existing settings: {}", escaped_path(settings)));
  } else {
    if (auto written = write_pi_settings_template(agent_dir, warnings); !written) return written;
    print_line(fmt::format("Wrote settings template: {}", escaped_path(settings)));
  }
  print_warnings(warnings);
  return {};
}

/// The container paths of the `agent_mount` entries the configuration already has, written as
/// an array of tables or as an inline array.
std::vector<std::string> configured_agent_mount_containers(const tomldoc::Document& document) {
  std::vector<std::string> containers;
  auto mounts = document.get({"agent_mount"});
  if (!mounts) return containers;
  std::vector<tomldoc::Item> entries = mounts->tables;
  // In the inline form, `agent_mount = [{ container = "/x" }]`, the entries sit in the value
  // instead of in `tables`. Wrapping each as an item lets the loop below read both forms alike.
  if (mounts->is_value()) {
    for (const tomldoc::ArrayElement& element : mounts->value.elements)
      entries.push_back(tomldoc::Item::of(element.value));
  }
  for (const tomldoc::Item& entry : entries) {
    auto container = entry.get("container");
    // An entry without a textual `container` is passed over, not reported: this list only serves
    // the comparison with the defaults.
    if (container && container->is_value() && container->value.is_string()) {
      containers.push_back(container->value.string_value);
    }
  }
  return containers;
}

// Only container paths are compared, as exact text, so a default mount that the user gave another
// host directory still counts as present. The answer is for the whole set: with one default
// missing it is false, and the caller adds the full text.
bool all_default_mounts_present(const tomldoc::Document& document) {
  const std::vector<std::string> containers = configured_agent_mount_containers(document);
  const std::vector<HomeMount> mounts = default_agent_mounts();
  return std::all_of(mounts.begin(), mounts.end(), [&](const HomeMount& mount) {
    return std::find(containers.begin(), containers.end(), mount.container) != containers.end();
  });
}

// The addition as the user reads it in the file: a comment that says where the entries came
// from, then one entry per default mount.
std::string default_agent_mounts_text() {
  // The leading line end leaves an empty line between the user's last line and the comment.
  std::string text = "\n# Added by `kiv install --add-agent-mounts`\n";
  const std::vector<HomeMount> mounts = default_agent_mounts();
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const HomeMount& mount = mounts[i];
    if (i > 0) text += "\n";
    // The values go between the quotes unescaped, so a path in the profile table must not contain
    // a quote or a backslash.
    text += fmt::format("[[agent_mount]]\nhost = \"{}\"\ncontainer = \"{}\"\n", mount.host, mount.container);
    // A directory is the default kind, so only a file says what it is.
    if (mount.is_file) text += fmt::format("kind = \"{}\"\n", format_mount_kind(MountKind::file));
  }
  return text;
}

// Matches the marker anywhere in the path, closing separator included:
// /home/u/kiv/target/release/kiv is build-local, /opt/target/kiv is not.
bool looks_build_local(const std::string& executable) {
  for (std::string_view marker : {"/target/debug/", "/target/release/", "\\target\\debug\\", "\\target\\release\\"}) {
    if (executable.find(marker) != std::string::npos) return true;
  }
  return false;
}

// The kernel's link names the real file even when kiv was started through a link, so linking never
// makes ~/.local/bin/kiv point at itself. Only a failure to read that link is an error; when the
// path cannot be made canonical, it is returned as read.
Result<std::filesystem::path> current_executable() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return os_failure(error.value());
  std::filesystem::path canonical = std::filesystem::canonical(executable, error);
  return error ? executable : canonical;
}

/// Where an existing link points, resolved; a relative target counts from the link's directory.
std::filesystem::path resolved_link_target(const std::filesystem::path& link_path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(link_path, error);
  // An empty path matches neither the executable nor the legacy directory, so callers treat an
  // unreadable link as one that points elsewhere.
  if (error) return {};
  // For example ~/.local/bin/kiv -> ../lib/kiv first becomes ~/.local/bin/../lib/kiv and then,
  // made canonical, ~/.local/lib/kiv. A dangling link keeps the joined form, which can still be
  // shown in a message.
  if (target.is_relative()) target = link_path.parent_path() / target;
  std::filesystem::path canonical = std::filesystem::canonical(target, error);
  return error ? target : canonical;
}

// `symlink` never overwrites, so `link_path` must be free; anything there makes this fail with
// EEXIST.
Result<void> create_link(const std::filesystem::path& link_path, const std::filesystem::path& executable) {
  if (symlink(executable.c_str(), link_path.c_str()) != 0) return os_failure(errno);
  print_line(fmt::format("Linked self binary: {} -> {}", escaped_path(link_path), escaped_path(executable)));
  return {};
}

// `unlink` removes a link itself and leaves its target alone. It cannot remove a directory, which
// is why the caller turns directories away first.
Result<void> replace_with_link(const std::filesystem::path& link_path, const std::filesystem::path& executable) {
  if (unlink(link_path.c_str()) != 0) return os_failure(errno);
  return create_link(link_path, executable);
}

}  // namespace

std::filesystem::path legacy_config_dir(const std::filesystem::path& home) { return home / ".kiv"; }

void remove_legacy_config_symlink(const std::filesystem::path& config_dir, const std::filesystem::path& legacy_dir) {
  struct stat status {};
  // `lstat` looks at the link and not at what it leads to; a real directory is the normal case and
  // ends here silently.
  if (lstat(config_dir.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return;
  std::filesystem::path target = resolved_link_target(config_dir);
  std::error_code error;
  // The legacy directory may no longer exist, so only its existing part is resolved. This is
  // needed because the target is canonical: with /home/u linked to /data/u the target reads
  // /data/u/.kiv, and /home/u/.kiv must become the same text to match.
  std::filesystem::path legacy = std::filesystem::weakly_canonical(legacy_dir, error);
  if (error) legacy = legacy_dir;
  if (target != legacy) {
    print_line(fmt::format("Kept config symlink: {} -> {} (only a link to the legacy {} is removed)",
                           escaped_path(config_dir), escaped_path(target), escaped_path(legacy_dir)));
    return;
  }
  if (unlink(config_dir.c_str()) != 0) return;
  print_line(fmt::format("Removed legacy config symlink: {}", escaped_path(config_dir)));
}

// Works on one copy of the text: read, checked, extended, parsed again, then written only if the
// file still holds what was read. Every refusal comes before the write, so it leaves the file
// unchanged.
Result<void> append_default_agent_mounts(const std::filesystem::path& config_path) {
  if (!has_status(config_path)) {
    warn(fmt::format("{} does not exist; skipped --add-agent-mounts", escaped_path(config_path)));
    return {};
  }
  const ConfigFile file{config_path, ConfigFileRole::Global};
  // A FIFO or device there is refused, never opened blocking.
  auto text = read_config_file(file);
  if (!text) return fail("{}", text.error().display());
  // The file was there a moment ago, so finding none now is an error, unlike the plain absence
  // above.
  if (!*text) return fail("{}: {}", escaped_path(config_path), os_error_text(ENOENT));
  if (!is_valid_utf8(**text)) return fail("{} is not valid UTF-8", escaped_path(config_path));
  auto document = tomldoc::Document::parse(**text);
  if (!document) return fail("{}: {}", escaped_path(config_path), document.error().display());
  // This makes a second run harmless: once the full set is in the file, nothing more is added.
  if (all_default_mounts_present(*document)) {
    print_line(fmt::format("Agent mounts already present in {}", escaped_path(config_path)));
    return {};
  }
  std::string updated = **text;
  // Ends an unfinished last line; the line end that opens the added text then gives the empty
  // line.
  if (updated.empty() || updated.back() != '\n') updated += '\n';
  updated += default_agent_mounts_text();
  // The same reader checks the result, so a file whose `agent_mount` is no array of tables is
  // refused instead of being left unreadable.
  if (auto checked = tomldoc::Document::parse(updated); !checked) {
    return fail("cannot add agent mounts to {}: {}", escaped_path(config_path), checked.error().display());
  }
  // Only the file's expected content is replaced: a program that changed it since it was read
  // keeps its change, and install says so.
  ConfigWriteOptions options;
  // The digest is of the text as read, not of `updated`.
  options.expect = ContentDigest::of(*text);
  if (auto written = write_config_file(file, updated, options); !written) {
    return fail("{}", written.error().display());
  }
  print_line(fmt::format("Appended default agent mounts to {}", escaped_path(config_path)));
  return {};
}

// The order of the checks matters: the build-tree test comes before `link_path` is looked at, and
// the link test before the directory test. `force` lifts the build-tree refusal and replaces links
// and files, but not directories.
Result<void> link_executable_into_bin(const std::filesystem::path& link_path, const std::filesystem::path& executable,
                                      bool force) {
  if (looks_build_local(executable.string()) && !force) {
    warn(fmt::format("current executable looks build-local ({}); skipping link (use --force to override)",
                     escaped_path(executable)));
    return {};
  }
  struct stat status {};
  // Any `lstat` failure is taken as a free place; if the cause was something else, `symlink` fails
  // in turn and reports it.
  if (lstat(link_path.c_str(), &status) != 0) return create_link(link_path, executable);
  if (S_ISLNK(status.st_mode)) {
    // The link's target is resolved but `executable` is compared as given, so it has to be
    // canonical to match. A matching link is left alone even with `force`.
    if (resolved_link_target(link_path) == executable) {
      print_line(fmt::format("Self-link already up to date: {}", escaped_path(link_path)));
      return {};
    }
    if (force) return replace_with_link(link_path, executable);
    warn(fmt::format("existing symlink at {} (use --force to replace)", escaped_path(link_path)));
    return {};
  }
  if (S_ISDIR(status.st_mode)) {
    warn(fmt::format("{} is a directory; refusing to replace", escaped_path(link_path)));
    return {};
  }
  if (force) return replace_with_link(link_path, executable);
  warn(fmt::format("existing non-symlink at {} (use --force to replace)", escaped_path(link_path)));
  return {};
}

Result<void> link_self_into_bin(const std::filesystem::path& link_path, bool force) {
  auto executable = current_executable();
  if (!executable) return std::unexpected(executable.error());
  return link_executable_into_bin(link_path, *executable, force);
}

// The home directory is settled before anything is written, so an unknown home leaves the host
// untouched. The optional steps come last, after the files a plain install needs.
InstallResult<void> run_install(const InstallOptions& options, const HostFacts& facts) {
  std::optional<std::filesystem::path> home = home_dir(facts);
  if (!home) return std::unexpected(InstallError::home_unknown());
  const InstallPaths paths = install_paths(*home, facts);

  if (auto created = create_asset_directory(paths.config_dir); !created) return install_failure(created.error());
  if (auto created = create_asset_directory(paths.agent_dir / "extensions"); !created) {
    return install_failure(created.error());
  }
  if (auto written = write_image_and_guard_files(paths); !written) return install_failure(written.error());
  remove_legacy_config_symlink(paths.config_dir, legacy_config_dir(*home));

  if (options.add_agent_mounts) {
    if (auto appended = append_default_agent_mounts(paths.config_file); !appended) {
      return install_failure(appended.error());
    }
  }
  if (options.link_self) {
    if (auto created = create_asset_directory(paths.bin_dir); !created) return install_failure(created.error());
    if (auto linked = link_self_into_bin(paths.bin_dir / "kiv", options.force); !linked) {
      return install_failure(linked.error());
    }
  } else if (options.force) {
    warn("--force has no effect without --link-self");
  }

  print_line("");
  print_line("Install complete.");
  // With every agent enabled, as the starter configuration has it, the doctor fails for each
  // agent home the user has never made.
  print_line("Next: set [sandbox].enabled_agents to the agents you use (kiv config), then run: kiv doctor");
  if (!options.link_self) print_line("Tip: run `kiv install --link-self` to link kiv into ~/.local/bin");
  return {};
}

InstallResult<void> run_uninstall(const HostFacts& facts) {
  if (!home_dir(facts)) return std::unexpected(InstallError::home_unknown());
  print_line("Uninstall complete.");
  return {};
}

// Flags may come in any order and be repeated. The first argument that decides ends the parsing:
// `--force --help` asks for help, while `--bogus --help` reports `--bogus`.
Parsed<InstallCommand> parse_install_args(ArgumentStream& rest) {
  InstallOptions options;
  while (std::optional<std::string> argument = rest.take()) {
    if (is_help_flag(*argument)) return usage_error(ParseErrorKind::help_requested);
    if (*argument == "--link-self") {
      options.link_self = true;
    } else if (*argument == "--force") {
      options.force = true;
    } else if (*argument == "--add-agent-mounts") {
      options.add_agent_mounts = true;
    } else {
      return unrecognised_argument(*argument);
    }
  }
  return InstallCommand{options};
}

namespace {

/// `install` and `uninstall` have their own error type; the dispatcher only needs its text.
Result<void> as_command_result(const InstallResult<void>& result) {
  if (result) return {};
  // The text is built here with its prefix, since the kind is lost in the plain `Error`.
  return std::unexpected(Error(result.error().display()));
}

}  // namespace

int run_install_command(const InstallCommand& command) {
  return report_command_error("install", as_command_result(run_install(command.options)));
}

int run_uninstall_command(const UninstallCommand&) {
  return report_command_error("uninstall", as_command_result(run_uninstall()));
}

}  // namespace kiv
