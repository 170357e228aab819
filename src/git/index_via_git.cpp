#include "git/index_via_git.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "git/index_bytes.h"
#include "git/isolated_git.h"
#include "git/object_format.h"
#include "process/child_process.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/owned_directory.h"
#include "util/paths.h"
#include "util/tree_copy.h"

namespace kiv {

namespace fs = std::filesystem;

namespace {

/// What git may print per byte of the files it reads: a listed entry is a few dozen bytes
/// and its path, which a version 4 index stores shortened; far more means an index built to
/// flood.
constexpr std::uint64_t OUTPUT_PER_INDEX_BYTE = 16;
constexpr std::uint64_t OUTPUT_ALLOWANCE = 1 << 20;
/// How many shared indexes git may ask for in turn before its answer is given up.
constexpr int MAX_SHARED_INDEX_ASKS = 4;
constexpr std::size_t MAX_REASON_CHARACTERS = 300;
/// What is kept of git's complaints: the reason shown, and the shared index it asks for.
constexpr std::size_t MAX_COMPLAINT_BYTES = 64 * 1024;
/// A listed record's "<mode> <object name> <stage>" before its tab; a longer one is no record
/// git writes.
constexpr std::size_t MAX_RECORD_HEAD_BYTES = 128;
constexpr std::uint64_t MODE_TYPE_MASK = 0170000;
constexpr std::uint64_t GITLINK_MODE = 0160000;
constexpr std::string_view SHARED_INDEX_PREFIX = "sharedindex.";

/// A git directory's name and configuration for each object format.
struct FormatDirectory {
  ObjectFormat format;
  const char* name;
  const char* config;
};

constexpr FormatDirectory FORMAT_DIRECTORIES[] = {
    {ObjectFormat::sha1, "sha1", "[core]\n\trepositoryformatversion = 0\n"},
    {ObjectFormat::sha256, "sha256", "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha256\n"},
};

/// A fresh private directory under TMPDIR (when absolute) or /tmp.
Result<OwnedDirectory> make_scratch_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path base =
      absolute_path_from_env(tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt).value_or("/tmp");
  std::string pattern = (base / "kiv-index-XXXXXX").string();
  // mkdtemp creates the directory with mode 0700 whatever the umask.
  if (mkdtemp(pattern.data()) == nullptr)
    return os_failure(fmt::format("creating a directory in {}", escaped_path(base)), errno);
  return OwnedDirectory(fs::path(pattern));
}

/// A git directory of nothing but what git needs to take it for one: HEAD, objects/, refs/
/// and a configuration naming the object format.
Result<void> make_git_directory(const fs::path& directory, const FormatDirectory& format) {
  for (const fs::path& made : {directory, directory / "objects", directory / "refs"}) {
    if (mkdir(made.c_str(), 0700) != 0) return os_failure(errno);
  }
  if (auto head = write_file(directory / "HEAD", "ref: refs/heads/main\n", 0600); !head) return head;
  return write_file(directory / "config", format.config, 0600);
}

/// What a file of the git directory is called in messages.
std::string shown_as(const std::string& name) {
  return name.starts_with(SHARED_INDEX_PREFIX) ? fmt::format("the shared git index {}", name) : "the git index";
}

/// Copies the entry `name` of the git directory to `destination`, refused as the reader
/// refuses it, a file larger than `max_bytes` too (os_code EFBIG); gives the size copied.
Result<std::uint64_t> copy_out(int git_directory_fd, const std::string& name, const fs::path& destination,
                               std::uint64_t max_bytes) {
  auto opened = open_regular_file_at(git_directory_fd, name);
  if (!opened) return std::unexpected(opened.error());
  if (auto within = index_file_within(shown_as(name), opened->second, max_bytes); !within) {
    return std::unexpected(within.error());
  }
  TreeCopyOptions options;
  // Opened again to be copied: one that grew meanwhile is still refused.
  options.max_file_bytes = max_bytes;
  if (auto copied = copy_file_at(git_directory_fd, name.c_str(), destination, options, O_NOFOLLOW); !copied) {
    return std::unexpected(copied.error());
  }
  struct stat status {};
  if (stat(destination.c_str(), &status) != 0) return os_failure(errno);
  return static_cast<std::uint64_t>(status.st_size);
}

/// The shared index git's complaint names ("sharedindex." and 40 or 64 hexadecimal digits).
std::optional<std::string> shared_index_asked_for(std::string_view complaint) {
  for (std::size_t at = complaint.find(SHARED_INDEX_PREFIX); at != std::string_view::npos;
       at = complaint.find(SHARED_INDEX_PREFIX, at + 1)) {
    const std::size_t digits_at = at + SHARED_INDEX_PREFIX.size();
    std::size_t digits = 0;
    while (digits_at + digits < complaint.size() &&
           std::isxdigit(static_cast<unsigned char>(complaint[digits_at + digits])) &&
           !std::isupper(static_cast<unsigned char>(complaint[digits_at + digits]))) {
      ++digits;
    }
    if (digits == 40 || digits == 64) return std::string(complaint.substr(at, SHARED_INDEX_PREFIX.size() + digits));
  }
  return std::nullopt;
}

/// What git said, shown safely and short.
std::string reason_of(const CapturedOutput& output) {
  std::string_view said = output.stderr_text;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
  if (said.empty()) return fmt::format("git ended with {}", output.status.display());
  return cut_with_ellipsis(escaped_text(said), MAX_REASON_CHARACTERS);
}

/// The gitlinks of `git ls-files --stage -z` output ("<mode> <object> <stage>\t<path>" records,
/// each ended by a NUL), taken piece by piece as git writes them: only the paths of gitlink
/// records are kept, each once.
class GitlinkListing {
 public:
  explicit GitlinkListing(std::uint64_t max_output) : max_output_(max_output) {}

