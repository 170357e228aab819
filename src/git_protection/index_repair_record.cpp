/*
 * Turns repair records into self-delimiting text notes, appends them to a file named after one
 * process, and reads them back so that the last note of an id wins. Writing runs from
 * `IndexRepairJournal::note` through `index_repair_note` to the `add` helpers; reading runs from
 * `records` through `parse_index_repair_records` to `parse_note`, which takes the fields in the
 * same order through `NoteFields`. The journal also holds its own notes in memory under `mutex_`
 * and lays them over what the file gives, so a failed write loses nothing within the process.
 */
#include "git_protection/index_repair_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/random_name.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;

// A note with another magic or version is refused, and that ends the reading of the file there.
constexpr std::string_view NOTE_MAGIC = "kiv-index-repair";
constexpr std::string_view NOTE_VERSION = "1";
constexpr std::string_view NOTE_END = "end";
/// A note names at most the gitlinks of one index; the bound keeps a broken file out of memory.
constexpr std::size_t MAX_JOURNAL_BYTES = 256 * 1024 * 1024;

/// Each field is its length in decimal, ':' and its bytes: a gitlink path may hold any byte.
void add(std::string& text, std::string_view field) {
  // "end" becomes "3:end" and an empty field "0:", so no byte in a field needs escaping.
  text += fmt::format("{}:", field.size());
  text += field;
}

void add_number(std::string& text, std::uint64_t value) { add(text, fmt::format("{}", value)); }

// The count goes first as a field of its own: {"a", "bc"} becomes "1:2", "1:a", "2:bc", run
// together.
void add_list(std::string& text, const std::vector<std::string>& items) {
  add_number(text, items.size());
  for (const std::string& item : items) add(text, item);
}

// A cursor over borrowed text, which must outlive it and the views `next` returns. Each read
// consumes what it took; after a failed one the position may lie inside a note, so the caller has
// to give up.
class NoteFields {
 public:
  explicit NoteFields(std::string_view text) : text_(text) {}

  std::optional<std::string_view> next() {
    // The largest 64-bit number has 20 digits, so a longer length prefix is refused unparsed.
    const std::size_t colon = text_.find(':');
    if (colon == std::string_view::npos || colon > 20) return std::nullopt;
    unsigned long long length = 0;
    if (!parse_unsigned(text_.substr(0, colon), text_.size(), length)) return std::nullopt;
    // `substr` would silently shorten a field that runs past the end. In "5:ab" the colon is at 1
    // and 4 - 1 - 1 = 2 bytes are left, so a length of 5 is refused.
    if (length > text_.size() - colon - 1) return std::nullopt;
    std::string_view field = text_.substr(colon + 1, length);
    text_.remove_prefix(colon + 1 + length);
    return field;
  }

  template <typename Value>
  bool number(Value& value) {
    auto field = next();
    unsigned long long parsed = 0;
    // The bound is the maximum of the target type, so that the cast below does not cut the number.
    if (!field || !parse_unsigned(*field, static_cast<unsigned long long>(std::numeric_limits<Value>::max()), parsed)) {
      return false;
    }
    value = static_cast<Value>(parsed);
    return true;
  }

  bool text(std::string& value) {
    auto field = next();
    if (!field) return false;
    value.assign(*field);
    return true;
  }

  bool path(fs::path& value) {
    std::string text;
    if (!this->text(text)) return false;
    value = fs::path(std::move(text));
    return true;
  }

  bool flag(bool& value) {
    auto field = next();
    if (!field || (*field != "0" && *field != "1")) return false;
    value = *field == "1";
    return true;
  }

  bool list(std::vector<std::string>& items) {
    std::size_t count = 0;
    // An item takes at least the two bytes "0:", so a count above the bytes left cannot be met;
    // refusing it before `resize` ties the allocation to the size of the text.
    if (!number(count) || count > text_.size()) return false;
    items.resize(count);
    return std::all_of(items.begin(), items.end(), [this](std::string& item) { return text(item); });
  }

  bool key(FileKey& key) { return number(key.device) && number(key.inode); }

  bool at_end() const { return text_.empty(); }
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

/// One note at the start of `fields`; nothing when it does not read.
std::optional<IndexRepairRecord> parse_note(NoteFields& fields) {
  auto magic = fields.next();
  auto version = fields.next();
  if (!magic || *magic != NOTE_MAGIC || !version || *version != NOTE_VERSION) return std::nullopt;
  IndexRepairRecord record;
  std::string why;
  bool has_workspace = false;
  bool has_repair = false;
  std::size_t moved = 0;
  // The checks stop at the first field that does not read, in the order `index_repair_note` writes
  // them. The byte of `why` must match an enumerator before it is cast below.
  if (!fields.number(record.id) || !fields.text(why) || why.size() != 1 ||
      (why[0] != static_cast<char>(IndexRepairRecord::Refused::gitlinks) &&
       why[0] != static_cast<char>(IndexRepairRecord::Refused::size)) ||
      !fields.text(record.bound) || !fields.path(record.git_directory) ||
      !fields.key(record.git_directory_identity) || !fields.flag(has_workspace)) {
    return std::nullopt;
  }
  record.why = static_cast<IndexRepairRecord::Refused>(why[0]);
  // The path follows only after a "1", which keeps an absent workspace apart from an empty path.
  if (has_workspace) {
    record.workspace.emplace();
    if (!fields.path(*record.workspace)) return std::nullopt;
  }
  if (!fields.path(record.work_tree) || !fields.key(record.refused_file) || !fields.flag(record.sandbox_stopped) ||
      !fields.flag(record.before_run) || !fields.list(record.refused) || !fields.list(record.kept) ||
      !fields.list(record.left_out) || !fields.number(moved)) {
    return std::nullopt;
  }
  // `moved` needs no bound of its own: nothing is reserved for it, and a count too high ends at
  // the first missing field.
  for (std::size_t at = 0; at < moved; ++at) {
    std::pair<std::string, std::string> pair;
    if (!fields.text(pair.first) || !fields.text(pair.second)) return std::nullopt;
    record.moved_with.push_back(std::move(pair));
  }
  if (!fields.flag(has_repair)) return std::nullopt;
  if (has_repair) {
    record.repair.emplace();
    if (!fields.key(*record.repair)) return std::nullopt;
  }
  // The closing mark shows that the note is whole and that writer and reader agree on its fields.
  auto end = [&] {
    auto field = fields.next();
    return field && *field == NOTE_END;
  };
  if (!fields.text(record.set_aside_name) || !fields.text(record.not_at_once) || !fields.flag(record.withdrawn) ||
      !end()) {
    return std::nullopt;
  }
  return record;
}

/// Keeps `record` as the last note of its id: in place of an earlier note, else after all.
void keep_last(std::vector<IndexRepairRecord>& records, IndexRepairRecord record) {
  // Replacing in place keeps the order in which ids first appeared: notes of 7, 9, 7 give the
  // newer 7, then 9.
  auto earlier = std::find_if(records.begin(), records.end(),
                              [&](const IndexRepairRecord& noted) { return noted.id == record.id; });
  if (earlier != records.end()) {
    *earlier = std::move(record);
  } else {
    records.push_back(std::move(record));
  }
}

}  // namespace

