/*
 * Completes the focused text input with the best-scoring host path or program name.
 * `accept_top_suggestion` fills the caches in the app when they are unset, finds the focused input
 * and hands its key and text to `suggest_for_field`. The key decides which fixed list and which
 * cache are scored by `fuzzy_score` and merged by `rank_suggestions`, whose first result replaces
 * the text. The discovery functions list directories through file descriptors, filter entries by
 * type and name, and return sorted lists without repeats.
 */
#include "editor/suggestions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <span>

#include "editor/editor_state.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/paths.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv::editor {

namespace {

constexpr std::array<std::string_view, 8> FIXED_HOST_PATHS = {
    "~/.docker", "~/.config/mcp", "~/.ssh/known_hosts", "~/.gitconfig",
    "~/.config/gh", "~/.aws", "~/.npmrc", "~/.cargo",
};

// Ten groups of alternative names for one tool, flattened in table order.
constexpr std::array<std::string_view, 13> FIXED_PROGRAMS = {
    "gh", "jq", "rg", "fd", "fdfind", "fzf", "delta", "bat", "batcat", "eza", "exa", "zoxide", "starship",
};

// Compared with the whole key, so `container`, which names a path in the sandbox, gets no host
// path.
constexpr std::array<std::string_view, 11> PATH_FIELDS = {
    "host",         "path",          "auth_key",       "sign_key",           "cache_dir",           "profile_dir",
    "renderer_bin", "containerfile", "gitconfig_path", "tool_download_lock", "agent_provider_lock",
};

// Lets the in-order match compare whole characters, so that two different letters sharing a UTF-8
// byte do not match in part. The loop ends only if `decode_utf8_at` reports a length of at least
// 1, for invalid bytes too.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    auto [point, length] = decode_utf8_at(text, at);
    points.push_back(point);
    at += length;
  }
  return points;
}

bool better(const ScoredCandidate& left, const ScoredCandidate& right) {
  if (left.score != right.score) return left.score > right.score;
  return left.text < right.text;
}

std::vector<ScoredCandidate> score_fixed(std::string_view query, std::span<const std::string_view> fixed) {
  std::vector<ScoredCandidate> scored;
  for (std::string_view candidate : fixed) {
    std::uint32_t score = fuzzy_score(query, candidate);
    if (score > 0) scored.push_back({std::string(candidate), score});
  }
  return scored;
}

/// The entries of the directory open at `dir_fd` with the file type of each (a link not
/// followed); entries whose type cannot be read are left out.
std::vector<std::pair<std::string, mode_t>> typed_entries(int dir_fd) {
  std::vector<std::pair<std::string, mode_t>> entries;
  auto names = list_directory(dir_fd);
  if (!names) return entries;
  for (const std::string& name : *names) {
    auto status = entry_status(dir_fd, name.c_str());
    if (!status) continue;
    entries.emplace_back(name, status->st_mode);
  }
  return entries;
}

