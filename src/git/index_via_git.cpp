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
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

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

constexpr std::chrono::seconds GIT_TIME_LIMIT{30};
/// What git may print per byte of the files it reads: a listed entry is a few dozen bytes
/// and its path, which a version 4 index stores shortened; far more means an index built to
/// flood.
constexpr std::uint64_t OUTPUT_PER_INDEX_BYTE = 16;
constexpr std::uint64_t OUTPUT_ALLOWANCE = 1 << 20;
/// How many shared indexes git may ask for in turn before its answer is given up.
constexpr int MAX_SHARED_INDEX_ASKS = 4;
constexpr std::size_t MAX_REASON_CHARACTERS = 300;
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

/// Copies the entry `name` of the git directory to `destination`, refused as the reader
/// refuses it; gives the size copied.
Result<std::uint64_t> copy_out(int git_directory_fd, const std::string& name, const fs::path& destination) {
  if (auto copied = copy_file_at(git_directory_fd, name.c_str(), destination, TreeCopyOptions{}, O_NOFOLLOW); !copied) {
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
  if (output.timed_out) return fmt::format("git took longer than {} seconds", GIT_TIME_LIMIT.count());
  if (output.stdout_truncated) return "git listed more than kiv reads of an index of that size";
  std::string_view said = output.stderr_text;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
  if (said.empty()) return fmt::format("git ended with {}", output.status.display());
  return cut_with_ellipsis(escaped_text(said), MAX_REASON_CHARACTERS);
}

/// The gitlinks of `git ls-files --stage -z` output: "<mode> <object> <stage>\t<path>" records.
std::vector<std::string> gitlinks_listed(std::string_view listing) {
  std::vector<std::string> paths;
  std::unordered_set<std::string_view> seen;
  while (!listing.empty()) {
    const std::size_t end = listing.find('\0');
    const std::string_view record = listing.substr(0, end);
    listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    std::uint64_t mode = 0;
    for (std::size_t i = 0; i < tab && record[i] >= '0' && record[i] <= '7' && mode < (std::uint64_t{1} << 60); ++i) {
      mode = mode * 8 + static_cast<std::uint64_t>(record[i] - '0');
    }
    if ((mode & MODE_TYPE_MASK) != GITLINK_MODE) continue;
    const std::string_view path = record.substr(tab + 1);
    if (seen.insert(path).second) paths.emplace_back(path);
  }
  return paths;
}

/// One object format's answer: git run on the copied index, given the shared indexes it asks
/// for in turn.
struct Answer {
  std::vector<std::string> paths;
  std::vector<std::string> shared_indexes;
};

class GitAsker {
 public:
  GitAsker(int git_directory_fd, fs::path scratch, fs::path git_program, std::uint64_t index_bytes)
      : git_directory_fd_(git_directory_fd),
        scratch_(std::move(scratch)),
        git_program_(std::move(git_program)),
        copied_bytes_(index_bytes) {}

  Result<Answer> ask(const FormatDirectory& format) {
    const fs::path git_directory = scratch_ / format.name;
    if (auto made = make_git_directory(git_directory, format); !made) return std::unexpected(made.error());
    std::vector<std::string> asked_for;
    for (int asks = 0;; ++asks) {
      auto output = run_captured(argv(), options(git_directory));
      if (!output) return std::unexpected(output.error());
      if (output->status.success() && !output->stdout_truncated && !output->timed_out) {
        return Answer{gitlinks_listed(output->stdout_text), std::move(asked_for)};
      }
      auto wanted = output->timed_out ? std::nullopt : shared_index_asked_for(output->stderr_text);
      if (!wanted || asks == MAX_SHARED_INDEX_ASKS ||
          std::find(asked_for.begin(), asked_for.end(), *wanted) != asked_for.end()) {
        return fail("{}", reason_of(*output));
      }
      // git looks for the shared index beside the index file when the git directory has none.
      if (!copied_.contains(*wanted)) {
        auto copied = copy_out(git_directory_fd_, *wanted, scratch_ / *wanted);
        if (!copied) return fail("{}; kiv could not copy {}: {}", reason_of(*output), *wanted, copied.error());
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

  CaptureOptions options(const fs::path& git_directory) const {
    CaptureOptions options =
        isolated_git_options({"GIT_DIR=" + git_directory.string(), "GIT_INDEX_FILE=" + (scratch_ / "index").string()});
    const std::uint64_t limit = copied_bytes_ > (SIZE_MAX / 2 - OUTPUT_ALLOWANCE) / OUTPUT_PER_INDEX_BYTE
                                    ? SIZE_MAX / 2
                                    : copied_bytes_ * OUTPUT_PER_INDEX_BYTE + OUTPUT_ALLOWANCE;
    options.max_output_bytes = static_cast<std::size_t>(limit);
    options.timeout = GIT_TIME_LIMIT;
    return options;
  }

  int git_directory_fd_;
  fs::path scratch_;
  fs::path git_program_;
  std::uint64_t copied_bytes_;
  std::unordered_set<std::string> copied_;
};

}  // namespace

Result<IndexGitlinks> ask_git_for_index_gitlinks(int git_directory_fd, std::string_view name) {
  auto git_program = isolated_git_program();
  if (!git_program) return fail("git is not installed in {}", ISOLATED_GIT_PATH);
  const std::optional<ObjectFormat> known_format = repository_object_format(git_directory_fd);
  auto scratch = make_scratch_directory();
  if (!scratch) return std::unexpected(scratch.error());
  auto index_bytes = copy_out(git_directory_fd, std::string(name), scratch->path() / "index");
  if (!index_bytes) return std::unexpected(index_bytes.error());
  GitAsker asker(git_directory_fd, scratch->path(), *git_program, *index_bytes);
  IndexGitlinks gitlinks;
  std::unordered_set<std::string> seen;
  std::optional<Error> first_failure;
  bool answered = false;
  for (const FormatDirectory& format : FORMAT_DIRECTORIES) {
    // git reads the index with the repository's object names: only they count when known.
    if (known_format && *known_format != format.format) continue;
    auto answer = asker.ask(format);
    if (!answer) {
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

Result<IndexGitlinks> index_gitlinks_as_git_sees(int git_directory_fd, std::string_view name) {
  auto own = read_index_gitlinks(git_directory_fd, name);
  if (own || own.error().os_code == ENOENT) return own;
  auto asked = ask_git_for_index_gitlinks(git_directory_fd, name);
  if (asked || asked.error().os_code == ENOENT) return asked;
  const std::string why = own.error().os_code == ELOOP ? std::string("it is a symbolic link, which kiv does not follow")
                                                       : own.error().message;
  return fail("neither kiv nor git could read the git index: kiv: {}; git: {}", why, asked.error());
}

}  // namespace kiv