// The order here is the format: a field added, dropped or moved must change in `parse_note` too.
std::string index_repair_note(const IndexRepairRecord& record) {
  std::string text;
  add(text, NOTE_MAGIC);
  add(text, NOTE_VERSION);
  add_number(text, record.id);
  add(text, std::string(1, static_cast<char>(record.why)));
  add(text, record.bound);
  add(text, record.git_directory.native());
  add_number(text, record.git_directory_identity.device);
  add_number(text, record.git_directory_identity.inode);
  add(text, record.workspace ? "1" : "0");
  if (record.workspace) add(text, record.workspace->native());
  add(text, record.work_tree.native());
  add_number(text, record.refused_file.device);
  add_number(text, record.refused_file.inode);
  add(text, record.sandbox_stopped ? "1" : "0");
  add(text, record.before_run ? "1" : "0");
  add_list(text, record.refused);
  add_list(text, record.kept);
  add_list(text, record.left_out);
  add_number(text, record.moved_with.size());
  for (const auto& [name, taken] : record.moved_with) {
    add(text, name);
    add(text, taken);
  }
  add(text, record.repair ? "1" : "0");
  if (record.repair) {
    add_number(text, record.repair->device);
    add_number(text, record.repair->inode);
  }
  add(text, record.set_aside_name);
  add(text, record.not_at_once);
  add(text, record.withdrawn ? "1" : "0");
  add(text, NOTE_END);
  return text;
}

std::vector<IndexRepairRecord> parse_index_repair_records(std::string_view text) {
  std::vector<IndexRepairRecord> records;
  NoteFields fields(text);
  while (!fields.at_end()) {
    auto record = parse_note(fields);
    // Lengths are the only boundaries between notes, so reading cannot resume after a broken one;
    // the records before it are still returned.
    if (!record) break;
    keep_last(records, std::move(*record));
  }
  return records;
}

IndexRepairJournal::IndexRepairJournal(fs::path runtime_dir, std::uint32_t process_id)
    : file_(runtime_dir / fmt::format("{}{}", INDEX_REPAIRS_PREFIX, process_id)) {}

std::uint64_t IndexRepairJournal::new_id() {
  // Random: a warden, kiv and a later run may all note records of the same run.
  for (;;) {
    // Zero is drawn again, so no record gets it as its id.
    if (const std::uint64_t id = random_number(); id != 0) return id;
  }
}

void IndexRepairJournal::note(const IndexRepairRecord& record) {
  std::lock_guard lock(mutex_);
  // Memory comes first: each return below leaves the note there for `records`, and no failure is
  // reported to the caller.
  keep_last(noted_, record);
  if (!file_) return;
  const UniqueFd directory = open_private_directory(file_->parent_path());
  if (!directory) return;
  // `O_APPEND` puts the note after the earlier ones, and `O_NOFOLLOW` makes the open fail when the
  // name is a symbolic link.
  UniqueFd file(openat(directory.get(), file_->filename().c_str(),
                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  // One write: a kill leaves every earlier note whole.
  (void)write_all(file.get(), index_repair_note(record));
}

std::vector<IndexRepairRecord> IndexRepairJournal::records() const {
  std::lock_guard lock(mutex_);
  std::vector<IndexRepairRecord> records;
  if (file_) {
    const UniqueFd directory = open_private_directory(file_->parent_path());
    if (directory) {
      // A missing or unreadable file is no error: the notes in memory are then the whole answer.
      if (auto text = read_regular_file_at(directory.get(), file_->filename().native(), MAX_JOURNAL_BYTES)) {
        records = parse_index_repair_records(*text);
      }
    }
  }
  // What this process noted is as recent as the file, or more (a note it could not write).
  for (const IndexRepairRecord& record : noted_) keep_last(records, record);
  return records;
}

void IndexRepairJournal::remove() {
  std::lock_guard lock(mutex_);
  // Without this, `records` would go on returning the notes after the file is gone.
  noted_.clear();
  if (!file_) return;
  if (const UniqueFd directory = open_private_directory(file_->parent_path())) {
    unlinkat(directory.get(), file_->filename().c_str(), 0);
  }
}

}  // namespace kiv
