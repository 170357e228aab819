#include "git_protection/index_repair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "git/index_gitlinks.h"
#include "git/index_via_git.h"
#include "git/index_writer.h"
#include "git/isolated_git.h"
#include "git/object_format.h"
#include "git_protection/git_metadata_watcher.h"
#include "git_protection/set_aside_names.h"
#include "process/child_process.h"
#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/error.h"
#include "util/file_io.h"
#include "util/kept_copies.h"
#include "util/output.h"
#include "util/owned_directory.h"
#include "util/paths.h"
#include "util/shell_quote.h"
#include "util/temporary_file.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Refused = IndexRepairRecord::Refused;

/// The largest index (its shared indexes counted in) kiv copies to write again: far beyond a
/// real work tree's, and a bound on what a sandbox-made file can cost.
constexpr std::uint64_t MAX_INDEX_BYTES = 256ull * 1024 * 1024;
/// The entries of a git directory looked through for shared indexes and set-aside indexes,
/// and how many shared indexes are copied.
constexpr std::size_t MAX_GIT_DIRECTORY_ENTRIES = 4096;
constexpr std::size_t MAX_SHARED_INDEXES = 8;
/// The longest one git command of a repair may take, however long the repair may.
constexpr std::chrono::seconds GIT_TIME_LIMIT{60};
/// What git may print per byte of the index it lists: an entry and its stat lines are a few
/// hundred bytes at most, the entry itself no fewer than a few dozen.
constexpr std::uint64_t OUTPUT_PER_INDEX_BYTE = 32;
constexpr std::uint64_t OUTPUT_ALLOWANCE = 1 << 20;
constexpr std::size_t MAX_REASON_CHARACTERS = 300;
/// Paths named one by one in a warning.
constexpr std::size_t MAX_NAMED_PATHS = 4;
/// Set-aside names tried in order before random ones, as for any name set aside.
constexpr unsigned ORDERED_SET_ASIDE_NAMES = 16;
constexpr std::string_view SHARED_INDEX_PREFIX = "sharedindex.";
constexpr std::string_view REPAIRED = "repaired";
constexpr std::string_view RESTORED_NAME = "index.kiv-restored";

/// "index.kiv-quarantined": what the set-aside names of an index start with.
std::string index_set_aside_base() { return std::string("index").append(QUARANTINED_SUFFIX); }

/// One entry as `git ls-files --stage --debug -z` lists it.
struct ListedEntry {
  std::string record;  ///< "<mode> <object> <stage>\t<path>", as `--index-info` takes it
  std::string path;
  /// The entry's flags git keeps in the file (assume-valid, the stage, intent-to-add and
  /// skip-worktree), of those git lists: what git holds of it only while it runs (an entry
  /// read from a split index's own part is marked for the shared one, say) is no flag of it.
  std::uint32_t flags = 0;

  auto operator<=>(const ListedEntry&) const = default;
};

/// Of an entry's flags as git holds them: assume-valid, the stage, intent-to-add, skip-worktree.
constexpr std::uint32_t FLAGS_IN_FILE = 0x8000 | 0x3000 | (1u << 29) | (1u << 30);

