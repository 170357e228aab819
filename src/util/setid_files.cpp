#include "util/setid_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/file_io.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

constexpr mode_t SET_ID_BITS = S_ISUID | S_ISGID;

/// Directories the walk keeps open below the root's; deeper down it opens them again. Enough
/// that an ordinary tree is walked without reopening, few enough for any descriptor limit.
constexpr std::size_t MAX_OPEN_DIRECTORIES = 32;

bool changed_since(const struct stat& status, const timespec& since) {
  if (status.st_ctim.tv_sec != since.tv_sec) return status.st_ctim.tv_sec > since.tv_sec;
  return status.st_ctim.tv_nsec >= since.tv_nsec;
}

bool owned_by(const std::vector<UserIdRange>& owners, uid_t uid) {
  return std::any_of(owners.begin(), owners.end(),
                     [uid](const UserIdRange& range) { return uid >= range.first && uid - range.first < range.count; });
}

/// How many of each kind of finding a sweep keeps with its path; the rest are only counted.
constexpr std::size_t MAX_KEPT_FINDINGS = 100;
/// How much of a path a finding keeps: a sandbox can nest directories as deep as the entry
/// bound allows, and a whole path for every level would cost the square of the depth.
constexpr std::size_t MAX_KEPT_PATH_BYTES = 4096;

/// A directory on the walk's way down: what it is, and which of its subdirectories are still
/// to be walked. Its path is its ancestors' names, put together only for a finding.
struct Frame {
  std::string name;  ///< in its parent; empty for the root
  dev_t device = 0;
  ino_t inode = 0;
  UniqueFd fd;  ///< let go of while the walk is far below
  std::vector<std::string> subdirectories;
};

bool is_directory(int fd, const Frame& frame) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_dev == frame.device &&
         status.st_ino == frame.inode;
}

class Sweeper {
 public:
  Sweeper(const std::vector<UserIdRange>& owners, const timespec& since, const SetidSweepBounds& bounds,
          const SetidClearNotice& before_clear)
      : owners_(owners), since_(since), bounds_(bounds), before_clear_(before_clear) {}

  void sweep_root(const fs::path& root) {
    root_ = root;
    UniqueFd opened(open(root.c_str(), O_PATH | O_CLOEXEC));
    if (!opened) {
      if (errno != ENOENT) note_unchecked({}, os_error_text(errno));
      return;
    }
    if (stopped_) {
      note_unchecked({}, stop_reason());
      return;
    }
    struct stat status {};
    if (fstat(opened.get(), &status) != 0) {
      note_unchecked({}, os_error_text(errno));
      return;
    }
    if (!S_ISDIR(status.st_mode)) {
      clear_if_gained(opened.get(), {});
      return;
    }
    // The root itself is the user's own path; from here on nothing is followed.
    auto directory = open_directory_at(opened.get(), ".");
    if (!directory) {
      note_unchecked({}, directory.error().display());
      return;
    }
    enter(std::move(*directory), "");
    while (!stack_.empty() && !stopped_) {
      Frame& top = stack_.back();
      if (top.subdirectories.empty()) {
        leave();
        continue;
      }
      std::string name = std::move(top.subdirectories.back());
      top.subdirectories.pop_back();
      auto child = open_directory_at(top.fd.get(), name.c_str());
      if (!child) {
        // A directory that went meanwhile holds nothing to check.
        if (child.error().os_code != ENOENT) note_unchecked({name}, child.error().display());
        continue;
      }
      enter(std::move(*child), std::move(name));
    }
    stack_.clear();
  }

  SetidSweep take() { return std::move(result_); }

 private:
  std::string stop_reason() const { return fmt::format("stopped after {} entries", bounds_.max_entries); }

