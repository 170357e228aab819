#pragma once

// The editor's one completion for a text input that names a host path or a program: fixed
// candidates, directories found under the home directory and the programs on PATH, scored
// against the typed text. Scoring and ranking are pure; discovery reads the file system once
// per editor run and never follows a symbolic link it meets.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::editor {

struct ConfigEditorApp;

/// A candidate and its score (above 0 when kept).
struct ScoredCandidate {
  std::string text;
  std::uint32_t score = 0;

  bool operator==(const ScoredCandidate&) const = default;
};

/// How well `candidate` matches `query` (ASCII case ignored): 1 for an empty query, 0 for an
/// empty candidate; 1000 for equal texts; 750 + r for a prefix and 500 + r for a substring,
/// r being 200 × (query length / candidate length); 100 + 10 × (longest run of two or more
/// adjacent matched characters) when the query's characters appear in order; else 0.
std::uint32_t fuzzy_score(std::string_view query, std::string_view candidate);

/// `fixed` as given followed by the `others` that score above 0 against `query` (a text
/// already present is left out, so a fixed candidate wins), all sorted best first: higher
/// score, then ascending byte order of the text; stable.
std::vector<ScoredCandidate> rank_suggestions(const std::vector<ScoredCandidate>& fixed,
                                              const std::vector<std::string>& others, std::string_view query);

/// The ranked host-path candidates: the eight fixed "~/…" paths and `discovered`.
std::vector<ScoredCandidate> suggest_host_paths(std::string_view query, const std::vector<std::string>& discovered);

/// The ranked program candidates: the thirteen fixed program names and `executables`.
std::vector<ScoredCandidate> suggest_executables(std::string_view query, const std::vector<std::string>& executables);

/// The best candidate for the input of the field `key` holding `text` (trimmed; blank gives
/// none): path fields rank host paths, `binary` and `command` rank programs, every other key
/// gets none. A cache that is not filled counts as empty.
std::optional<std::string> suggest_for_field(std::string_view key, std::string_view text,
                                             const std::optional<std::vector<std::string>>& executables,
                                             const std::optional<std::vector<std::string>>& host_paths);

/// The directories directly in home/.config, home/.local/share and home/.cache, and the
/// dot-files and dot-directories of `home` itself, as absolute paths; symbolic links and
/// other types are not taken, non-UTF-8 paths and unreadable directories are skipped. Sorted
/// in byte order, without repeats.
std::vector<std::string> discover_host_paths(const std::filesystem::path& home);
/// `discover_host_paths` of the user's home directory; empty without one.
std::vector<std::string> discover_host_paths();

/// The names of the regular files (links not followed) with an execute bit in the
/// directories of `path_value` (split at ":"); names that are empty, start with "." or hold
/// no letter or digit are skipped. Unique, in byte order.
std::vector<std::string> list_path_executables(std::string_view path_value);
/// `list_path_executables` of the environment's PATH; empty when unset.
std::vector<std::string> list_path_executables();

/// Ctrl-G: fills the two caches when they are not yet filled, then in the value-editing mode
/// or an entry form replaces the focused input's text with the suggestion for its field (the
/// cursor after it, the input otherwise reset). Nothing changes in other modes or without a
/// suggestion; no status is set.
void accept_top_suggestion(ConfigEditorApp& app);

}  // namespace kiv::editor