/// The flags git lists, in hexadecimal.
std::optional<std::uint32_t> parse_hex_flags(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

/// A shared index's name: "sharedindex." and 40 or 64 lower-case hexadecimal digits.
bool is_shared_index_name(std::string_view name) {
  if (!name.starts_with(SHARED_INDEX_PREFIX)) return false;
  const std::string_view digits = name.substr(SHARED_INDEX_PREFIX.size());
  return (digits.size() == 40 || digits.size() == 64) && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

/// Copies the regular file `name` of `from_fd` (never through a link) to the new file `to_name`
/// of `to_fd`, when it holds at most `budget` bytes; takes what it copied from the budget. With
/// `copied`, what the file copied is.
Result<void> copy_bounded(int from_fd, const std::string& name, int to_fd, const std::string& to_name,
                          std::uint64_t& budget, struct stat* copied = nullptr) {
  auto opened = open_regular_file_at(from_fd, name);
  if (!opened) return std::unexpected(opened.error());
  if (copied != nullptr && fstat(opened->first.get(), copied) != 0) return os_failure(errno);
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
  if (output.timed_out) return "git took longer than kiv gives it";
  if (output.stdout_truncated) return "git listed more than kiv reads of an index of that size";
  std::string_view said = output.stderr_text;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
  if (said.empty()) return fmt::format("git ended with {}", output.status.display());
  return cut_with_ellipsis(escaped_text(said), MAX_REASON_CHARACTERS);
}

class IsolatedGit {
 public:
  IsolatedGit(fs::path program, fs::path git_directory, std::uint64_t index_bytes, Clock::time_point deadline)
      : program_(std::move(program)),
        git_directory_(std::move(git_directory)),
        index_bytes_(index_bytes),
        deadline_(deadline) {}

  /// Runs git with `arguments` on the index `index_name` of the scratch git directory; its
  /// standard output.
  Result<std::string> run(std::string_view index_name, std::vector<std::string> arguments,
                          std::optional<std::string> input = std::nullopt) const {
    std::vector<std::string> argv = {program_.string(), "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options = isolated_git_options(
        {"GIT_DIR=" + git_directory_.string(), "GIT_INDEX_FILE=" + (git_directory_ / index_name).string()});
    options.max_output_bytes = static_cast<std::size_t>(index_bytes_ * OUTPUT_PER_INDEX_BYTE + OUTPUT_ALLOWANCE);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail("it took longer than kiv gives it");
    options.timeout = std::min<std::chrono::milliseconds>(left, GIT_TIME_LIMIT);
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
      auto flags = parse_hex_flags(last.substr(flags_at + 7));
      if (!flags) return fail("git's listing of the index does not read");
      entry.flags = *flags & FLAGS_IN_FILE;
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  fs::path program_;
  fs::path git_directory_;
  std::uint64_t index_bytes_;
  Clock::time_point deadline_;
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

bool is_gitlink(const ListedEntry& entry) { return entry.record.starts_with("160000 "); }

/// An index written again in the scratch directory, checked, not yet in place.
struct Repaired {
  std::string bytes;
  FileKey source;  ///< the file it was made from
  unsigned mode = 0644;
  std::vector<std::string> refused;
  std::vector<std::string> kept;
  std::vector<std::string> left_out;
};

/// Sorts the gitlinks of `original` (kiv's reading, byte for byte) into `repaired`'s lists:
/// those git must never honour, those `keep` takes and the rest.
void sort_gitlinks(const std::vector<std::string>& gitlinks, const KeepGitlink& keep, Repaired& repaired) {
  for (const std::string& path : gitlinks) {
    if (refused_gitlink_path(path)) {
      repaired.refused.push_back(path);
    } else if (!keep || keep(path)) {
      repaired.kept.push_back(path);
    } else {
      repaired.left_out.push_back(path);
    }
  }
}

/// The paths of the gitlinks among `entries`, each once, in the index's order.
std::vector<std::string> gitlink_paths(const std::vector<IndexFileEntry>& entries) {
  std::vector<std::string> paths;
  std::set<std::string_view> seen;
  for (const IndexFileEntry& entry : entries) {
    if (entry.is_gitlink() && seen.insert(entry.path).second) paths.push_back(entry.path);
  }
  return paths;
}

/// Writes the index `name` of `git_directory_fd` again with kiv's own writer, without the
/// gitlinks git must never honour and those `keep` refuses, with the object names of `format`
/// (nothing: whichever one alone reads), and checks it with kiv's reader. Starts no process
/// and writes nothing.
Result<Repaired> write_again_by_kiv(int git_directory_fd, const std::string& name, const KeepGitlink& keep,
                                    std::optional<ObjectFormat> format) {
  auto opened = open_regular_file_at(git_directory_fd, name);
  if (!opened) return fail("kiv cannot open it: {}", opened.error().display());
  struct stat source {};
  if (fstat(opened->first.get(), &source) != 0) return os_failure(errno);
  if (opened->second > MAX_INDEX_BYTES) return fail("it is larger than {} MiB", MAX_INDEX_BYTES / (1024 * 1024));
  auto bytes = read_to_end(opened->first.get(), static_cast<std::size_t>(MAX_INDEX_BYTES), opened->second);
  if (!bytes) return fail("kiv cannot read it: {}", bytes.error().display());
  auto content = read_index_file_content(*bytes, format);
  if (!content) return std::unexpected(content.error());
  Repaired repaired;
  repaired.source = FileKey{source.st_dev, source.st_ino};
  repaired.mode = source.st_mode & 0777;
  sort_gitlinks(gitlink_paths(content->entries), keep, repaired);
  const std::set<std::string> kept_gitlinks(repaired.kept.begin(), repaired.kept.end());
  std::erase_if(content->entries,
                [&](const IndexFileEntry& entry) { return entry.is_gitlink() && !kept_gitlinks.contains(entry.path); });
  repaired.bytes = write_index_file(*content);
  // What kiv wrote passes the look the sandbox's writes get, by kiv's reader.
  auto written = read_index_file_content(repaired.bytes, content->format);
  if (!written || *written != *content) return fail("kiv's reader does not find in what kiv wrote what it kept");
  auto gitlinks = parse_index_gitlinks(repaired.bytes, {}, content->format);
  if (!gitlinks) return fail("kiv cannot read the index it wrote: {}", gitlinks.error().display());
  for (const std::string& path : gitlinks->paths) {
    if (!kept_gitlinks.contains(path)) {
      return fail("the index kiv wrote names a submodule at \"{}\"", escaped_text(path));
    }
  }
  return repaired;
}

/// Writes the repaired index in the scratch directory and checks it: the entries of
/// `original` but the gitlinks `repaired` does not keep. Its bytes.
Result<std::string> write_repaired(Scratch& scratch, const IsolatedGit& git, const ReadIndex& original,
                                   const Repaired& repaired) {
  auto resolved = git.run("index", {"ls-files", "--resolve-undo", "-z"});
  if (!resolved) return std::unexpected(resolved.error());
  if (!resolved->empty()) return fail("it records conflicts that were resolved, which git would not keep");
  const std::set<std::string> kept_gitlinks(repaired.kept.begin(), repaired.kept.end());
  std::vector<ListedEntry> kept;
  std::string input;
  for (const ListedEntry& entry : original.entries) {
    // What git listed is a path cut at a NUL, which git never honours anyway.
    if (is_gitlink(entry) && !kept_gitlinks.contains(entry.path)) continue;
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
  // kiv's reader tells the gitlinks byte for byte: only those kept may be there.
  auto gitlinks = read_index_gitlinks(scratch.fd(), REPAIRED);
  if (!gitlinks) return fail("kiv cannot read the index git wrote: {}", gitlinks.error().display());
  for (const std::string& path : gitlinks->paths) {
    if (!kept_gitlinks.contains(path)) {
      return fail("the index git wrote names a submodule at \"{}\"", escaped_text(path));
    }
  }
  auto bytes = read_regular_file_at(scratch.fd(), REPAIRED, static_cast<std::size_t>(2 * MAX_INDEX_BYTES));
  if (!bytes) return std::unexpected(bytes.error());
  return std::move(*bytes);
}

/// Writes the index `name` of `git_directory_fd` again through git without the gitlinks git
/// must never honour and those `keep` refuses, with one of the object formats `formats`, by
/// `deadline`.
Result<Repaired> write_again_by_git(int git_directory_fd, const std::string& name, const KeepGitlink& keep,
                                    const std::vector<ObjectFormat>& formats, Clock::time_point deadline) {
  auto program = isolated_git_program();
  if (!program) return fail("git is not installed in {}", ISOLATED_GIT_PATH);
  auto scratch = Scratch::make();
  if (!scratch) return std::unexpected(scratch.error());
  std::uint64_t budget = MAX_INDEX_BYTES;
  struct stat source {};
  if (auto copied = copy_bounded(git_directory_fd, name, scratch->fd(), "index", budget, &source); !copied) {
    return fail("kiv cannot copy it: {}", copied.error().display());
  }
  // A split index takes entries from a shared one; git wrote every such file there.
  auto entries = list_directory_entries(git_directory_fd, MAX_GIT_DIRECTORY_ENTRIES);
  if (!entries) return std::unexpected(entries.error());
  std::size_t shared = 0;
  for (const DirectoryEntry& entry : *entries) {
    if (!is_shared_index_name(entry.name) || shared == MAX_SHARED_INDEXES) continue;
    if (copy_bounded(git_directory_fd, entry.name, scratch->fd(), entry.name, budget)) ++shared;
  }
  const IsolatedGit git(*program, scratch->git(), MAX_INDEX_BYTES - budget, deadline);
  auto read = read_copied_index(*scratch, git, formats);
  if (!read) return std::unexpected(read.error());
  Repaired repaired;
  repaired.source = FileKey{source.st_dev, source.st_ino};
  repaired.mode = source.st_mode & 0777;
  sort_gitlinks(read->gitlinks.paths, keep, repaired);
  auto bytes = write_repaired(*scratch, git, *read, repaired);
  if (!bytes) return std::unexpected(bytes.error());
  repaired.bytes = std::move(*bytes);
  return repaired;
}

/// Writes the index `name` of `git_directory_fd` again without the gitlinks git must never
/// honour and those `keep` refuses, once the sandbox is over: by kiv's writer, else through git.
Result<Repaired> make_repaired(int git_directory_fd, const std::string& name, const KeepGitlink& keep,
                               bool through_git_only = false) {
  const std::vector<ObjectFormat> formats = candidate_formats(git_directory_fd);
  if (through_git_only) {
    return write_again_by_git(git_directory_fd, name, keep, formats, Clock::now() + REPAIR_TIME_AFTER_RUN);
  }
  auto written = write_again_by_kiv(git_directory_fd, name, keep,
                                    formats.size() == 1 ? std::optional(formats.front()) : std::nullopt);
  if (written) return written;
  return write_again_by_git(git_directory_fd, name, keep, formats, Clock::now() + REPAIR_TIME_AFTER_RUN);
}

std::optional<FileKey> identity_at(int directory_fd, const std::string& name) {
  struct stat status {};
  if (fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return FileKey{status.st_dev, status.st_ino};
}

/// Whether the entry `name` of `directory_fd` is there and no regular file (a link not followed).
bool irregular(int directory_fd, const char* name) {
  struct stat status {};
  return fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode);
}

/// Removes the entry `name` of `directory_fd` when it is still `identity`: kiv's own file.
void remove_own(int directory_fd, const std::string& name, const FileKey& identity) {
  if (identity_at(directory_fd, name) == identity) unlinkat(directory_fd, name.c_str(), 0);
}

/// Exchanges the complete repair at `placed` with "index" of `directory_fd`, when "index" is
/// still the file the repair was made from, the directory then made to last on disk as
/// `durability` says. True once exchanged; false when the index changed first (nothing was
/// done).
Result<bool> exchange_with_index(int directory_fd, const std::string& placed, const FileKey& source,
                                 Durability durability) {
  if (identity_at(directory_fd, "index") != source) return false;
  if (renameat2(directory_fd, placed.c_str(), directory_fd, "index", RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) return false;
    return os_failure("exchanging the index with its repair", errno);
  }
  if (durability == Durability::synced) (void)sync_to_disk(directory_fd);
  return true;
}

/// Gives the record of `index` what it starts with.
IndexRepairRecord start_record(const RefusedIndex& index) {
  IndexRepairRecord record;
  record.id = IndexRepairJournal::new_id();
  record.why = index.why;
  record.bound = index.bound;
  record.git_directory = index.git_directory;
  if (auto identity = identity_at(index.git_directory_fd, ".")) record.git_directory_identity = *identity;
  record.workspace = index.workspace;
  record.work_tree = index.work_tree;
  record.sandbox_stopped = index.sandbox_stopped;
  record.before_run = index.before_run;
  return record;
}

/// The gitlinks git sees in the index of `directory_fd`, as far as kiv can tell them.
std::vector<std::string> gitlinks_in_place(int directory_fd) {
  IndexReadLimits limits;
  limits.max_bytes = MAX_INDEX_BYTES;
  limits.deadline = Clock::now() + REPAIR_TIME_AFTER_RUN;
  auto read = index_gitlinks_as_git_sees(directory_fd, "index", limits);
  return read ? std::move(read->paths) : std::vector<std::string>();
}

/// Moves the index aside alone, once the record says why the repair could not take its place.
IndexRepairRecord move_index_aside(const RefusedIndex& index, IndexRepairRecord record, std::string why,
                                   IndexRepairJournal& journal) {
  const int directory = index.git_directory_fd;
  record.repair.reset();
  record.not_at_once = std::move(why);
  auto present = identity_at(directory, "index");
  if (!present) {
    // Gone meanwhile: there is nothing to move, and the look at what comes next follows.
    record.withdrawn = true;
    journal.note(record);
    return record;
  }
  record.refused_file = *present;
  if (record.refused.empty() && record.kept.empty() && record.left_out.empty()) {
    Repaired sorted;
    // While the sandbox runs git is not asked: the caller gives what it read.
    sort_gitlinks(index.gitlinks.empty() && !index.at_once ? gitlinks_in_place(directory) : index.gitlinks, index.keep,
                  sorted);
    record.refused = std::move(sorted.refused);
    record.kept = std::move(sorted.kept);
    record.left_out = std::move(sorted.left_out);
  }
  journal.note(record);
  if (!index.move_unrepaired) return record;
  if (record.moved_with.empty()) {
    record.moved_with = move_irregular_shared_indexes(directory);
    if (!record.moved_with.empty()) journal.note(record);
  }
  auto moved = move_planted_aside(directory, "index");
  if (moved && *moved) {
    record.set_aside_name = **moved;
  } else if (!moved) {
    record.not_at_once += fmt::format("; kiv could not move it away either ({})", moved.error().display());
  }
  journal.note(record);
  return record;
}

/// `replace_refused_index` with the record `record` begun.
IndexRepairRecord replace_with_record(const RefusedIndex& index, IndexRepairRecord record,
                                      IndexRepairJournal& journal) {
  const int directory = index.git_directory_fd;
  // While the sandbox runs nothing here waits for a process or the disk: the host's git may
  // read the refused index until the exchange.
  const Durability durability = index.at_once ? Durability::none : Durability::synced;
  auto repaired = index.at_once ? write_again_by_kiv(directory, "index", index.keep, index.format)
                                : make_repaired(directory, "index", index.keep, index.through_git_only);
  if (!repaired) return move_index_aside(index, std::move(record), repaired.error().display(), journal);
  record.refused_file = repaired->source;
  record.refused = std::move(repaired->refused);
  record.kept = std::move(repaired->kept);
  record.left_out = std::move(repaired->left_out);
  journal.note(record);
  record.moved_with = move_irregular_shared_indexes(directory);
  // The repair is noted before it takes its name: a kill once it has one leaves it named in
  // the record, for whoever finishes the run to take away.
  auto placed = write_at_first_free_name(directory, index_set_aside_base(), repaired->bytes, repaired->mode,
                                         ORDERED_SET_ASIDE_NAMES, durability, [&](const FileKey& repair) {
                                           record.repair = repair;
                                           journal.note(record);
                                         });
  if (!placed) {
    record.repair.reset();
    return move_index_aside(index, std::move(record), placed.error().display(), journal);
  }
  auto exchanged = exchange_with_index(directory, placed->first, repaired->source, durability);
  if (!exchanged || !*exchanged) {
    remove_own(directory, placed->first, placed->second);
    if (!exchanged) return move_index_aside(index, std::move(record), exchanged.error().display(), journal);
    record.repair.reset();
    record.withdrawn = true;
    journal.note(record);
    return record;
  }
  // What the exchange moved out is whatever stood at "index" at that moment.
  record.set_aside_name = placed->first;
  if (auto moved_out = identity_at(directory, placed->first)) record.refused_file = *moved_out;
  journal.note(record);
  return record;
}

/// The git directory of `record`, opened again and taken only when it is still the one kiv
/// refused the index of: through the workspace without following a link, when it lies there.
Result<UniqueFd> open_record_directory(const IndexRepairRecord& record) {
  auto opened =
      record.workspace && path_within(record.git_directory, *record.workspace)
          ? open_directory_beneath(*record.workspace, record.git_directory.lexically_relative(*record.workspace),
                                   LinkInPath::refuse, MissingDirectories::fail)
          : open_directory_at(AT_FDCWD, record.git_directory.c_str());
  if (!opened) return opened;
  if (identity_at(opened->get(), ".") != record.git_directory_identity) {
    return fail("it is no longer the git directory kiv looked at");
  }
  return opened;
}

/// Where the files of `record` are now.
struct Whereabouts {
  bool repair_in_place = false;
  bool refused_in_place = false;
  std::optional<std::string> refused_at;  ///< a set-aside name holding the refused file
  std::optional<std::string> repair_at;   ///< a set-aside name holding the repair
};

Whereabouts find_files(int directory_fd, const IndexRepairRecord& record) {
  Whereabouts found;
  const std::optional<FileKey> index = identity_at(directory_fd, "index");
  found.repair_in_place = index && record.repair && *index == *record.repair;
  found.refused_in_place = index && *index == record.refused_file;
  auto look = [&](const std::string& name) {
    const std::optional<FileKey> identity = identity_at(directory_fd, name);
    if (!identity) return;
    if (!found.refused_at && *identity == record.refused_file) found.refused_at = name;
    if (!found.repair_at && record.repair && *identity == *record.repair) found.repair_at = name;
  };
  if (!record.set_aside_name.empty()) look(record.set_aside_name);
  auto entries = list_directory_entries(directory_fd, MAX_GIT_DIRECTORY_ENTRIES);
  if (!entries) return found;
  for (const DirectoryEntry& entry : *entries) {
    if (is_set_aside_name_of(entry.name, "index")) look(entry.name);
  }
  return found;
}

/// The paths of `paths` as a warning names them: the first few, then a count.
std::string shown_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> shown;
  for (const std::string& path : paths) {
    if (shown.size() == MAX_NAMED_PATHS) break;
    shown.push_back(fmt::format("\"{}\"", escaped_text(path)));
  }
  if (paths.size() <= shown.size()) return listed_in_words(shown);
  return fmt::format("{} and {} more", fmt::join(shown, ", "), paths.size() - shown.size());
}

/// The refused paths as the warning names them.
std::string named_paths(const std::vector<std::string>& refused) {
  if (refused.empty()) {
    return "gitlinks at paths git itself never writes, which would make git enter them without end";
  }
  if (refused.size() == 1) {
    return fmt::format("a submodule at {}, a path git itself never writes and that would make git enter it without end",
                       shown_paths(refused));
  }
  return fmt::format("submodules at {}, paths git itself never writes and that would make git enter them without end",
                     shown_paths(refused));
}

/// What the warnings about `record` say of it.
class RecordWords {
 public:
  explicit RecordWords(const IndexRepairRecord& record) : record_(record) {}

  /// What was wrong with the index.
  std::string happened() const {
    const std::string index = escaped_path(record_.git_directory / "index");
    if (record_.why == Refused::size) {
      return fmt::format(
          "the git index {} is beyond what kiv reads of it after a run ({}), so kiv cannot tell which repositories git "
          "would enter from it",
          index, escaped_text(record_.bound));
    }
    return fmt::format("the git index {} names {}", index, named_paths(record_.refused));
  }

  /// What the index written again lacks: " without that entry and without the submodule at …".
  std::string without() const {
    std::string text;
    if (record_.why == Refused::gitlinks)
      text = record_.refused.size() == 1 ? " without that entry" : " without those entries";
    if (record_.left_out.empty()) return text;
    text += text.empty() ? " without " : " and without ";
    text += fmt::format("the submodule{} at {}, which kiv neither found in an index before the run nor followed",
                        record_.left_out.size() == 1 ? "" : "s", shown_paths(record_.left_out));
    return text;
  }

  /// What of the staging is not as it was.
  std::string but_for() const {
    if (record_.left_out.empty()) return "";
    if (record_.left_out.size() == 1) return " but for that submodule: look at it before you add it again";
    return " but for those submodules: look at them before you add them again";
  }

  /// What git would do with the refused file put back.
  std::string copied_back() const {
    if (record_.why == Refused::size) return "let git enter what kiv could not look at";
    if (record_.refused.size() == 1 && record_.left_out.empty()) return "make git enter the submodule again";
    return "make git enter those submodules again";
  }

  std::string stopped(std::string_view then) const {
    return record_.sandbox_stopped ? fmt::format("stopped the sandbox{}", then) : "";
  }

  std::string moved_with() const { return moved_with_words(record_.moved_with); }

  std::string work_tree() const { return escaped_path(record_.work_tree); }
  std::string aside(const std::string& name) const { return escaped_path(record_.git_directory / name); }

 private:
  const IndexRepairRecord& record_;
};

/// "<what happened>; kiv stopped the sandbox, wrote the index again without … and put it in
/// place of the one it moved to …": the repair of `record` once in place.
std::string put_in_place(const IndexRepairRecord& record, const std::optional<std::string>& refused_at) {
  const RecordWords words(record);
  const std::string aside = refused_at ? fmt::format("the one it moved to {}", words.aside(*refused_at))
                                       : std::string("the one it moved aside");
  // The clause that names what was left out ends before what follows it.
  const std::string_view close = record.left_out.empty() ? "" : ",";
  return fmt::format("{}; kiv {}wrote the index again{}{} and put it in place of {}{}", words.happened(),
                     words.stopped(", "), words.without(), close, aside, words.moved_with());
}

/// The repair of a refused index in place.
std::string repaired_warning(const IndexRepairRecord& record, const std::optional<std::string>& refused_at) {
  const RecordWords words(record);
  return fmt::format("{}, so what was staged in {} is as it was{}", put_in_place(record, refused_at), words.work_tree(),
                     words.but_for());
}

/// A repair put in place at once, in whose place another index was written since.
std::string replaced_since_warning(const IndexRepairRecord& record, const std::optional<std::string>& refused_at) {
  return fmt::format(
      "{}; an index written since took its place, and kiv looked at that one as at every index written "
      "in {}",
      put_in_place(record, refused_at), RecordWords(record).work_tree());
}

/// A refused index moved aside alone and written again only now, in place of none.
std::string repaired_later_warning(const IndexRepairRecord& record, const std::string& refused_at) {
  const RecordWords words(record);
  const std::string why = record.not_at_once.empty()
                              ? ""
                              : fmt::format(" (it could not write the index again at once: {})", record.not_at_once);
  return fmt::format(
      "{}; kiv {}moved it to {}{}{} and then wrote the index again{}, so what was staged in {} is as "
      "it was{}",
      words.happened(), words.stopped(" and "), words.aside(refused_at), words.moved_with(), why, words.without(),
      words.work_tree(), words.but_for());
}

/// A refused index moved aside that kiv could not write again: the file, the command.
std::string not_repaired_warning(const IndexRepairRecord& record, const std::string& refused_at,
                                 const std::string& why) {
  const RecordWords words(record);
  // Where kiv could not tell the gitlinks of an index too large to look at, none is brought back.
  const bool unknown = record.why == Refused::size && record.kept.empty() && record.left_out.empty();
  return fmt::format(
      "{}; kiv {}moved it to {}{}; that file keeps what was staged in {}, but kiv did not write the index again{} "
      "({}): to bring that staging back in place of the index there{}, run: {} (copying the file back would {})",
      words.happened(), words.stopped(" and "), words.aside(refused_at), words.moved_with(), words.work_tree(),
      words.without(), why, unknown ? " without its submodule entries, which kiv could not look at" : "",
      escaped_text(index_restoring_command(record.git_directory, refused_at, record.left_out, unknown)),
      words.copied_back());
}

/// A refused index still in place that kiv could neither write again nor move.
std::string left_in_place_warning(const IndexRepairRecord& record) {
  const RecordWords words(record);
  return fmt::format("{}; kiv {}could not write the index again{} ({}): to do so before you use git in {}, run: {}",
                     words.happened(), words.stopped(" but "), words.without(), record.not_at_once, words.work_tree(),
                     escaped_text(index_restoring_command(record.git_directory, "index", record.left_out)));
}

/// Writes the index again from the set-aside file `refused_at` in place of none.
Result<void> repair_into_empty_place(int directory_fd, const std::string& refused_at, const KeepGitlink& keep) {
  if (identity_at(directory_fd, "index")) return fail("an index is there again, and kiv does not write over it");
  auto repaired = make_repaired(directory_fd, refused_at, keep);
  if (!repaired) return std::unexpected(repaired.error());
  auto file = TemporaryFile::create_replacement(directory_fd, repaired->mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(repaired->bytes); !written) return written;
  auto linked = file->link_unless_taken("index", Durability::synced);
  if (!linked) return std::unexpected(linked.error());
  if (!*linked) return fail("an index is there again, and kiv does not write over it");
  return {};
}

KeepGitlink kept_in(const IndexRepairRecord& record) {
  return [kept = std::set<std::string>(record.kept.begin(), record.kept.end())](const std::string& path) {
    return kept.contains(path);
  };
}

std::optional<std::string> finish(const IndexRepairRecord& record, IndexRepairJournal& journal, bool again) {
  if (record.withdrawn) return std::nullopt;
  const RecordWords words(record);
  auto directory = open_record_directory(record);
  if (!directory) {
    return fmt::format("{}; kiv set it aside but cannot look at {} again ({}): look at it before you use git there",
                       words.happened(), escaped_path(record.git_directory), directory.error().display());
  }
  const Whereabouts found = find_files(directory->get(), record);
  if (found.repair_in_place) return repaired_warning(record, found.refused_at);
  // Exchanged at once (the record names where the refused one went), then written over.
  const bool exchanged = record.repair && !record.set_aside_name.empty();
  if (exchanged && !found.repair_at && !found.refused_in_place) return replaced_since_warning(record, found.refused_at);
  if (found.repair_at) remove_own(directory->get(), *found.repair_at, *record.repair);
  if (found.refused_in_place) {
    // Left in place on purpose (the record says why), or once more after a second try.
    if (!again || !record.not_at_once.empty()) return left_in_place_warning(record);
    // Cut short before it acted: done now, keeping what was kept then.
    RefusedIndex index;
    index.git_directory_fd = directory->get();
    index.git_directory = record.git_directory;
    index.workspace = record.workspace;
    index.work_tree = record.work_tree;
    index.why = record.why;
    index.bound = record.bound;
    index.sandbox_stopped = record.sandbox_stopped;
    index.before_run = record.before_run;
    index.move_unrepaired = !record.before_run;
    index.keep = kept_in(record);
    IndexRepairRecord redone = record;
    redone.repair.reset();
    return finish(replace_with_record(index, std::move(redone), journal), journal, false);
  }
  if (!found.refused_at) {
    return fmt::format("{}; kiv set it aside, and cannot find it any more in {}", words.happened(),
                       escaped_path(record.git_directory));
  }
  auto repaired = repair_into_empty_place(directory->get(), *found.refused_at, kept_in(record));
  if (!repaired) return not_repaired_warning(record, *found.refused_at, repaired.error().display());
  return repaired_later_warning(record, *found.refused_at);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> move_irregular_shared_indexes(int directory_fd,
                                                                               std::vector<std::string>* failures) {
  std::vector<std::pair<std::string, std::string>> moved;
  auto entries = list_directory_entries(directory_fd, MAX_GIT_DIRECTORY_ENTRIES);
  if (!entries) return moved;
  for (const DirectoryEntry& entry : *entries) {
    if (!entry.name.starts_with(SHARED_INDEX_PREFIX) || is_set_aside_name(entry.name) ||
        !irregular(directory_fd, entry.name.c_str())) {
      continue;
    }
    auto set = move_planted_aside(directory_fd, entry.name);
    if (set && *set) moved.emplace_back(entry.name, **set);
    if (!set && failures != nullptr) {
      failures->push_back(fmt::format("{} ({})", escaped_text(entry.name), set.error().display()));
    }
  }
  return moved;
}

std::string moved_with_words(const std::vector<std::pair<std::string, std::string>>& moved) {
  std::string text;
  for (const auto& [name, taken] : moved) {
    text += fmt::format(" and {}, which was no regular file, to {}", escaped_text(name), escaped_text(taken));
  }
  return text;
}

IndexRepairRecord replace_refused_index(const RefusedIndex& index, IndexRepairJournal& journal) {
  return replace_with_record(index, start_record(index), journal);
}

std::optional<std::string> finish_index_repair(const IndexRepairRecord& record, IndexRepairJournal& journal) {
  return finish(record, journal, true);
}

std::string index_restoring_command(const fs::path& git_directory, const std::string& from,
                                    const std::vector<std::string>& left_out, bool no_gitlinks) {
  const std::string directory = shell_quote(git_directory.native());
  const std::string source = shell_quote((git_directory / from).native());
  const std::string restored = shell_quote((git_directory / std::string(RESTORED_NAME)).native());
  const std::string target = shell_quote((git_directory / "index").native());
  std::string remove;
  if (!left_out.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& path : left_out) quoted.push_back(shell_quote(path));
    remove = fmt::format(" && GIT_DIR={} GIT_INDEX_FILE={} git update-index --force-remove -- {}", directory, restored,
                         fmt::join(quoted, " "));
  }
  // Each record of the listing ends with a NUL and starts with the entry's mode.
  const std::string_view filter = no_gitlinks ? " | grep -zv '^160000 '" : "";
  return fmt::format(
      "rm -f {restored} && GIT_DIR={dir} GIT_INDEX_FILE={source} git ls-files -z --stage{filter} | GIT_DIR={dir} "
      "GIT_INDEX_FILE={restored} git update-index --force-write-index -z --index-info{remove} && mv {restored} "
      "{target}",
      fmt::arg("restored", restored), fmt::arg("dir", directory), fmt::arg("source", source),
      fmt::arg("filter", filter), fmt::arg("remove", remove), fmt::arg("target", target));
}

}  // namespace kiv