  /// Takes the next piece of the output; false once the output passed a bound (`bound`).
  bool take(std::string_view piece) {
    seen_ += piece.size();
    if (seen_ > max_output_) {
      bound_ = "git listed more than kiv reads of an index of that size";
      return false;
    }
    while (!piece.empty()) {
      if (state_ == State::head) {
        const std::size_t end = piece.find_first_of(std::string_view("\t\0", 2));
        const std::string_view part = piece.substr(0, end);
        if (head_.size() + part.size() <= MAX_RECORD_HEAD_BYTES) {
          head_.append(part);
        } else {
          head_overlong_ = true;
        }
        if (end == std::string_view::npos) return true;
        if (piece[end] == '\t') state_ = !head_overlong_ && gitlink_head(head_) ? State::gitlink : State::other;
        head_.clear();
        head_overlong_ = false;
        piece.remove_prefix(end + 1);
        continue;
      }
      const std::size_t end = piece.find('\0');
      const std::string_view part = piece.substr(0, end);
      if (state_ == State::gitlink) {
        kept_ += part.size();
        if (kept_ > MAX_ASKED_GITLINK_BYTES) {
          bound_ = fmt::format("git listed more gitlinks than the {} bytes of them kiv keeps", MAX_ASKED_GITLINK_BYTES);
          return false;
        }
        path_.append(part);
      }
      if (end == std::string_view::npos) return true;
      if (state_ == State::gitlink && seen_paths_.insert(path_).second) paths_.push_back(path_);
      path_.clear();
      state_ = State::head;
      piece.remove_prefix(end + 1);
    }
    return true;
  }

  const std::string& bound() const { return bound_; }
  std::vector<std::string> take_paths() { return std::move(paths_); }

 private:
  enum class State { head, gitlink, other };

  /// Whether a record's head gives a gitlink's mode.
  static bool gitlink_head(std::string_view head) {
    std::uint64_t mode = 0;
    for (std::size_t i = 0; i < head.size() && head[i] >= '0' && head[i] <= '7' && mode < (std::uint64_t{1} << 60);
         ++i) {
      mode = mode * 8 + static_cast<std::uint64_t>(head[i] - '0');
    }
    return (mode & MODE_TYPE_MASK) == GITLINK_MODE;
  }

