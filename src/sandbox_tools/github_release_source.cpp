/*
 * Checks a release source, expands its tag template and asset-name patterns, and ranks release
 * tags. Validation stops at the first broken rule and compiles each asset pattern with a sample
 * version through the same expansion that expand_asset_regex later applies to a real release.
 * Ranking goes from stable_version_from_tag, which accepts or refuses a tag, through
 * release_version_key to compare_release_versions, which can serve as a sort predicate. The
 * functions share no mutable state, but versions and keys are views into the caller's tag, which
 * must outlive them.
 */
#include "sandbox_tools/github_release_source.h"

#include <re2/re2.h>

#include "util/display_text.h"

namespace kiv {

namespace {

constexpr std::string_view release_label = "github_release";

// Copies the text between matches and puts the replacement in place of each match. The search
// resumes after the placeholder in the input, so inserted text is never expanded again. The
// placeholder must not be empty, or the loop would not advance.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view replacement) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t found = text.find(placeholder, start);
    if (found == std::string_view::npos) break;
    out.append(text.substr(start, found - start));
    out.append(replacement);
    start = found + placeholder.size();
  }
  out.append(text.substr(start));
  return out;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t found = text.find(needle); found != std::string_view::npos; found = text.find(needle, found + 1)) {
    ++count;
  }
  return count;
}

