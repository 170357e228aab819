#include "git_protection/set_aside_names.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "util/random_name.h"

namespace kiv {

namespace {

/// As `move_planted_aside`: names tried in order, then random ones (a sandbox may have taken
/// the first ones).
constexpr unsigned ORDERED_NAMES = 16;
constexpr unsigned RANDOM_NAMES = 16;

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

/// Whether what follows a set-aside name's original part is the suffix, numbered or not.
bool set_aside_tail(std::string_view tail) {
  if (!tail.starts_with(QUARANTINED_SUFFIX)) return false;
  tail.remove_prefix(QUARANTINED_SUFFIX.size());
  return tail.empty() || (tail.front() == '-' && all_digits(tail.substr(1)));
}

}  // namespace

bool is_set_aside_name(std::string_view name) {
  // The suffix's last occurrence: an original name may hold it too.
  const std::size_t at = name.rfind(QUARANTINED_SUFFIX);
  return at != std::string_view::npos && at > 0 && set_aside_tail(name.substr(at));
}

bool is_set_aside_name_of(std::string_view name, std::string_view original) {
  return !original.empty() && name.starts_with(original) && set_aside_tail(name.substr(original.size()));
}

Result<std::string> make_set_aside_directory(int directory_fd, std::string_view name) {
  for (unsigned attempt = 1; attempt <= ORDERED_NAMES + RANDOM_NAMES; ++attempt) {
    const std::uint64_t number = attempt <= ORDERED_NAMES ? attempt : random_number();
    std::string aside = fmt::format("{}{}-{}", name, QUARANTINED_SUFFIX, number);
    // mkdirat never follows a link at the name, and fails on anything already there.
    if (mkdirat(directory_fd, aside.c_str(), 0700) == 0) return aside;
    if (errno != EEXIST) return os_failure(errno);
  }
  return fail("every name it could be made under is taken");
}

}  // namespace kiv
