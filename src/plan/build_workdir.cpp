/*
 * Settles where a run works and what its container is called. resolve_workdir canonicalises the
 * directory for the host and keeps an absolute path as it was given. For the name, workspace_slug
 * reduces a path, such as the one from container_name_base, to lower-case letters, digits and
 * dashes, and make_container_name adds a suffix hashed from time and process id. The same time,
 * process id and slug give the same name.
 */
#include "plan/build_workdir.h"

#include <vector>

#include <fmt/format.h>

#include "crypto/siphash.h"
#include "git/repository.h"
#include "util/display_text.h"
#include "util/error.h"

namespace kiv {

namespace {

constexpr std::size_t MAX_SLUG_BYTES = 40;
constexpr std::size_t SLUG_COMPONENTS = 3;

std::vector<std::string> ordinary_components(const std::filesystem::path& path) {
  std::vector<std::string> components;
  for (const auto& component : path.relative_path()) {
    // A trailing slash yields an empty last component, so "/srv/app/" gives "srv" and "app". A
    // ".." is dropped, not applied.
    if (component.empty() || component == "." || component == "..") continue;
    components.push_back(path_text(component));
  }
  return components;
}

std::string join_last(const std::vector<std::string>& components, std::size_t count) {
  std::string joined;
  // The sizes are unsigned: two components less three would wrap to a huge index.
  std::size_t first = components.size() > count ? components.size() - count : 0;
  for (std::size_t i = first; i < components.size(); ++i) {
    if (i > first) joined += '-';
    joined += components[i];
  }
  return joined;
}

// Non-ASCII characters are made of non-alphanumeric bytes only, so mapping byte by byte
// gives the same result as mapping character by character.
std::string map_to_slug_characters(const std::string& text) {
  std::string mapped;
  for (char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      mapped += static_cast<char>(c);
    } else if (mapped.empty() || mapped.back() != '-') {
      // Dashes already in the text fall in here too and join the run: "My - App_2" becomes
      // "my-app-2".
      mapped += '-';
    }
  }
  return mapped;
}

std::string trim_dashes(const std::string& text) {
  std::size_t begin = text.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of('-');
  return text.substr(begin, end - begin + 1);
}

}  // namespace

std::expected<ResolvedWorkdir, PlanError> resolve_workdir(const std::filesystem::path& working_dir,
                                                          CanonicalPaths& paths) {
  auto canonical = paths.resolve(working_dir);
  if (!canonical) {
    return std::unexpected(PlanError{
        PlanError::WorkdirResolve{fmt::format("{}: {}", escaped_path(working_dir), canonical.error().display())}});
  }
  // This reads the canonical path before the next line moves it away.
  std::string workdir = path_text(working_dir.is_absolute() ? working_dir : *canonical);
  return ResolvedWorkdir{std::move(*canonical), std::move(workdir)};
}

std::filesystem::path container_name_base(const std::filesystem::path& canonical_workdir,
                                          const GitRepositoryFacts& git) {
  return repository_root(git).value_or(canonical_workdir);
}

std::string workspace_slug(const std::filesystem::path& base) {
  auto components = ordinary_components(base);
  if (components.empty()) return "work";
  std::string slug = trim_dashes(map_to_slug_characters(join_last(components, SLUG_COMPONENTS)));
  // The mapped text is pure ASCII, so the cut splits no character, but it can leave a dash at the
  // end, hence the second trim.
  if (slug.size() > MAX_SLUG_BYTES) slug = trim_dashes(slug.substr(0, MAX_SLUG_BYTES));
  return slug.empty() ? "work" : slug;
}

std::string container_name_suffix(std::chrono::system_clock::time_point now, std::uint32_t process_id) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The wide type keeps the shifts below, up to 120 bits, well defined; a 64-bit value allows none
  // past 63.
  unsigned __int128 since_epoch = nanoseconds > 0 ? static_cast<unsigned __int128>(nanoseconds) : 0;
  std::string bytes;
  for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(since_epoch >> (8 * i))));
  // Shifting fixes the byte order whatever the host's own: process id 258 is hashed as 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(static_cast<std::uint8_t>(process_id >> (8 * i))));
  // Nothing but the suffix keeps apart the runs started at once in one workspace, and podman
  // refuses a name in use: 64 such runs drew one name twice about once in 32 times at 16 bits,
  // about once in two million at 32.
  return fmt::format("{:08x}", siphash13_zero_key(bytes) & 0xffff'ffffU);
}

std::string make_container_name(const std::string& slug, std::chrono::system_clock::time_point now,
                                std::uint32_t process_id) {
  return fmt::format("kiv-{}-{}", slug, container_name_suffix(now, process_id));
}

}  // namespace kiv