// Refuses "." and ".." because they would act as dot segments in a request path. The explicit
// ranges keep the test to ASCII whatever the locale.
bool is_repository_piece(std::string_view piece) {
  if (piece.empty() || piece == "." || piece == "..") return false;
  for (char c : piece) {
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_repository_pair(std::string_view repository) {
  std::size_t slash = repository.find('/');
  if (slash == std::string_view::npos) return false;
  // The split is at the first slash, so in "a/b/c" the name becomes "b/c" and is refused for its
  // slash; "owner/" is refused for its empty name.
  return is_repository_piece(repository.substr(0, slash)) && is_repository_piece(repository.substr(slash + 1));
}

bool is_anchored(std::string_view pattern) {
  if (pattern.size() < 2 || pattern.front() != '^' || pattern.back() != '$') return false;
  std::size_t backslashes = 0;
  // Counts the backslashes directly before the final "$". An odd number escapes it, making it a
  // literal dollar sign; after an even number, as in "^a\\$", the backslashes pair up and "$" is
  // still an anchor.
  for (std::size_t i = pattern.size() - 1; i > 0 && pattern[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// RE2 does not throw on a bad pattern, so callers must test ok() before using the result. It is
// held by pointer because an RE2 object can be neither copied nor moved.
std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);  // errors are reported to the caller, not logged by the engine
  return std::make_unique<re2::RE2>(pattern, options);
}

Result<void> validate_selection(const GitHubReleaseSelection& selection) {
  // In latest mode version and tag_template are not used, so whatever they hold is accepted.
  if (selection.mode != GitHubReleaseMode::version) return {};
  if (selection.version.empty() || has_unicode_whitespace(selection.version)) {
    return fail("{}.release.version must be a non-empty string without whitespace", release_label);
  }
  if (count_occurrences(selection.tag_template, "{version}") != 1 || has_control_character(selection.tag_template)) {
    return fail("{}.release.tag_template must contain exactly one '{{version}}' substitution and no control characters",
                release_label);
  }
  // The tag becomes one path segment of the API request, and a dot segment would be resolved
  // away by the HTTP client, asking for another resource.
  if (std::string tag = expand_release_tag(selection); tag == "." || tag == "..") {
    return fail("{}.release.version must not make the release tag '.' or '..'", release_label);
  }
  return {};
}

Result<void> validate_selector(const GitHubReleaseAssetSelector& selector, std::string_view architecture) {
  if (auto status =
          validate_asset_regex(selector.archive, fmt::format("{}.assets.{}.archive", release_label, architecture));
      !status) {
    return status;
  }
  // The checksum pattern is optional, but one that is given has to meet the same rules as the
  // archive pattern.
  if (selector.checksum) {
    return validate_asset_regex(*selector.checksum, fmt::format("{}.assets.{}.checksum", release_label, architecture));
  }
  return {};
}

}  // namespace

std::string expand_release_tag(const GitHubReleaseSelection& selection) {
  return replace_all(selection.tag_template, "{version}", selection.version);
}

// --- validation --------------------------------------------------------------------------------

std::string expand_asset_pattern(std::string_view pattern, std::string_view version, std::string_view tag) {
  // For version 1.2.3, "^tool-{version}$" becomes "^tool-1\.2\.3$", so the dots match only dots.
  // Quoting also escapes braces, so a version containing "{tag}" is not expanded by the second
  // pass.
  std::string with_version = replace_all(pattern, "{version}", re2::RE2::QuoteMeta(version));
  return replace_all(with_version, "{tag}", re2::RE2::QuoteMeta(tag));
}

std::expected<std::unique_ptr<re2::RE2>, std::string> expand_asset_regex(std::string_view pattern,
                                                                         std::string_view version,
                                                                         std::string_view tag) {
  auto regex = compile(expand_asset_pattern(pattern, version, tag));
  if (!regex->ok()) return std::unexpected("invalid expanded asset regex: " + regex->error());
  return regex;
}

Result<void> validate_asset_regex(std::string_view pattern, std::string_view label) {
  if (has_control_character(pattern)) return fail("{} must not contain control characters", label);
  if (!is_anchored(pattern)) return fail("{} must be anchored with '^' and '$'", label);
  auto regex = compile(expand_asset_pattern(pattern, "1.2.3", "v1.2.3"));
  if (!regex->ok()) return fail("{} is not a valid regex: {}", label, regex->error());
  return {};
}

Result<void> validate_github_release_source(const GitHubReleaseSource& source) {
  if (!is_repository_pair(source.repository)) {
    return fail("{}.repository must contain exactly one GitHub owner/repository pair", release_label);
  }
  if (auto status = validate_selection(source.release); !status) return status;
  // For a unique_basename match the flag passed here is true, so the member is checked under that
  // mode's rules.
  if (auto status = validate_archive_member(source.member, source.member_match == ToolMemberMatch::unique_basename,
                                            fmt::format("{}.member", release_label));
      !status) {
    return status;
  }
  if (!is_command_name(source.install_as)) {
    return fail("{}.install_as must be a command name containing only lowercase letters, digits, '.', '_', and '-'",
                release_label);
  }
  if (auto status = validate_selector(source.assets.x86_64, "x86_64"); !status) return status;
  return validate_selector(source.assets.aarch64, "aarch64");
}

// --- release tags ------------------------------------------------------------------------------

std::optional<std::string_view> stable_version_from_tag(std::string_view tag) {
  if (tag.empty() || tag[0] != 'v') return std::nullopt;
  std::string_view version = tag.substr(1);
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = version.find('.', start);
    std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // A lone "0" is allowed, but "01" is not, so each number has just one spelling.
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return std::nullopt;
  return version;
}

std::strong_ordering ReleaseVersionKey::operator<=>(const ReleaseVersionKey& other) const {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Without leading zeros a longer number is the larger one, so "10" beats "9" by length alone,
    // and equally long numbers compare digit by digit. Nothing is converted to an integer, so a
    // number of any length cannot overflow.
    if (auto by_length = parts[i].size() <=> other.parts[i].size(); by_length != 0) return by_length;
    if (auto by_digits = parts[i].compare(other.parts[i]); by_digits != 0) {
      return by_digits < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  return std::strong_ordering::equal;
}

std::optional<ReleaseVersionKey> release_version_key(std::string_view tag) {
  auto version = stable_version_from_tag(tag);
  if (!version) return std::nullopt;
  ReleaseVersionKey key;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // The tag has already passed the stable check, so exactly three parts are present and the loop
    // needs no error path.
    std::size_t dot = version->find('.', start);
    std::string_view part =
        version->substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::size_t first_non_zero = part.find_first_not_of('0');
    // Zero becomes an empty view, whose length 0 sorts below every other number.
    key.parts[i] = first_non_zero == std::string_view::npos ? std::string_view() : part.substr(first_non_zero);
    // After the last part dot is npos and this sum wraps to 0, which does no harm because the loop
    // ends there.
    start = dot + 1;
  }
  return key;
}

bool compare_release_versions(std::string_view a, std::string_view b) {
  auto key_a = release_version_key(a);
  auto key_b = release_version_key(b);
  // Without a key for b, a goes first only if it has one. Two tags without keys therefore give
  // false in both directions, as a sort predicate requires for equivalent items.
  if (!key_b) return key_a.has_value();
  if (!key_a) return false;
  // Greater-than puts newer versions first: v1.10.0 ranks before v1.9.0.
  return *key_a > *key_b;
}

}  // namespace kiv