  /// Checks the files of the open directory `fd` and puts it on the stack with its
  /// subdirectories to walk.
  void enter(UniqueFd fd, std::string name) {
    Frame frame{std::move(name), 0, 0, std::move(fd), {}};
    // The frame's own place, below the walk's current top (the root has no name of its own).
    const std::vector<std::string_view> here =
        frame.name.empty() ? std::vector<std::string_view>{} : std::vector<std::string_view>{frame.name};
    struct stat status {};
    if (fstat(frame.fd.get(), &status) != 0) {
      note_unchecked(here, os_error_text(errno));
      return;
    }
    if (!visited_.emplace(status.st_dev, status.st_ino).second) return;
    frame.device = status.st_dev;
    frame.inode = status.st_ino;
    // One more than may be looked at tells whether the listing was cut short.
    const std::size_t budget = bounds_.max_entries - looked_at_;
    auto listing = list_directory_entries(frame.fd.get(), budget + 1);
    if (!listing) {
      note_unchecked(here, listing.error().display());
      return;
    }
    const bool complete = listing->size() <= budget;
    if (!complete) listing->pop_back();
    looked_at_ += listing->size();
    for (const DirectoryEntry& entry : *listing) {
      bool directory = entry.type == DT_DIR;
      if (entry.type == DT_UNKNOWN) {
        struct stat entry_status {};
        if (fstatat(frame.fd.get(), entry.name.c_str(), &entry_status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        directory = S_ISDIR(entry_status.st_mode);
        if (!directory && !S_ISREG(entry_status.st_mode)) continue;
      } else if (entry.type != DT_REG && !directory) {
        continue;
      }
      if (directory) {
        frame.subdirectories.push_back(entry.name);
        continue;
      }
      UniqueFd file(openat(frame.fd.get(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (file) {
        std::vector<std::string_view> place = here;
        place.push_back(entry.name);
        clear_if_gained(file.get(), place);
      }
    }
    if (!complete) {
      note_unchecked(here, stop_reason());
      stopped_ = true;
      return;
    }
    // Walked in the listing's order.
    std::reverse(frame.subdirectories.begin(), frame.subdirectories.end());
    stack_.push_back(std::move(frame));
    // The root stays open: every reopening by name starts there at the latest.
    if (stack_.size() > MAX_OPEN_DIRECTORIES + 1) stack_[stack_.size() - 1 - MAX_OPEN_DIRECTORIES].fd.reset();
  }

  /// Pops the walked directory at the top, and opens its parent again when the walk let go
  /// of it.
  void leave() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (stack_.empty() || stack_.back().fd) return;
    Frame& parent = stack_.back();
    UniqueFd up(openat(done.fd.get(), "..", NOFOLLOW_DIRECTORY_FLAGS));
    if (up && is_directory(up.get(), parent)) {
      parent.fd = std::move(up);
      return;
    }
    if (auto again = reopen_by_name(stack_.size() - 1)) {
      parent.fd = std::move(*again);
      return;
    }
    // Whatever stands there now is not the directory the walk came through.
    note_unchecked({}, "it changed while it was checked");
    parent.subdirectories.clear();
  }

  /// The directory of the frame at `index` opened again by name from its nearest open
  /// ancestor, each step checked to be the directory it was; nothing when one is not.
  std::optional<UniqueFd> reopen_by_name(std::size_t index) {
    std::size_t from = index;
    while (from > 0 && !stack_[from].fd) --from;
    if (!stack_[from].fd) return std::nullopt;
    UniqueFd current;
    int at = stack_[from].fd.get();
    for (std::size_t next = from + 1; next <= index; ++next) {
      UniqueFd opened(openat(at, stack_[next].name.c_str(), NOFOLLOW_DIRECTORY_FLAGS));
      if (!opened || !is_directory(opened.get(), stack_[next])) return std::nullopt;
      current = std::move(opened);
      at = current.get();
    }
    return current;
  }

  /// Clears the bits of the file behind the O_PATH descriptor `file` (at `below` the walk's
  /// current top) when it gained them.
  void clear_if_gained(int file, const std::vector<std::string_view>& below) {
    struct stat status {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & SET_ID_BITS) == 0 ||
        !changed_since(status, since_)) {
      return;
    }
    if (!owned_by(owners_, status.st_uid)) {
      note_failed(below, Error(fmt::format("it belongs to user id {}", status.st_uid), EPERM));
      return;
    }
    if (before_clear_) before_clear_(place_of(below));
    // An O_PATH descriptor cannot be given to fchmod; its /proc entry leads to the very inode.
    const std::string through = fmt::format("/proc/self/fd/{}", file);
    if (chmod(through.c_str(), status.st_mode & 07777 & ~SET_ID_BITS) != 0) {
      note_failed(below, Error(os_error_text(errno), errno));
      return;
    }
    if (result_.cleared.size() < MAX_KEPT_FINDINGS) {
      result_.cleared.push_back(place_of(below));
    } else {
      ++result_.more_cleared;
    }
  }

  /// The path of `below` the walk's current top, from the root down; at most
  /// `MAX_KEPT_PATH_BYTES` of it, which always keeps the root.
  fs::path place_of(const std::vector<std::string_view>& below) const {
    std::string path = root_.native();
    auto add = [&path](std::string_view name) {
      if (path.size() >= MAX_KEPT_PATH_BYTES) return;
      path += '/';
      path += name;
      if (path.size() > MAX_KEPT_PATH_BYTES) path.resize(MAX_KEPT_PATH_BYTES);
    };
    for (std::size_t index = 1; index < stack_.size(); ++index) add(stack_[index].name);
    for (std::string_view name : below) add(name);
    return path;
  }

  /// Notes that something of the current root stays unchecked or uncleared.
  void note_left(std::size_t& more) {
    ++more;
    if (std::find(result_.left_in.begin(), result_.left_in.end(), root_) == result_.left_in.end()) {
      result_.left_in.push_back(root_);
    }
  }

  void note_failed(const std::vector<std::string_view>& below, Error error) {
    if (result_.failed.size() < MAX_KEPT_FINDINGS) {
      result_.failed.emplace_back(place_of(below), std::move(error));
    } else {
      note_left(result_.more_failed);
    }
  }

  void note_unchecked(const std::vector<std::string_view>& below, std::string reason) {
    if (result_.unchecked.size() < MAX_KEPT_FINDINGS) {
      result_.unchecked.emplace_back(place_of(below), std::move(reason));
    } else {
      note_left(result_.more_unchecked);
    }
  }

  const std::vector<UserIdRange>& owners_;
  timespec since_;
  SetidSweepBounds bounds_;
  const SetidClearNotice& before_clear_;
  fs::path root_;
  std::vector<Frame> stack_;
  std::set<std::pair<dev_t, ino_t>> visited_;
  std::size_t looked_at_ = 0;
  bool stopped_ = false;
  SetidSweep result_;
};

}  // namespace

std::vector<UserIdRange> mapped_user_ids(std::string_view uid_map) {
  std::vector<UserIdRange> ranges;
  for (std::string_view line : split_lines(uid_map)) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
      std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t end = std::min(line.find_first_of(" \t"), line.size());
      words.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    unsigned long long inside = 0;
    unsigned long long outside = 0;
    unsigned long long count = 0;
    if (words.size() != 3 || !parse_unsigned(words[0], 0xFFFFFFFFu, inside) ||
        !parse_unsigned(words[1], 0xFFFFFFFFu, outside) || !parse_unsigned(words[2], 0xFFFFFFFFu, count)) {
      continue;
    }
    ranges.push_back(UserIdRange{static_cast<uid_t>(inside), static_cast<uid_t>(count)});
  }
  return ranges;
}

std::vector<UserIdRange> own_namespace_user_ids() {
  auto map = read_regular_file("/proc/self/uid_map", 64 * 1024);
  if (!map) return {};
  return mapped_user_ids(*map);
}

SetidSweep clear_setid_bits_since(const std::vector<fs::path>& roots, const std::vector<UserIdRange>& owners,
                                  const timespec& since, const SetidSweepBounds& bounds,
                                  const SetidClearNotice& before_clear) {
  Sweeper sweeper(owners, since, bounds, before_clear);
  for (const fs::path& root : roots) sweeper.sweep_root(root);
  return sweeper.take();
}

}  // namespace kiv
