/*
 * Turns a census into a flat text of NUL-ended fields, reads it back, and keeps the last one per
 * workspace as a file in the runtime directory. Writer and parser share one fixed field order and
 * the text names no field, so both must change together. The parser checks each list's length
 * against the bytes left before it makes room. Loading treats an unreadable record as none and
 * storing drops failures, so a missing cache costs only time. A kept record can also be passed on
 * as mapped, with just its time replaced.
 */
#include "git_protection/census_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "crypto/sha256.h"
#include "git_protection/git_directory_census.h"
#include "util/directory_fd.h"
#include "util/output.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using Root = GitCensusEntry::Root;
using Kind = GitCensusEntry::Kind;

constexpr std::string_view RECORD_MAGIC = "kiv-git-census";
// Raise this whenever the fields or their order change: the parser refuses another version, so a
// cached record of the old layout counts as absent and is not misread.
constexpr std::string_view RECORD_VERSION = "4";
// A census holds a few entries per repository and a line per directory walked; the bound only
// keeps a broken record out of memory.
constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024 * 1024;
// The last census of a workspace, kept for the next run, before 16 hexadecimal digits of the
// workspace path's digest: no process id follows, so no sweep of a killed run's files takes it.
constexpr std::string_view CACHE_PREFIX = "kiv-git-census-cache-";