  std::uint64_t max_output_;
  std::uint64_t seen_ = 0;
  std::uint64_t kept_ = 0;
  State state_ = State::head;
  std::string head_;
  bool head_overlong_ = false;
  std::string path_;
  std::vector<std::string> paths_;
  std::unordered_set<std::string> seen_paths_;
  std::string bound_;
};

/// One object format's answer: git run on the copied index, given the shared indexes it asks
/// for in turn.
struct Answer {
  std::vector<std::string> paths;
  std::vector<std::string> shared_indexes;
};

/// Why an ask ran out of time: its own limit, or the budget it was given.
struct AskTime {
  std::chrono::steady_clock::time_point ends;
  bool budget_ends_first = false;

  std::string reason() const {
    if (budget_ends_first) return "the time kiv gives git for the indexes it cannot read ran out";
    return fmt::format("git took longer than {} seconds", GIT_ASK_TIME_LIMIT.count());
  }
};

class GitAsker {
 public:
  GitAsker(int git_directory_fd, fs::path scratch, fs::path git_program, std::uint64_t index_bytes,
           std::uint64_t max_bytes, AskTime time)
      : git_directory_fd_(git_directory_fd),
        scratch_(std::move(scratch)),
        git_program_(std::move(git_program)),
        copied_bytes_(index_bytes),
        max_bytes_(max_bytes),
        time_(time) {}

  Result<Answer> ask(const FormatDirectory& format) {
    const fs::path git_directory = scratch_ / format.name;
    if (auto made = make_git_directory(git_directory, format); !made) return std::unexpected(made.error());
    std::vector<std::string> asked_for;
    for (int asks = 0;; ++asks) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(time_.ends - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("{}", time_.reason());
      GitlinkListing listing(output_bound());
      CaptureOptions options = isolated_git_options(
          {"GIT_DIR=" + git_directory.string(), "GIT_INDEX_FILE=" + (scratch_ / "index").string()});
      options.max_output_bytes = MAX_COMPLAINT_BYTES;
      options.stdout_consumer = [&listing](std::string_view piece) { return listing.take(piece); };
      options.timeout = left;
      auto output = run_captured(argv(), options);
      if (!output) return std::unexpected(output.error());
      if (output->stdout_refused) return fail("{}", listing.bound());
      if (output->timed_out) return fail("{}", time_.reason());
      if (output->status.success()) return Answer{listing.take_paths(), std::move(asked_for)};
      auto wanted = shared_index_asked_for(output->stderr_text);
      if (!wanted || asks == MAX_SHARED_INDEX_ASKS ||
          std::find(asked_for.begin(), asked_for.end(), *wanted) != asked_for.end()) {
        return fail("{}", reason_of(*output));
      }
      // git looks for the shared index beside the index file when the git directory has none.
      if (!copied_.contains(*wanted)) {
        auto copied = copy_out(git_directory_fd_, *wanted, scratch_ / *wanted, max_bytes_);
        if (!copied) {
          if (index_read_bound_reached(copied.error())) return std::unexpected(copied.error());
          return fail("{}; kiv could not copy {}: {}", reason_of(*output), *wanted, copied.error());
        }
        copied_.insert(*wanted);
        copied_bytes_ += *copied;
      }
      asked_for.push_back(*wanted);
    }
  }

 private:
  std::vector<std::string> argv() const {
    return {git_program_.string(),
            "-c",
            "core.fsmonitor=false",
            "-c",
            "core.hooksPath=/dev/null",
            "ls-files",
            "--stage",
            "-z"};
  }

  std::uint64_t output_bound() const {
    constexpr std::uint64_t MOST = std::numeric_limits<std::uint64_t>::max();
    if (copied_bytes_ > (MOST - OUTPUT_ALLOWANCE) / OUTPUT_PER_INDEX_BYTE) return MOST;
    return copied_bytes_ * OUTPUT_PER_INDEX_BYTE + OUTPUT_ALLOWANCE;
  }

