/*
 * Builds an expanded `Config` from a global TOML file and an optional repository overlay. The
 * loading functions differ in where the text comes from and whether trust is asked about, but each
 * ends in `read_and_expand`. Layered loads go through `layer_config`, which needs a fixed order:
 * check the overlay, choose the lock bases, then merge, because the merge consumes the overlay's
 * tree. `load_config` surrounds this with what a command needs: a starter file, the trust
 * question, and messages collected in `ConfigLoad` instead of printed. Failures are returned as
 * values, and a trust store problem is reduced to a warning.
 */
#include "config/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include "config/config_write.h"
#include "config/layered_toml.h"
#include "config/parse.h"
#include "config/repo_overlay_trust.h"
#include "config/unknown_settings.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/text.h"

namespace kiv {

namespace {

// Returns the path of a configuration file, not a directory: `resolve_lock_path` takes the parent
// of such a path. With an overlay at /repo/kiv.toml that sets `tool_download_lock`, the base is
// /repo; otherwise it is the global file's directory. Presence of the key decides, whatever its
// value.
std::filesystem::path choose_tool_lock_base(const toml::table& overlay, const std::filesystem::path& overlay_path,
                                            const std::filesystem::path& global_path) {
  // `as_table` gives null both when `sandbox` is missing and when it is not a table, so either
  // case falls back to the global path.
  const toml::table* sandbox = overlay["sandbox"].as_table();
  return sandbox && sandbox->contains("tool_download_lock") ? overlay_path : global_path;
}

// One base serves both agent lock settings. Setting either key in the overlay moves the base for
// both, which fits `load_agent_provider_lock`: it refuses a configuration where both are
// non-blank.
std::filesystem::path choose_agent_lock_base(const toml::table& overlay, const std::filesystem::path& overlay_path,
                                             const std::filesystem::path& global_path) {
  const toml::table* sandbox = overlay["sandbox"].as_table();
  bool sets = sandbox && (sandbox->contains("agent_provider_lock") || sandbox->contains("agent_release_source_lock"));
  return sets ? overlay_path : global_path;
}

// Takes a finished tree, merged or single, through the two last steps: into raw records, then
// expanded. An error from the first step is wrapped as a parse error at `config_path`, which is
// the global file in a layered load. Unlocked agents are refused unless the caller asks otherwise.
ConfigResult<Config> read_and_expand(const toml::table& tree, const SourceTexts& sources,
                                     const std::filesystem::path& config_path,
                                     const std::filesystem::path& tool_lock_base,
                                     const std::filesystem::path& agent_lock_base, const ExpansionHost& host,
                                     UnlockedAgents unlocked = UnlockedAgents::refuse) {
  auto raw = read_raw_config(tree, sources);
  if (!raw) return std::unexpected(ConfigError::parse(config_path, raw.error().display()));
  return expand_config(std::move(*raw), config_path, tool_lock_base, agent_lock_base, host, unlocked);
}

// Loads one file on its own, with no overlay and no trust question. The file's own path is also
// both lock bases, so relative lock paths start from its directory.
ConfigResult<Config> validate_file(const std::filesystem::path& path, const ExpansionHost& host,
                                   UnlockedAgents unlocked) {
  auto content = read_regular_file(path, MAX_CONFIG_FILE_BYTES);
  if (!content) return std::unexpected(ConfigError::read(path, content.error()));
  // Checked before parsing, so bad encoding is reported as a read error and not as a TOML syntax
  // error.
  if (!is_valid_utf8(*content)) {
    return std::unexpected(ConfigError::read(path, Error("stream did not contain valid UTF-8")));
  }
  auto tree = parse_toml_text(*content, path);
  if (!tree) return std::unexpected(tree.error());
  return read_and_expand(*tree, SourceTexts{{path.string(), *content}}, path, path, path, host, unlocked);
}

/// The global file's tree, read and parsed, with the text it was read from.
struct GlobalConfigText {
  std::string text;
  // Kept as a result instead of being unwrapped, so that a failure can be carried past the trust
  // question and surface in `layer_config`.
  ConfigResult<toml::table> tree;
};

GlobalConfigText read_global_config(const std::filesystem::path& global_path) {
  GlobalConfigText global;
  global.tree = read_toml_file(global_path, global.text);
  return global;
}

/// The global tree with the optional overlay merged over it, read and expanded. The keys and
/// tables each file sets that kiv does not know are added to `unknown_settings` as each file
/// is parsed, so they are there also when the configuration then fails.
ConfigResult<Config> layer_config(GlobalConfigText global, const std::filesystem::path& global_path,
                                  const std::optional<RepoOverlay>& repo_overlay, const ExpansionHost& host,
                                  std::vector<std::string>& unknown_settings) {
  // A failure to read or parse the global file, held back until now, ends the load before the
  // overlay is parsed.
  if (!global.tree) return std::unexpected(global.tree.error());
  toml::table& tree = *global.tree;
  // Has to run on each file's tree before the merge; afterwards a key could no longer be
  // attributed to the file that set it.
  auto note_unknown = [&unknown_settings](const toml::table& file, const std::filesystem::path& path) {
    std::vector<std::string> found = find_unknown_settings(file, path);
    unknown_settings.insert(unknown_settings.end(), found.begin(), found.end());
  };
  note_unknown(tree, global_path);
  SourceTexts sources{{global_path.string(), global.text}};
  if (!repo_overlay) return read_and_expand(tree, sources, global_path, global_path, global_path, host);

  const std::filesystem::path& overlay_path = repo_overlay->path;
  const std::string& overlay_text = repo_overlay->text;
  auto overlay = parse_toml_text(overlay_text, overlay_path);
  if (!overlay) return std::unexpected(overlay.error());
  note_unknown(*overlay, overlay_path);
  // Must come before the merge, which appends overlay secrets to the global ones and leaves
  // nothing to tell them apart by.
  if (auto refused = refuse_overlay_command_secrets(*overlay, overlay_path); !refused) {
    return std::unexpected(refused.error());
  }
  // Both bases are chosen from the overlay alone and before the next step moves its tree away.
  // Asking the merged tree would also find keys set by the global file.
  std::filesystem::path tool_lock_base = choose_tool_lock_base(*overlay, overlay_path, global_path);
  std::filesystem::path agent_lock_base = choose_agent_lock_base(*overlay, overlay_path, global_path);
  merge_toml_tables(tree, std::move(*overlay));
  sources.emplace(overlay_path.string(), overlay_text);
  return read_and_expand(tree, sources, global_path, tool_lock_base, agent_lock_base, host);
}

}  // namespace

std::string starter_agents_note() {
  // A first run of one agent would otherwise stop for the homes of all the others.
  std::string agents;
  for (AgentKind agent : all_agent_kinds) {
    // The shell kind is left out of the list. The separator is added only once something precedes
    // it, giving "a, b" with no leading comma.
    if (agent != AgentKind::shell) agents += (agents.empty() ? "" : ", ") + std::string(format_agent_kind(agent));
  }
  return fmt::format(
      "Every agent is enabled in it: {}. Take the ones you do not use out of [sandbox].enabled_agents with "
      "`kiv config`.",
      agents);
}

std::filesystem::path default_config_path(const HostFacts& facts) {
  return config_dir(facts).value_or(std::filesystem::path("~/.config")) / "kiv" / "config.toml";
}

Result<void> write_default_config(const std::filesystem::path& path) {
  ConfigWriteOptions options;
  options.create_directory = true;
  if (auto written = write_config_file(ConfigFile{path, ConfigFileRole::Global}, starter_config_text(), options);
      !written) {
    // Passes on just the reason, without the rest of the writer's error; `load_config` puts its
    // own "could not create default config" before it.
    return std::unexpected(written.error().reason);
  }
  return {};
}

// Sorts three outcomes: a resolved overlay (or none) is returned as is, an interrupted question
// becomes the error, and a trust store error becomes a warning plus an empty optional, so the load
// continues with the global file alone.
std::expected<std::optional<RepoOverlay>, TrustQuestionInterrupted> load_repo_overlay(
    const std::filesystem::path& global_config_path, const GitRepositoryFacts& git, const TrustPrompt& prompt,
    Warnings& warnings) {
  auto overlay = resolve_trusted_repo_overlay(git, global_config_path, trust_store_path(), prompt, warnings);
  if (overlay) return std::move(*overlay);
  if (const auto* interrupted = std::get_if<TrustQuestionInterrupted>(&overlay.error())) {
    return std::unexpected(*interrupted);
  }
  // `std::get` throws if the variant holds another alternative, so a further kind of error would
  // need its own branch above this line.
  warnings.warning(
      fmt::format("could not load repo trust state: {}", std::get<TrustStoreError>(overlay.error()).display()));
  return std::optional<RepoOverlay>();
}

ConfigLoad load_config(const std::optional<std::filesystem::path>& path, const TrustPrompt& prompt) {
  std::error_code error;
  std::filesystem::path current = std::filesystem::current_path(error);
  // Without a current directory, for instance after it was deleted, git is not started and empty
  // facts stand in for its answer.
  GitRepositoryQuery git = error ? GitRepositoryQuery(GitRepositoryFacts{}) : GitRepositoryQuery::start(current);
  return load_config(path, prompt, git);
}

ConfigLoad load_config(const std::optional<std::filesystem::path>& path, const TrustPrompt& prompt,
                       GitRepositoryQuery& git) {
  // A default-constructed `std::expected` holds a value, so each early return below has to assign
  // an error to `config` first; otherwise the caller would see an empty configuration as a
  // success.
  ConfigLoad load;
  std::filesystem::path global_path = path.value_or(default_config_path());
  struct stat status {};
  if (stat(global_path.c_str(), &status) != 0) {
    if (auto written = write_default_config(global_path); !written) {
      load.config = std::unexpected(fmt::format("could not create default config: {}", written.error().display()));
      return load;
    }
    load.warnings.note(fmt::format("Created default config: {}", escaped_path(global_path)));
    load.warnings.note(starter_agents_note());
  }
  // Read while git still works out the repository; a file that cannot be read is reported
  // after the overlay's own questions and warnings, as if read after them.
  GlobalConfigText global = read_global_config(global_path);
  auto overlay = load_repo_overlay(global_path, git.facts(), prompt, load.warnings);
  if (!overlay) {
    load.interrupted_by = overlay.error().signal_number;
    load.config = std::unexpected(fmt::format("interrupted by signal {}", load.interrupted_by));
    return load;
  }
  // `unknown_settings` is filled through the reference, so what was found stays in `load` even
  // when the result is an error.
  auto config = layer_config(std::move(global), global_path, *overlay, ExpansionHost::real(), load.unknown_settings);
  if (!config) {
    load.config = std::unexpected(config.error().display());
    return load;
  }
  load.config = std::move(*config);
  return load;
}

// Reads the overlay before the global file, so when both are unreadable the overlay's error is the
// one returned. Skipping the trust store does not skip `refuse_overlay_command_secrets`, which
// still runs in `layer_config`.
ConfigResult<Config> load_layered_config_files(const std::filesystem::path& global_path,
                                               const std::optional<std::filesystem::path>& overlay_path,
                                               const ExpansionHost& host) {
  if (!overlay_path) return load_layered_config(global_path, std::optional<RepoOverlay>(), host);
  auto content = read_regular_file(*overlay_path, MAX_CONFIG_FILE_BYTES);
  if (!content) return std::unexpected(ConfigError::read(*overlay_path, content.error()));
  if (!is_valid_utf8(*content)) {
    return std::unexpected(ConfigError::read(*overlay_path, Error("stream did not contain valid UTF-8")));
  }
  return load_layered_config(global_path, RepoOverlay{*overlay_path, std::move(*content)}, host);
}

ConfigResult<Config> load_layered_config(const std::filesystem::path& global_path,
                                         const std::optional<RepoOverlay>& repo_overlay, const ExpansionHost& host) {
  // Collected because `layer_config` requires it, then dropped: callers of this function do not
  // learn of unknown settings.
  std::vector<std::string> unknown_settings;
  return layer_config(read_global_config(global_path), global_path, repo_overlay, host, unknown_settings);
}

// `path` is not opened here; it names the text in messages and serves as the base for relative
// lock paths.
ConfigResult<Config> parse_config_text(std::string_view text, const std::filesystem::path& path,
                                       const ExpansionHost& host) {
  auto tree = parse_toml_text(text, path);
  if (!tree) return std::unexpected(tree.error());
  return read_and_expand(*tree, SourceTexts{{path.string(), text}}, path, path, path, host);
}

ConfigResult<Config> validate_config_file(const std::filesystem::path& path, const ExpansionHost& host) {
  return validate_file(path, host, UnlockedAgents::refuse);
}

ConfigResult<Config> validate_config_file_allowing_unlocked_agents(const std::filesystem::path& path,
                                                                   const ExpansionHost& host) {
  return validate_file(path, host, UnlockedAgents::allow);
}

}  // namespace kiv