/// Replaces `name` in the open directory `directory_fd` with a file of `content` (0600) in one
/// rename, so that a reader never sees half of it.
Result<void> replace_private_file(int directory_fd, const std::string& name, std::string_view content) {
  // The process id keeps two processes that replace the same file off each other's temporary, and
  // the shared directory keeps the rename within one file system.
  const std::string temporary = fmt::format("{}.tmp-{}", name, getpid());
  // A temporary left by a dead process with the same id would make the exclusive create below fail
  // with EEXIST.
  unlinkat(directory_fd, temporary.c_str(), 0);
  UniqueFd file(openat(directory_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return os_failure(errno);
  auto written = write_all(file.get(), content);
  if (written && renameat(directory_fd, temporary.c_str(), directory_fd, name.c_str()) == 0) return {};
  // Saved before the unlink, which may set errno itself. It counts only when the write went
  // through and the rename failed; a failed write carries its own error.
  const int error = errno;
  unlinkat(directory_fd, temporary.c_str(), 0);
  if (!written) return std::unexpected(written.error());
  return os_failure(error);
}

/// A record's fields: each ends with a NUL.
class RecordFields {
 public:
  // Borrows the text, as do the fields handed out, so the record must outlive both.
  explicit RecordFields(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    const std::size_t end = text_.find('\0');
    // Text without a closing NUL is no field, so a record cut in the middle of a value fails here
    // instead of giving a shortened value.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view field = text_.substr(0, end);
    text_.remove_prefix(end + 1);
    return field;
  }

  template <typename Value>
  bool number(Value& value) {
    auto field = next();
    unsigned long long parsed = 0;
    // The limit is the largest value the target type holds, so the cast below cannot change the
    // number; on failure `value` stays as it was.
    if (!field || !parse_unsigned(*field, static_cast<unsigned long long>(std::numeric_limits<Value>::max()), parsed)) {
      return false;
    }
    value = static_cast<Value>(parsed);
    return true;
  }

  bool flag(bool& value) {
    auto field = next();
    if (!field || (*field != "0" && *field != "1")) return false;
    value = *field == "1";
    return true;
  }

  bool relative(fs::path& value) {
    std::string text;
    if (!relative(text)) return false;
    value = fs::path(std::move(text));
    return true;
  }

  bool relative(std::string& value) {
    auto field = next();
    // An empty path passes, since it names the root itself; a leading '/' does not, as joining
    // such a path to a root would drop the root.
    if (!field || (!field->empty() && field->front() == '/')) return false;
    value.assign(*field);
    return true;
  }

  /// A count of items of at least `fields_each` fields each that the rest can hold.
  bool count(std::size_t& value, std::size_t fields_each) {
    // Each field takes at least its NUL, so 30 bytes left hold at most 3 items of 10 fields. A
    // count of 4 is refused before the caller resizes a vector to it, so a broken count cannot ask
    // for more items than the text has bytes.
    return number(value) && value <= text_.size() / std::max<std::size_t>(fields_each, 1);
  }

  bool at_end() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// A value must hold no NUL of its own, or it would read back as two fields and shift all that
// follow.
void add_field(std::string& text, std::string_view value) {
  text += value;
  text += '\0';
}

void add_number(std::string& text, std::int64_t value) {
  fmt::format_to(std::back_inserter(text), "{}", value);
  text += '\0';
}
void add_number(std::string& text, std::uint64_t value) {
  fmt::format_to(std::back_inserter(text), "{}", value);
  text += '\0';
}
void add_flag(std::string& text, bool value) { add_field(text, value ? "1" : "0"); }

bool read_time(RecordFields& fields, FileTime& time) {
  return fields.number(time.seconds) && fields.number(time.nanoseconds);
}

}  // namespace

std::optional<GitCensus> load_workspace_cache(const fs::path& runtime_dir, const fs::path& workspace,
                                              MappedFile* text) {
  UniqueFd directory = open_private_directory(runtime_dir);
  if (!directory) return std::nullopt;
  // Mapped, not read: the file is only ever replaced by a rename, and its pages cost no fresh
  // memory.
  auto mapped = MappedFile::open_at(directory.get(), git_census_cache_path(runtime_dir, workspace).filename().native(),
                                    MAX_RECORD_BYTES);
  if (!mapped) return std::nullopt;
  // The parse copies what it keeps out of the mapping, so the census stays valid when the mapping
  // is dropped or moved to `text`.
  auto census = parse_git_census(mapped->text());
  // The file name holds only part of a digest, so another workspace could share it; the path
  // inside the record decides.
  if (!census || census->roots.workspace != workspace) return std::nullopt;
  if (text != nullptr) *text = std::move(*mapped);
  return std::move(*census);
}

GitCensusRecord::GitCensusRecord(MappedFile kept, FileTime taken) : kept_(std::move(kept)) {
  // The time follows the magic, the version and the three roots, and is two fields long.
  const std::string_view text = kept_.text();
  // Each pass steps past one NUL. With workspace "/w" and the other two roots empty, the fields
  // take 15, 2, 3, 1 and 1 bytes, so the time begins at 22; a time of "5" and "7" ends at 26.
  // `kept` must be a whole record: for a missing NUL `find` returns npos, and adding 1 wraps round
  // to 0.
  std::size_t begin = 0;
  for (int field = 0; field < 5; ++field) begin = text.find('\0', begin) + 1;
  std::size_t end = begin;
  for (int field = 0; field < 2; ++field) end = text.find('\0', end) + 1;
  time_begin_ = begin;
  time_end_ = end;
  // With a kept record `made_` holds just these two fields; without one it holds the whole text.
  // `pieces` tells the cases apart by whether `kept_` is empty.
  add_number(made_, taken.seconds);
  add_number(made_, taken.nanoseconds);
}

std::vector<std::string_view> GitCensusRecord::pieces() const {
  // The views point into this object, so it must stay alive and unmoved while they are used.
  // Joined in order they form one record, and the new time may differ in length from the old.
  const std::string_view kept = kept_.text();
  if (kept.empty()) return {made_};
  return {kept.substr(0, time_begin_), made_, kept.substr(time_end_)};
}

fs::path git_census_cache_path(const fs::path& runtime_dir, const fs::path& workspace) {
  return runtime_dir / fmt::format("{}{}", CACHE_PREFIX, sha256_hex(workspace.native()).substr(0, 16));
}

std::optional<GitCensus> load_git_census_cache(const fs::path& runtime_dir, const GitCensusRoots& roots) {
  auto cached = load_workspace_cache(runtime_dir, roots.workspace);
  if (!cached || cached->roots != roots) return std::nullopt;
  return cached;
}

void store_git_census_cache(const fs::path& runtime_dir, const GitCensus& census) {
  auto directory = open_directory_at(AT_FDCWD, runtime_dir.c_str());
  if (!directory) return;
  (void)replace_private_file(directory->get(),
                             git_census_cache_path(runtime_dir, census.roots.workspace).filename().native(),
                             git_census_record(census));
}

std::string git_census_record(const GitCensus& census) {
  std::string text;
  // Room for what a directory or an entry takes as a rule: growing a record of a few hundred
  // kilobytes step by step touches many more pages than it keeps.
  text.reserve(4096 + census.directories.size() * 128 + census.entries.size() * 256);
  // These five fields and the two of the time must stay first and in this order: `GitCensusRecord`
  // finds the time by counting NULs.
  add_field(text, RECORD_MAGIC);
  add_field(text, RECORD_VERSION);
  add_field(text, census.roots.workspace.native());
  // An absent path is written as an empty field, which keeps the positions of later fields fixed;
  // the parser turns it back into an absent one.
  add_field(text, census.roots.outside_common ? census.roots.outside_common->native() : "");
  add_field(text, census.roots.top_level ? census.roots.top_level->native() : "");
  add_number(text, census.taken.seconds);
  add_number(text, census.taken.nanoseconds);
  add_flag(text, census.truncated);
  add_flag(text, census.entries_bound);
  add_flag(text, census.depth_bound);
  add_number(text, std::uint64_t{census.unchecked.size()});
  for (const fs::path& relative : census.unchecked) add_field(text, relative.native());
  add_number(text, std::uint64_t{census.entries.size()});
  // Ten fields per entry, the figure the parser gives to `count` as its bound. That figure must
  // not exceed what is written here, or whole records could be refused; the same goes for 3 per
  // index, 9 per directory and 5 per marker.
  for (const GitCensusEntry& entry : census.entries) {
    add_field(text, std::string(1, static_cast<char>(entry.root)));
    add_field(text, std::string(1, static_cast<char>(entry.kind)));
    add_number(text, std::uint64_t{entry.identity.device});
    add_number(text, std::uint64_t{entry.identity.inode});
    add_number(text, std::uint64_t{entry.identity.mode});
    add_number(text, entry.identity.made.seconds);
    add_number(text, entry.identity.made.nanoseconds);
    add_flag(text, entry.identity.born);
    add_field(text, entry.digest);
    add_field(text, entry.relative.native());
  }
  add_number(text, std::uint64_t{census.linked.size()});
  for (const fs::path& relative : census.linked) add_field(text, relative.native());
  add_number(text, std::uint64_t{census.gitlinks.repositories});
  add_number(text, std::uint64_t{census.gitlinks.places});
  add_number(text, std::uint64_t{census.indexes.size()});
  for (const GitCensusIndex& index : census.indexes) {
    add_number(text, std::uint64_t{index.device});
    add_number(text, std::uint64_t{index.inode});
    add_number(text, index.size);
  }
  add_number(text, std::uint64_t{census.directories.size()});
  for (const GitCensusDirectory& directory : census.directories) {
    add_field(text, directory.relative);
    add_number(text, std::uint64_t{directory.device});
    add_number(text, std::uint64_t{directory.inode});
    add_number(text, directory.changed.seconds);
    add_number(text, directory.changed.nanoseconds);
    add_number(text, std::uint64_t{directory.entries});
    add_flag(text, directory.dot_git);
    add_number(text, std::uint64_t{directory.subdirectories.size()});
    for (const std::string& name : directory.subdirectories) add_field(text, name);
    add_number(text, std::uint64_t{directory.markers.size()});
    for (const GitCensusMarker& marker : directory.markers) {
      add_field(text, marker.name);
      add_number(text, std::uint64_t{marker.inode});
      add_number(text, marker.made.seconds);
      add_number(text, marker.made.nanoseconds);
      add_flag(text, marker.born);
    }
  }
  return text;
}

namespace {

/// Reads the next of a record's walked directories into `directory`.
Result<void> parse_directory(RecordFields& fields, GitCensusDirectory& directory) {
  // Each member must be overwritten below: with `checked_only` the same object is filled again for
  // the next directory.
  std::size_t subdirectories = 0;
  std::size_t markers = 0;
  if (!fields.relative(directory.relative) || !fields.number(directory.device) || !fields.number(directory.inode) ||
      !read_time(fields, directory.changed) || !fields.number(directory.entries) || !fields.flag(directory.dot_git) ||
      !fields.count(subdirectories, 1)) {
    return fail("a census record directory is not readable");
  }
  directory.subdirectories.resize(subdirectories);
  for (std::string& name : directory.subdirectories) {
    auto field = fields.next();
    // A subdirectory is a single name in its parent, so an empty one or one with a '/' cannot come
    // from a listing and fails the record.
    if (!field || field->empty() || field->find('/') != std::string_view::npos) {
      return fail("a census record directory is not readable");
    }
    name.assign(*field);
  }
  if (!fields.count(markers, 5)) return fail("a census record directory is not readable");
  directory.markers.resize(markers);
  for (GitCensusMarker& marker : directory.markers) {
    auto name = fields.next();
    if (!name || !fields.number(marker.inode) || !read_time(fields, marker.made) || !fields.flag(marker.born)) {
      return fail("a census record directory is not readable");
    }
    marker.name.assign(*name);
  }
  return {};
}

/// Reads a record up to its walked directories into `census`, and leaves `fields` there.
Result<void> parse_up_to_directories(RecordFields& fields, GitCensus& census) {
  auto magic = fields.next();
  auto version = fields.next();
  if (!magic || *magic != RECORD_MAGIC || !version || *version != RECORD_VERSION) {
    return fail("not a census record kiv can read");
  }
  auto workspace = fields.next();
  auto common = fields.next();
  auto top_level = fields.next();
  if (!workspace || workspace->empty() || workspace->front() != '/' || !common || !top_level) {
    return fail("the census record names no workspace");
  }
  census.roots.workspace = fs::path(std::string(*workspace));
  // The optional roots are only set here, not cleared, so `census` must come in with both unset.
  if (!common->empty()) census.roots.outside_common = fs::path(std::string(*common));
  if (!top_level->empty()) census.roots.top_level = fs::path(std::string(*top_level));
  if (!read_time(fields, census.taken) || !fields.flag(census.truncated) || !fields.flag(census.entries_bound) ||
      !fields.flag(census.depth_bound)) {
    return fail("the census record's time is not readable");
  }
  std::size_t count = 0;
  if (!fields.count(count, 1)) return fail("the census record is cut short");
  census.unchecked.resize(count);
  for (fs::path& relative : census.unchecked) {
    if (!fields.relative(relative)) return fail("the census record is cut short");
  }
  if (!fields.count(count, 10)) return fail("the census record is cut short");
  census.entries.resize(count);
  for (GitCensusEntry& entry : census.entries) {
    auto root = fields.next();
    auto kind = fields.next();
    if (!root || (*root != "w" && *root != "c")) return fail("a census record entry has no root");
    // The size test comes before the letter: an empty field has no front, and a longer one that
    // starts with a known letter is refused.
    if (!kind || kind->size() != 1 || std::string_view("dflos").find(kind->front()) == std::string_view::npos) {
      return fail("a census record entry has no kind");
    }
    entry.root = static_cast<Root>(root->front());
    entry.kind = static_cast<Kind>(kind->front());
    if (!fields.number(entry.identity.device) || !fields.number(entry.identity.inode) ||
        !fields.number(entry.identity.mode) || !read_time(fields, entry.identity.made)) {
      return fail("a census record entry has an unreadable number");
    }
    if (!fields.flag(entry.identity.born)) return fail("a census record entry has no birth flag");
    auto digest = fields.next();
    if (!digest || !fields.relative(entry.relative)) return fail("a census record entry lies outside its root");
    entry.digest = std::string(*digest);
  }
  if (!fields.count(count, 1)) return fail("the census record is cut short");
  census.linked.resize(count);
  for (fs::path& relative : census.linked) {
    if (!fields.relative(relative)) return fail("the census record is cut short");
  }
  if (!fields.number(census.gitlinks.repositories) || !fields.number(census.gitlinks.places) ||
      !fields.count(count, 3)) {
    return fail("the census record's gitlink counts are not readable");
  }
  census.indexes.resize(count);
  for (GitCensusIndex& index : census.indexes) {
    if (!fields.number(index.device) || !fields.number(index.inode) || !fields.number(index.size)) {
      return fail("a census record index is not readable");
    }
  }
  return {};
}

/// Reads a record's walked directories from `fields`, each into `each(directory)`, up to the
/// record's end.
template <typename Each>
Result<void> parse_directories(RecordFields& fields, Each&& each) {
  std::size_t count = 0;
  if (!fields.count(count, 9)) return fail("the census record is cut short");
  for (std::size_t at = 0; at < count; ++at) {
    // `each` gets the position and the total and gives back the object to fill; with a count of
    // zero it is not called.
    if (auto read = parse_directory(fields, each(at, count)); !read) return read;
  }
  // Text beyond the last counted directory means that count and content disagree, so the record is
  // refused although each directory was readable.
  if (!fields.at_end()) return fail("the census record goes on after its end");
  return {};
}

}  // namespace

Result<GitCensus> parse_git_census(std::string_view record, CensusDirectories directories) {
  RecordFields fields(record);
  GitCensus census;
  if (auto read = parse_up_to_directories(fields, census); !read) return std::unexpected(read.error());
  Result<void> read;
  if (directories == CensusDirectories::kept) {
    read = parse_directories(fields, [&](std::size_t at, std::size_t count) -> GitCensusDirectory& {
      // Room is made once, at the first directory, with a count already checked against the text,
      // so the references handed out stay valid. With no directories the list stays empty.
      if (at == 0) census.directories.resize(count);
      return census.directories[at];
    });
  } else {
    // One directory read over and over: checked without the cost of keeping thousands.
    GitCensusDirectory scratch;
    read = parse_directories(fields, [&](std::size_t, std::size_t) -> GitCensusDirectory& { return scratch; });
  }
  if (!read) return std::unexpected(read.error());
  return census;
}

Result<std::vector<GitCensusDirectory>> parse_git_census_directories(std::string_view record) {
  RecordFields fields(record);
  GitCensus census;
  // The record stores no offset for its directories, so the leading part is parsed again to reach
  // them and then dropped.
  if (auto read = parse_up_to_directories(fields, census); !read) return std::unexpected(read.error());
  std::vector<GitCensusDirectory> directories;
  auto read = parse_directories(fields, [&](std::size_t at, std::size_t count) -> GitCensusDirectory& {
    if (at == 0) directories.resize(count);
    return directories[at];
  });
  if (!read) return std::unexpected(read.error());
  return directories;
}

}  // namespace kiv
