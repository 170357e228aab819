#include "git_protection/index_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git/index_gitlinks.h"
#include "git/isolated_git.h"
#include "git/object_format.h"
#include "process/child_process.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/owned_directory.h"
#include "util/shell_quote.h"
#include "util/temporary_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

/// The largest index (its shared indexes counted in) kiv copies to write again: far beyond a
/// real work tree's, and a bound on what a sandbox-made file can cost.
constexpr std::uint64_t MAX_INDEX_BYTES = 256ull * 1024 * 1024;
/// The entries of a git directory looked through for shared indexes, and how many are copied.
constexpr std::size_t MAX_GIT_DIRECTORY_ENTRIES = 4096;
constexpr std::size_t MAX_SHARED_INDEXES = 8;
constexpr std::chrono::seconds GIT_TIME_LIMIT{60};
/// What git may print per byte of the index it lists: an entry and its stat lines are a few
/// hundred bytes at most, the entry itself no fewer than a few dozen.
constexpr std::uint64_t OUTPUT_PER_INDEX_BYTE = 32;
constexpr std::uint64_t OUTPUT_ALLOWANCE = 1 << 20;
constexpr std::size_t MAX_REASON_CHARACTERS = 300;
/// Refused paths named one by one in the warning.
constexpr std::size_t MAX_NAMED_PATHS = 4;
constexpr std::string_view SHARED_INDEX_PREFIX = "sharedindex.";
constexpr std::string_view REPAIRED = "repaired";
constexpr std::string_view RESTORED_NAME = "index.kiv-restored";

/// One entry as `git ls-files --stage --debug -z` lists it.
struct ListedEntry {
  std::string record;  ///< "<mode> <object> <stage>\t<path>", as `--index-info` takes it
  std::string path;
  std::string flags;  ///< the entry's flags as git holds them, in hexadecimal

  auto operator<=>(const ListedEntry&) const = default;
};