// `O_DIRECTORY` makes the open fail on anything but a directory, which callers treat as nothing to
// list. A `directory` that is itself a link is followed; just the entries inside are typed without
// following.
UniqueFd open_listing(const std::filesystem::path& directory) {
  return UniqueFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

/// Whether a program name holds a letter or a digit. Beyond ASCII every character that is
/// not the replacement of an invalid byte counts, since names there are letters of other
/// scripts far more often than symbols.
bool has_alphanumeric(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    auto [point, length] = decode_utf8_at(name, at);
    at += length;
    // Points 0x80 to 0x9F, the C1 controls, fall through both branches and do not count. A program
    // named `[` has no letter or digit and so yields false.
    if (point < 0x80) {
      if ((point >= '0' && point <= '9') || (point >= 'a' && point <= 'z') || (point >= 'A' && point <= 'Z'))
        return true;
    } else if (point >= 0xA0 && point != 0xFFFD) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint32_t fuzzy_score(std::string_view query, std::string_view candidate) {
  if (query.empty()) return 1;
  if (candidate.empty()) return 0;
  const std::string q = ascii_lowercase(query);
  const std::string c = ascii_lowercase(candidate);
  // Has to come before the prefix test, which equal texts would also pass, for only 950.
  if (q == c) return 1000;
  // Lengths are in bytes, and the empty check above rules out a zero divisor. For "~/.a" against
  // "~/.aws" this is 4 / 6 × 200, so the bonus is 133 and the prefix score 883.
  double ratio = static_cast<double>(q.size()) / static_cast<double>(c.size()) * 200.0;
  // Keeps the cast below defined, since converting a double too large for the target type is not.
  // A query longer than the candidate gets a large bonus that goes unused, as neither test below
  // can succeed.
  ratio = std::clamp(ratio, 0.0, 4294967295.0);
  const auto bonus = static_cast<std::uint32_t>(ratio);
  if (c.starts_with(q)) return 750 + bonus;
  if (c.find(q) != std::string::npos) return 500 + bonus;

  const std::vector<char32_t> wanted = code_points(q);
  const std::vector<char32_t> letters = code_points(c);
  std::size_t next = 0;
  std::size_t run = 0;
  std::size_t best_run = 0;
  std::optional<std::size_t> previous;
  // Greedy: each wanted character takes its earliest place after the previous match. This finds
  // every in-order match but not always the longest run: "abc" in "axabxc" matches at 0, 3 and 5
  // and scores 100, although the "ab" at 2 and 3 is adjacent.
  for (std::size_t at = 0; at < letters.size() && next < wanted.size(); ++at) {
    if (letters[at] != wanted[next]) continue;
    ++next;
    run = (previous && *previous + 1 == at) ? run + 1 : 1;
    // A lone match is a run of 1 and adds nothing. "btct" in "batcat" matches at 0, 2, 3 and 5, so
    // the best run is 2 and the score 120.
    if (run >= 2) best_run = std::max(best_run, run);
    previous = at;
  }
  if (next < wanted.size()) return 0;
  return static_cast<std::uint32_t>(100 + 10 * best_run);
}

std::vector<ScoredCandidate> rank_suggestions(const std::vector<ScoredCandidate>& fixed,
                                              const std::vector<std::string>& others, std::string_view query) {
  std::vector<ScoredCandidate> kept;
  for (const std::string& text : others) {
    std::uint32_t score = fuzzy_score(query, text);
    if (score > 0) kept.push_back({text, score});
  }
  std::stable_sort(kept.begin(), kept.end(), better);
  std::vector<ScoredCandidate> result = fixed;
  for (ScoredCandidate& candidate : kept) {
    // `result` grows as the loop runs, so this also drops repeats within `others`, not just texts
    // already in `fixed`.
    bool present = std::any_of(result.begin(), result.end(),
                               [&](const ScoredCandidate& have) { return have.text == candidate.text; });
    if (!present) result.push_back(std::move(candidate));
  }
  // Needed although `kept` is already sorted: the fixed candidates come first in `result` whatever
  // their scores.
  std::stable_sort(result.begin(), result.end(), better);
  return result;
}

std::vector<ScoredCandidate> suggest_host_paths(std::string_view query, const std::vector<std::string>& discovered) {
  return rank_suggestions(score_fixed(query, FIXED_HOST_PATHS), discovered, query);
}

std::vector<ScoredCandidate> suggest_executables(std::string_view query, const std::vector<std::string>& executables) {
  return rank_suggestions(score_fixed(query, FIXED_PROGRAMS), executables, query);
}

std::optional<std::string> suggest_for_field(std::string_view key, std::string_view text,
                                             const std::optional<std::vector<std::string>>& executables,
                                             const std::optional<std::vector<std::string>>& host_paths) {
  const std::string_view query = trim_unicode_whitespace(text);
  if (query.empty()) return std::nullopt;
  static const std::vector<std::string> none;
  std::vector<ScoredCandidate> ranked;
  if (std::find(PATH_FIELDS.begin(), PATH_FIELDS.end(), key) != PATH_FIELDS.end()) {
    ranked = suggest_host_paths(query, host_paths.value_or(none));
  } else if (key == "binary" || key == "command") {
    ranked = suggest_executables(query, executables.value_or(none));
  } else {
    return std::nullopt;
  }
  if (ranked.empty()) return std::nullopt;
  // A text that already equals a candidate scores 1000, which no other kind of match for it is
  // meant to outrank, so a finished name is not extended to a longer one.
  return ranked.front().text;
}

std::vector<std::string> discover_host_paths(const std::filesystem::path& home) {
  std::vector<std::string> found;
  auto take = [&](const std::filesystem::path& path) {
    std::string text = path.string();
    // A name with control characters could not be typed and must not reach the screen.
    if (is_valid_utf8(text) && !has_control_character(text)) found.push_back(std::move(text));
  };
  for (const char* below : {".config", ".local/share", ".cache"}) {
    const std::filesystem::path directory = home / below;
    UniqueFd fd = open_listing(directory);
    if (!fd) continue;
    for (const auto& [name, mode] : typed_entries(fd.get())) {
      if (S_ISDIR(mode)) take(directory / name);
    }
  }
  if (UniqueFd fd = open_listing(home)) {
    for (const auto& [name, mode] : typed_entries(fd.get())) {
      // The lossy text serves only the dot test. `take` receives the raw name and drops it if the
      // path is not valid UTF-8.
      const std::string shown = to_utf8_lossy(name);
      if (!shown.starts_with('.') || shown == "." || shown == "..") continue;
      if (S_ISDIR(mode) || S_ISREG(mode)) take(home / name);
    }
  }
  // `unique` removes only adjacent repeats, so the sort has to come first.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

std::vector<std::string> discover_host_paths() {
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return {};
  return discover_host_paths(*home);
}

std::vector<std::string> list_path_executables(std::string_view path_value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // With "/bin:/usr/bin", 13 bytes long, `start` goes 0, 5, 14 and the loop ends. An empty value
  // runs once, with an empty entry that is skipped.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string directory(path_value.substr(start, end - start));
    // Advanced before the `continue`s below, which would otherwise repeat the same entry forever.
    // `end` is no longer `npos` here, so adding 1 cannot wrap to 0.
    start = end + 1;
    // An empty entry would list the working directory, which may be a workspace.
    if (directory.empty()) continue;
    UniqueFd fd = open_listing(directory);
    if (!fd) continue;
    for (const auto& [name, mode] : typed_entries(fd.get())) {
      std::string shown = to_utf8_lossy(name);
      if (shown.empty() || shown.starts_with('.') || !has_alphanumeric(shown) || has_control_character(shown))
        continue;
      // Any one of the owner, group and other execute bits is enough; whether the current user may
      // run the file is not tested.
      if (!S_ISREG(mode) || (mode & 0111) == 0) continue;
      names.push_back(std::move(shown));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> list_path_executables() {
  const char* value = std::getenv("PATH");
  // A null pointer must not reach the `string_view` parameter, whose constructor would read
  // through it.
  if (!value) return {};
  return list_path_executables(value);
}

void accept_top_suggestion(ConfigEditorApp& app) {
  // Filled before the mode is looked at, so the first call scans in any mode. An empty result
  // still counts as filled and is not scanned again here.
  if (!app.path_executables) app.path_executables = list_path_executables();
  if (!app.host_paths) app.host_paths = discover_host_paths();
  terminal::TextInputState* input = nullptr;
  std::string_view key;
  // `input` will point into `app.mode`, so the mode must not be replaced before `set_text` below.
  if (auto* edit = std::get_if<EditValueMode>(&app.mode)) {
    input = &edit->input;
    key = edit->key;
  } else if (auto* form = std::get_if<EntryFormMode>(&app.mode); form && form->focus < form->fields.size()) {
    input = &form->fields[form->focus].input;
    key = form->fields[form->focus].key;
  }
  if (!input) return;
  std::optional<std::string> suggestion = suggest_for_field(key, input->text(), app.path_executables, app.host_paths);
  if (suggestion) input->set_text(std::move(*suggestion));
}

}  // namespace kiv::editor