  int git_directory_fd_;
  fs::path scratch_;
  fs::path git_program_;
  std::uint64_t copied_bytes_;
  std::uint64_t max_bytes_;
  AskTime time_;
  std::unordered_set<std::string> copied_;
};

/// The ask, once it is this caller's turn.
Result<IndexGitlinks> ask_in_turn(int git_directory_fd, std::string_view name, const IndexReadLimits& limits,
                                  AskTime time, std::optional<ObjectFormat> format) {
  auto git_program = isolated_git_program();
  if (!git_program) return fail("git is not installed in {}", ISOLATED_GIT_PATH);
  const std::optional<ObjectFormat> known_format = format ? format : repository_object_format(git_directory_fd);
  auto scratch = make_scratch_directory();
  if (!scratch) return std::unexpected(scratch.error());
  auto index_bytes = copy_out(git_directory_fd, std::string(name), scratch->path() / "index", limits.max_bytes);
  if (!index_bytes) return std::unexpected(index_bytes.error());
  GitAsker asker(git_directory_fd, scratch->path(), *git_program, *index_bytes, limits.max_bytes, time);
  IndexGitlinks gitlinks;
  std::unordered_set<std::string> seen;
  std::optional<Error> first_failure;
  bool answered = false;
  for (const FormatDirectory& directory : FORMAT_DIRECTORIES) {
    // git reads the index with the repository's object names: only they count when known.
    if (known_format && *known_format != directory.format) continue;
    auto answer = asker.ask(directory);
    if (!answer) {
      if (index_read_bound_reached(answer.error())) return std::unexpected(answer.error());
      if (!first_failure) first_failure = answer.error();
      continue;
    }
    answered = true;
    for (std::string& path : answer->paths) {
      if (seen.insert(path).second) gitlinks.paths.push_back(std::move(path));
    }
    for (std::string& shared : answer->shared_indexes) {
      if (std::find(gitlinks.shared_indexes.begin(), gitlinks.shared_indexes.end(), shared) ==
          gitlinks.shared_indexes.end()) {
        gitlinks.shared_indexes.push_back(std::move(shared));
      }
    }
  }
  if (!answered) return std::unexpected(Error(first_failure->message));
  return gitlinks;
}

}  // namespace

std::timed_mutex& git_ask_turn() {
  static std::timed_mutex turn;
  return turn;
}

bool index_read_bound_reached(const Error& failure) { return failure.os_code == EFBIG || failure.os_code == ETIMEDOUT; }

Result<IndexGitlinks> ask_git_for_index_gitlinks(int git_directory_fd, std::string_view name,
                                                 const IndexReadLimits& limits, const GitAskBudget* budget,
                                                 std::optional<ObjectFormat> format) {
  const AskTime spent{{}, true};
  if (budget != nullptr && budget->spent()) return fail("{}", spent.reason());
  std::unique_lock turn(git_ask_turn(), std::defer_lock);
  if (budget == nullptr) {
    turn.lock();
  } else if (!turn.try_lock_until(budget->ends())) {
    return fail("{}", spent.reason());
  }
  AskTime time{std::chrono::steady_clock::now() + GIT_ASK_TIME_LIMIT, false};
  if (budget != nullptr && budget->ends() < time.ends) time = {budget->ends(), true};
  return ask_in_turn(git_directory_fd, name, limits, time, format);
}

Result<IndexGitlinks> index_gitlinks_as_git_sees(int git_directory_fd, std::string_view name,
                                                 const IndexReadLimits& limits, const GitAskBudget* budget,
                                                 std::optional<ObjectFormat> format) {
  auto own = read_index_gitlinks(git_directory_fd, name, limits, format);
  if (own || own.error().os_code == ENOENT || index_read_bound_reached(own.error())) return own;
  auto asked = ask_git_for_index_gitlinks(git_directory_fd, name, limits, budget, format);
  if (asked || asked.error().os_code == ENOENT || index_read_bound_reached(asked.error())) return asked;
  const std::string why = own.error().os_code == ELOOP ? std::string("it is a symbolic link, which kiv does not follow")
                                                       : own.error().message;
  return fail("neither kiv nor git could read the git index: kiv: {}; git: {}", why, asked.error());
}

}  // namespace kiv