/// A shared index's name: "sharedindex." and 40 or 64 lower-case hexadecimal digits.
bool is_shared_index_name(std::string_view name) {
  if (!name.starts_with(SHARED_INDEX_PREFIX)) return false;
  const std::string_view digits = name.substr(SHARED_INDEX_PREFIX.size());
  return (digits.size() == 40 || digits.size() == 64) && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

/// Copies the regular file `name` of `from_fd` (never through a link) to the new file `to_name`
/// of `to_fd`, when it holds at most `budget` bytes; takes what it copied from the budget.
Result<void> copy_bounded(int from_fd, const std::string& name, int to_fd, const std::string& to_name,
                          std::uint64_t& budget) {
  auto opened = open_regular_file_at(from_fd, name);
  if (!opened) return std::unexpected(opened.error());
  if (opened->second > budget) return fail("it is larger than {} MiB", MAX_INDEX_BYTES / (1024 * 1024));
  auto content = read_to_end(opened->first.get(), static_cast<std::size_t>(budget), opened->second);
  if (!content) return std::unexpected(content.error());
  budget -= content->size();
  UniqueFd copy(openat(to_fd, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy) return os_failure(errno);
  return write_all(copy.get(), *content);
}

/// The private git directory git works in: HEAD, objects/, refs/ and a configuration naming
/// the object format, and copies of the index and of the shared indexes beside it.
class Scratch {
 public:
  static Result<Scratch> make() {
    auto directory = make_scratch_directory("kiv-index-repair-");
    if (!directory) return std::unexpected(directory.error());
    Scratch scratch;
    scratch.git_ = directory->path() / "git";
    scratch.directory_ = std::move(*directory);
    for (const fs::path& made : {scratch.git_, scratch.git_ / "objects", scratch.git_ / "refs"}) {
      if (mkdir(made.c_str(), 0700) != 0) return os_failure(errno);
    }
    scratch.git_fd_ = UniqueFd(open(scratch.git_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!scratch.git_fd_) return os_failure(errno);
    if (auto head = write_file(scratch.git_ / "HEAD", "ref: refs/heads/main\n", 0600); !head) {
      return std::unexpected(head.error());
    }
    return scratch;
  }

  const fs::path& git() const { return git_; }
  int fd() const { return git_fd_.get(); }

  /// Names the object format git and kiv's reader take the index with.
  Result<void> use_format(ObjectFormat format) {
    const char* config = format == ObjectFormat::sha1
                             ? "[core]\n\trepositoryformatversion = 0\n"
                             : "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha256\n";
    return write_file(git_ / "config", config, 0600);
  }

 private:
  OwnedDirectory directory_;
  fs::path git_;
  UniqueFd git_fd_;
};

/// What git said, shown safely and short.
std::string reason_of(const CapturedOutput& output) {
  if (output.timed_out) return fmt::format("git took longer than {} seconds", GIT_TIME_LIMIT.count());
  if (output.stdout_truncated) return "git listed more than kiv reads of an index of that size";
  std::string_view said = output.stderr_text;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
  if (said.empty()) return fmt::format("git ended with {}", output.status.display());
  return cut_with_ellipsis(escaped_text(said), MAX_REASON_CHARACTERS);
}

class IsolatedGit {
 public:
  IsolatedGit(fs::path program, fs::path git_directory, std::uint64_t index_bytes)
      : program_(std::move(program)), git_directory_(std::move(git_directory)), index_bytes_(index_bytes) {}

  /// Runs git with `arguments` on the index `index_name` of the scratch git directory; its
  /// standard output.
  Result<std::string> run(std::string_view index_name, std::vector<std::string> arguments,
                          std::optional<std::string> input = std::nullopt) const {
    std::vector<std::string> argv = {program_.string(), "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options = isolated_git_options(
        {"GIT_DIR=" + git_directory_.string(), "GIT_INDEX_FILE=" + (git_directory_ / index_name).string()});
    options.max_output_bytes = static_cast<std::size_t>(index_bytes_ * OUTPUT_PER_INDEX_BYTE + OUTPUT_ALLOWANCE);
    options.timeout = GIT_TIME_LIMIT;
    options.stdin_text = std::move(input);
    auto output = run_captured(argv, options);
    if (!output) return std::unexpected(output.error());
    if (!output->status.success() || output->stdout_truncated || output->timed_out)
      return fail("{}", reason_of(*output));
    return std::move(output->stdout_text);
  }

  /// The entries of the index `index_name`, in git's order.
  Result<std::vector<ListedEntry>> entries(std::string_view index_name) const {
    auto listing = run(index_name, {"ls-files", "--stage", "--debug", "-z"});
    if (!listing) return std::unexpected(listing.error());
    return parse(*listing);
  }

 private:
  /// Each entry is its record ended by NUL, then five lines of what git holds of it, the last
  /// "  size: <n>\tflags: <hex>".
  static Result<std::vector<ListedEntry>> parse(std::string_view listing) {
    std::vector<ListedEntry> entries;
    while (!listing.empty()) {
      const std::size_t end = listing.find('\0');
      if (end == std::string_view::npos) return fail("git's listing of the index does not read");
      ListedEntry entry;
      entry.record = std::string(listing.substr(0, end));
      const std::size_t tab = entry.record.find('\t');
      if (tab == std::string::npos) return fail("git's listing of the index does not read");
      entry.path = entry.record.substr(tab + 1);
      listing.remove_prefix(end + 1);
      std::string_view last;
      for (int line = 0; line < 5; ++line) {
        const std::size_t line_end = listing.find('\n');
        if (line_end == std::string_view::npos) return fail("git's listing of the index does not read");
        last = listing.substr(0, line_end);
        listing.remove_prefix(line_end + 1);
      }
      const std::size_t flags_at = last.find("flags: ");
      if (flags_at == std::string_view::npos) return fail("git's listing of the index does not read");
      entry.flags = std::string(last.substr(flags_at + 7));
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  fs::path program_;
  fs::path git_directory_;
  std::uint64_t index_bytes_;
};

/// What kiv read of the set-aside file with the object format that git reads it with too.
struct ReadIndex {
  std::vector<ListedEntry> entries;
  IndexGitlinks gitlinks;
};

/// The object formats git may read the index of `git_directory_fd` with: the repository's when
/// kiv can tell it, else both.
std::vector<ObjectFormat> candidate_formats(int git_directory_fd) {
  if (auto known = repository_object_format(git_directory_fd)) return {*known};
  return {ObjectFormat::sha1, ObjectFormat::sha256};
}

/// Reads the copied index as git and kiv's reader both read it, with the one object format of
/// `formats` that both can read it with; the scratch directory is left naming that format.
Result<ReadIndex> read_copied_index(Scratch& scratch, const IsolatedGit& git,
                                    const std::vector<ObjectFormat>& formats) {
  std::optional<ReadIndex> read;
  std::optional<ObjectFormat> read_as;
  std::optional<Error> failure;
  for (ObjectFormat format : formats) {
    if (auto used = scratch.use_format(format); !used) return std::unexpected(used.error());
    auto gitlinks = read_index_gitlinks(scratch.fd(), "index");
    if (!gitlinks) {
      if (!failure) failure = Error(fmt::format("kiv cannot read it: {}", gitlinks.error().display()));
      continue;
    }
    auto entries = git.entries("index");
    if (!entries) {
      if (!failure) failure = Error(fmt::format("git cannot read it: {}", entries.error().display()));
      continue;
    }
    if (read) return fail("it reads both as an index of SHA-1 object names and as one of SHA-256 ones");
    read = ReadIndex{std::move(*entries), std::move(*gitlinks)};
    read_as = format;
  }
  if (!read) return std::unexpected(*failure);
  if (read_as != formats.back()) {
    if (auto used = scratch.use_format(*read_as); !used) return std::unexpected(used.error());
  }
  return std::move(*read);
}

/// Whether `entry` is one kiv refuses: named in `refused`, or a gitlink path git
/// itself never writes.
bool refused_entry(const ListedEntry& entry, const std::set<std::string>& refused) {
  if (refused.contains(entry.path)) return true;
  return entry.record.starts_with("160000 ") && refused_gitlink_path(entry.path);
}

/// Writes the repaired index in the scratch directory and checks it; its bytes.
Result<std::string> write_repaired(Scratch& scratch, const IsolatedGit& git, const ReadIndex& original,
                                   const std::set<std::string>& refused) {
  auto resolved = git.run("index", {"ls-files", "--resolve-undo", "-z"});
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->empty()) return fail("it records conflicts that were resolved, which git would not keep");
  std::vector<ListedEntry> kept;
  std::string input;
  for (const ListedEntry& entry : original.entries) {
    if (refused_entry(entry, refused)) continue;
    input += entry.record;
    input.push_back('\0');
    kept.push_back(entry);
  }
  auto written = git.run(REPAIRED, {"update-index", "--force-write-index", "-z", "--index-info"}, std::move(input));
  if (!written) return std::unexpected(written.error());
  auto listed = git.entries(REPAIRED);
  if (!listed) return std::unexpected(listed.error());
  std::sort(kept.begin(), kept.end());
  std::sort(listed->begin(), listed->end());
  if (*listed != kept) {
    auto lost = std::mismatch(kept.begin(), kept.end(), listed->begin(), listed->end());
    const std::string path = lost.first != kept.end() ? lost.first->path : lost.second->path;
    return fail("git would not keep the entry \"{}\" as it is (its flags, or the entry itself)", escaped_text(path));
  }
  // What git listed is a path cut at a NUL: kiv's reader tells the gitlinks byte for byte.
  auto gitlinks = read_index_gitlinks(scratch.fd(), REPAIRED);
  if (!gitlinks) return fail("kiv cannot read the index git wrote: {}", gitlinks.error().display());
  for (const std::string& path : gitlinks->paths) {
    const bool known = std::find(original.gitlinks.paths.begin(), original.gitlinks.paths.end(), path) !=
                       original.gitlinks.paths.end();
    if (!known || refused.contains(path) || refused_gitlink_path(path)) {
      return fail("the index git wrote names a submodule at \"{}\"", escaped_text(path));
    }
  }
  auto bytes = read_regular_file_at(scratch.fd(), REPAIRED, static_cast<std::size_t>(2 * MAX_INDEX_BYTES));
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

/// Puts `content` in place as the index of `git_directory_fd` the way git does, never over
/// anything: "index.lock" made exclusively, then renamed to a free "index".
Result<void> install_index(int git_directory_fd, std::string_view content) {
  struct stat status {};
  if (fstatat(git_directory_fd, "index", &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail("an index is there again, and kiv does not write over it");
  }
  UniqueFd lock(openat(git_directory_fd, "index.lock", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!lock) {
    if (errno == EEXIST) return fail("index.lock is there: another git command works on that index");
    return os_failure("creating index.lock", errno);
  }
  auto written = write_all(lock.get(), content);
  if (written) written = sync_to_disk(lock.get());
  lock.reset();
  if (written && renameat2(git_directory_fd, "index.lock", git_directory_fd, "index", RENAME_NOREPLACE) != 0) {
    written = errno == EEXIST ? fail("an index is there again, and kiv does not write over it")
                              : os_failure("renaming index.lock to index", errno);
  }
  if (!written) {
    unlinkat(git_directory_fd, "index.lock", 0);
    return written;
  }
  // The new name lasts through a crash as git's own would not need to: kiv's is the only copy.
  (void)sync_to_disk(git_directory_fd);
  return {};
}

/// Writes the index again from the set-aside file, without the refused entries.
Result<void> repair(const SetAsideIndex& index, const std::set<std::string>& given) {
  auto program = isolated_git_program();
  if (!program) return fail("git is not installed in {}", ISOLATED_GIT_PATH);
  auto scratch = Scratch::make();
  if (!scratch) return std::unexpected(scratch.error());
  std::uint64_t budget = MAX_INDEX_BYTES;
  if (auto copied = copy_bounded(index.git_directory_fd, index.set_aside_name, scratch->fd(), "index", budget);
      !copied) {
    return fail("kiv cannot copy it: {}", copied.error().display());
  }
  // A split index takes entries from a shared one; git wrote every such file there.
  auto entries = list_directory_entries(index.git_directory_fd, MAX_GIT_DIRECTORY_ENTRIES);
  if (!entries) return std::unexpected(entries.error());
  std::size_t shared = 0;
  for (const DirectoryEntry& entry : *entries) {
    if (!is_shared_index_name(entry.name) || shared == MAX_SHARED_INDEXES) continue;
    if (copy_bounded(index.git_directory_fd, entry.name, scratch->fd(), entry.name, budget)) ++shared;
  }
  const IsolatedGit git(*program, scratch->git(), MAX_INDEX_BYTES - budget);
  auto read = read_copied_index(*scratch, git, candidate_formats(index.git_directory_fd));
  if (!read) return std::unexpected(read.error());
  std::set<std::string> refused = given;
  for (const std::string& path : read->gitlinks.paths) {
    if (refused_gitlink_path(path)) refused.insert(path);
  }
  auto repaired = write_repaired(*scratch, git, *read, refused);
  if (!repaired) return std::unexpected(repaired.error());
  return install_index(index.git_directory_fd, *repaired);
}

/// The refused paths as the warning names them.
std::string named_paths(const std::vector<std::string>& refused) {
  if (refused.empty()) {
    return "gitlinks at paths git itself never writes, which would make git enter them without end";
  }
  std::vector<std::string> shown;
  for (const std::string& path : refused) {
    if (shown.size() == MAX_NAMED_PATHS) break;
    shown.push_back(fmt::format("\"{}\"", escaped_text(path)));
  }
  if (refused.size() == 1) {
    return fmt::format("a submodule at {}, a path git itself never writes and that would make git enter it without end",
                       shown.front());
  }
  std::string more = refused.size() > shown.size() ? fmt::format(" and {} more", refused.size() - shown.size()) : "";
  return fmt::format("submodules at {}{}, paths git itself never writes and that would make git enter them without end",
                     fmt::join(shown, ", "), more);
}

/// The shell command that writes the index from the set-aside file through git's own listing:
/// `update-index --index-info` refuses every path git must never honour ("Ignoring path").
std::string restoring_command(const SetAsideIndex& index) {
  const std::string git_directory = shell_quote(index.git_directory.native());
  const std::string set_aside = shell_quote((index.git_directory / index.set_aside_name).native());
  const std::string restored = shell_quote((index.git_directory / std::string(RESTORED_NAME)).native());
  const std::string target = shell_quote((index.git_directory / "index").native());
  return fmt::format(
      "rm -f {restored} && GIT_DIR={dir} GIT_INDEX_FILE={aside} git ls-files -z --stage | GIT_DIR={dir} "
      "GIT_INDEX_FILE={restored} git update-index --force-write-index -z --index-info && mv {restored} {target}",
      fmt::arg("restored", restored), fmt::arg("dir", git_directory), fmt::arg("aside", set_aside),
      fmt::arg("target", target));
}

}  // namespace

std::string repair_set_aside_index(const SetAsideIndex& index) {
  const std::set<std::string> given(index.refused.begin(), index.refused.end());
  std::vector<std::string> done;
  if (index.sandbox_stopped) done.emplace_back("stopped the sandbox");
  done.push_back(fmt::format("moved it to {}", escaped_path(index.git_directory / index.set_aside_name)));
  for (const auto& [name, moved_to] : index.moved_with) {
    done.push_back(
        fmt::format("moved {}, which was no regular file, to {}", escaped_text(name), escaped_text(moved_to)));
  }
  const std::string happened = fmt::format("the git index {} names {}; kiv",
                                           escaped_path(index.git_directory / "index"), named_paths(index.refused));
  const std::string entry = index.refused.size() == 1 ? "that entry" : "those entries";
  const std::string work_tree = escaped_path(index.work_tree);
  auto repaired = repair(index, given);
  if (repaired) {
    done.push_back(fmt::format("wrote the index again without {}", entry));
    return fmt::format("{} {}, so what was staged in {} is as it was", happened, listed_in_words(done), work_tree);
  }
  return fmt::format(
      "{} {}; that file keeps what was staged in {}, but kiv did not write the index again without {} ({}): to bring "
      "that staging back in place of the index there, run: {} (copying the file back would make git enter the "
      "submodule again)",
      happened, listed_in_words(done), work_tree, entry, repaired.error().display(),
      escaped_text(restoring_command(index)));
}

}  // namespace kiv
