/*
 * Makes the per-update directory, recognises such directories by name, sweeps out those left by
 * dead processes, and reads back the one-line marker a container writes inside. The maker and the
 * name parser share the prefix and suffix length here, so a changed name pattern must change in
 * both, or the sweep no longer finds what was made. Neither the sweep nor the marker reader
 * reports errors: they give a count or nothing.
 */
#include "cmd/update_agents/update_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "util/stale_run_entries.h"
#include "util/directory_fd.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view update_directory_prefix = "kiv-update-";
/// mkdtemp's random part.
constexpr std::size_t random_suffix_length = 6;
constexpr std::size_t max_section_bytes = 64;

}  // namespace

Result<OwnedDirectory> make_update_directory(const fs::path& parent, pid_t process_id) {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string; afterwards
  // it holds the real path.
  std::string pattern = (parent / fmt::format("{}{}-XXXXXX", update_directory_prefix, process_id)).string();
  if (mkdtemp(pattern.data()) == nullptr) return os_failure(errno);
  return OwnedDirectory(fs::path(pattern));
}

std::optional<pid_t> update_directory_owner(std::string_view name) {
  if (!name.starts_with(update_directory_prefix)) return std::nullopt;
  std::string_view rest = name.substr(update_directory_prefix.size());
  const auto dash = rest.find('-');
  // For "kiv-update-4321-a1B2c3" the rest is 11 characters with the dash at 4, and 11 - 4 - 1 = 6
  // passes.
  if (dash == std::string_view::npos || rest.size() - dash - 1 != random_suffix_length) return std::nullopt;
  const std::string_view digits = rest.substr(0, dash);
  if (digits.empty() || digits.starts_with('+') || digits.starts_with('0')) return std::nullopt;
  // The bound is the largest 32-bit signed value, so the cast to pid_t cannot turn negative.
  unsigned long long pid = 0;
  if (!parse_unsigned(digits, 0x7fffffff, pid) || pid == 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::size_t remove_stale_update_directories(const fs::path& parent, pid_t own_process_id) {
  auto directory = open_directory_at(AT_FDCWD, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!directory) return 0;
  auto names = list_directory(directory->get());
  if (!names) return 0;
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    auto owner = update_directory_owner(name);
    if (!owner || *owner == own_process_id || !process_gone(*owner)) continue;
    auto status = entry_status(directory->get(), name.c_str());
    if (!status || !S_ISDIR(status->st_mode) || status->st_uid != geteuid()) continue;
    // A tree that cannot be removed is not counted, and the loop goes on to the next name.
    if (remove_tree_at(directory->get(), name.c_str())) ++removed;
  }
  return removed;
}

std::optional<std::string> read_install_section(const fs::path& directory) {
  UniqueFd parent(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent) return std::nullopt;
  // Without O_NONBLOCK, opening a FIFO placed under this name would wait for a writer; fstat then
  // refuses whatever is not a regular file.
  UniqueFd file(openat(parent.get(), std::string(install_section_file_name).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return std::nullopt;
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // The spare byte exposes longer files: 64 characters and a newline make 65 and pass, while a
  // full buffer of 66 is refused.
  char buffer[max_section_bytes + 2];
  ssize_t got = 0;
  do {
    got = read(file.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || static_cast<std::size_t>(got) > max_section_bytes + 1) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(got));
  if (text.ends_with('\n')) text.remove_suffix(1);
  // The container writes this file: only plain words are shown.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
  });
  if (!plain) return std::nullopt;
  return std::string(text);
}

}  // namespace kiv
