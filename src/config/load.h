#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_error.h"
#include "config/repo_overlay_trust.h"
#include "git/repository.h"
#include "util/warnings.h"

namespace kiv {

/// kiv/config.toml under the user's configuration directory ("~/.config", unexpanded, when
/// there is none).
std::filesystem::path default_config_path(const HostFacts& facts = HostFacts::real());

/// Creates the parent directories of `path` and writes the starter configuration there
/// through the configuration writer (0666 less the umask for a new file; a file there keeps
/// its mode).
Result<void> write_default_config(const std::filesystem::path& path);

/// The note that follows "Created default config: {path}": the starter enables every agent,
/// and the ones not used can be taken out of `[sandbox].enabled_agents` with `kiv config`.
std::string starter_agents_note();

/// The trusted repository overlay for the working directory `git` describes, with the text
/// that was trusted, asking `prompt` when needed; problems are added to `warnings` and give
/// nothing. The error: a termination signal ended the question.
std::expected<std::optional<RepoOverlay>, TrustQuestionInterrupted> load_repo_overlay(
    const std::filesystem::path& global_config_path, const GitRepositoryFacts& git, const TrustPrompt& prompt,
    Warnings& warnings);

/// What loading the configuration for a command or run found. Nothing is printed: the
/// command prints `warnings` first, then the error as "error: <message>".
struct ConfigLoad {
  /// The configuration, or the message of why there is none.
  std::expected<Config, std::string> config;
  /// Warnings and notes (such as a starter file created), in the order they arose.
  Warnings warnings;
  /// The keys and tables the global file and the merged overlay set that kiv does not know,
  /// one message each (`find_unknown_settings`), also when the configuration failed. Kept
  /// apart from `warnings`: only the doctor reports them.
  std::vector<std::string> unknown_settings;
  /// The termination signal that ended the trust question, 0 for none. Then there is no
  /// configuration, and the command ends with 128 + the signal's number without printing
  /// an error.
  int interrupted_by = 0;
};

/// The configuration for a command or run: the given path or the default one (created from
/// the starter text when missing), with the trusted overlay of the current directory's
/// repository merged (`prompt` asked about an overlay not trusted yet). Git is asked about
/// the current directory first and answers while the global file is read.
ConfigLoad load_config(const std::optional<std::filesystem::path>& path, const TrustPrompt& prompt);
/// The same with the question to git asked already by the caller: its answer is waited for
/// only once the global file has been read.
ConfigLoad load_config(const std::optional<std::filesystem::path>& path, const TrustPrompt& prompt,
                       GitRepositoryQuery& git);

/// The global file merged with the optional overlay (its text as read and trusted), read and
/// expanded.
ConfigResult<Config> load_layered_config(const std::filesystem::path& global_path,
                                         const std::optional<RepoOverlay>& overlay,
                                         const ExpansionHost& host = ExpansionHost::real());

/// The same with the overlay read from `overlay_path` now (for callers that do not consult
/// the trust store).
ConfigResult<Config> load_layered_config_files(const std::filesystem::path& global_path,
                                               const std::optional<std::filesystem::path>& overlay_path,
                                               const ExpansionHost& host = ExpansionHost::real());

/// One configuration text read and expanded on its own, `path` serving as its location.
ConfigResult<Config> parse_config_text(std::string_view text, const std::filesystem::path& path,
                                       const ExpansionHost& host = ExpansionHost::real());

/// `parse_config_text` of the file at `path`.
ConfigResult<Config> validate_config_file(const std::filesystem::path& path,
                                          const ExpansionHost& host = ExpansionHost::real());

/// `validate_config_file` for the command that writes the agent provider lock (`kiv tools`):
/// enabled agents that the lock lacks are no fault there (`agents_missing_from_lock` of the
/// result names them); every other rule holds, with its message.
ConfigResult<Config> validate_config_file_allowing_unlocked_agents(const std::filesystem::path& path,
                                                                   const ExpansionHost& host = ExpansionHost::real());

}  // namespace kiv
