#include "util/notice_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "util/text.h"

namespace kiv {

namespace {

/// The records: a kind, NUL-ended fields, and an end mark, without which (a writer killed
/// halfway) the record counts as never written. A zero byte where a kind would be is the end.
constexpr char RECORD_END = '\x1e';
constexpr char SET_ASIDE = 'A';
constexpr char SAID = 'W';
constexpr char HEARD = 'H';
/// The room at the start set apart for the count of what found no room: a kind and 20 digits.
constexpr char UNKEPT = 'U';
constexpr std::size_t UNKEPT_ROOM = 1 + 20 + 1 + 1;

std::string journal_name(std::uint32_t process_id) { return fmt::format("{}{}", NOTICE_JOURNAL_PREFIX, process_id); }

std::string unkept_record(std::uint64_t count) {
  std::string record = fmt::format("{}{:020}", UNKEPT, count);
  record.push_back('\0');
  record.push_back(RECORD_END);
  return record;
}

Result<void> write_at(int fd, const std::string& text, off_t at) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return os_failure(wrote < 0 ? errno : EIO);
    done += static_cast<std::size_t>(wrote);
  }
  return {};
}

/// Takes the room, zero-filled (the C library writes it where the file system cannot allocate).
Result<void> take_room(int fd) {
  if (int failed = posix_fallocate(fd, 0, static_cast<off_t>(NOTICE_JOURNAL_ROOM)); failed != 0) {
    return os_failure(failed);
  }
  return {};
}

}  // namespace

Warnings RunNotices::unheard(std::uint64_t printed) const {
  Warnings warnings;
  for (const Line& line : lines) {
    if (line.number > heard && line.number > printed) warnings.lines.push_back(line.text);
  }
  if (unkept > 0) {
    warnings.warning(
        fmt::format("{} more warnings of the run were not kept: its runtime directory had no room for them", unkept));
  }
  return warnings;
}

bool RunNotices::said(std::string_view line) const {
  return std::any_of(lines.begin(), lines.end(), [&](const Line& said) { return said.text == line; });
}

bool RunNotices::mentions(std::string_view text) const {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const Line& line) { return line.text.find(text) != std::string::npos; });
}

Result<NoticeJournal> NoticeJournal::create(int runtime_directory, std::uint32_t process_id) {
  const std::string name = journal_name(process_id);
  // A gone process's of the same id goes: it was settled, or never will be.
  unlinkat(runtime_directory, name.c_str(), 0);
  UniqueFd file(openat(runtime_directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return os_failure(errno);
  auto state = std::make_unique<State>();
  auto made = take_room(file.get());
  if (made) made = write_at(file.get(), unkept_record(0), 0);
  if (!made) {
    unlinkat(runtime_directory, name.c_str(), 0);
    return std::unexpected(made.error());
  }
  state->file = std::move(file);
  state->end = static_cast<off_t>(UNKEPT_ROOM);
  return NoticeJournal(std::move(state));
}

bool NoticeJournal::append(const std::string& record) {
  // The last byte stays zero: the end is always marked.
  if (static_cast<std::size_t>(state_->end) + record.size() >= NOTICE_JOURNAL_ROOM ||
      !write_at(state_->file.get(), record, state_->end)) {
    ++state_->unkept;
    (void)write_at(state_->file.get(), unkept_record(state_->unkept), 0);
    return false;
  }
  state_->end += static_cast<off_t>(record.size());
  return true;
}

void NoticeJournal::setting_aside(const std::filesystem::path& path) {
  std::string record(1, SET_ASIDE);
  record += path.native();
  record.push_back('\0');
  record.push_back(RECORD_END);
  std::lock_guard lock(state_->mutex);
  (void)append(record);
}

std::optional<std::uint64_t> NoticeJournal::say(const std::string& line) {
  std::lock_guard lock(state_->mutex);
  if (!state_->lines.insert(line).second) return std::nullopt;
  const std::uint64_t number = ++state_->said;
  std::string record = fmt::format("{}{}", SAID, number);
  record.push_back('\0');
  record += line;
  record.push_back('\0');
  record.push_back(RECORD_END);
  (void)append(record);
  return number;
}

void NoticeJournal::heard(std::uint64_t number) {
  std::string record = fmt::format("{}{}", HEARD, number);
  record.push_back('\0');
  record.push_back(RECORD_END);
  std::lock_guard lock(state_->mutex);
  (void)append(record);
}

namespace {

/// The journal's text as far as its room goes, from `file` (open), when it is this user's
/// regular file.
std::optional<std::string> journal_text(int file) {
  struct stat status {};
  if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) return std::nullopt;
  std::string text(NOTICE_JOURNAL_ROOM, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t more = pread(file, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (more < 0 && errno == EINTR) continue;
    if (more <= 0) break;
    got += static_cast<std::size_t>(more);
  }
  text.resize(got);
  return text;
}

/// The records of `text`, and where they end.
std::pair<RunNotices, std::size_t> parse_records(std::string_view text) {
  RunNotices notices;
  std::string_view rest = text;
  // The next field of the record at `rest`; nothing when it is cut short.
  auto field = [&rest]() -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return value;
  };
  auto number_of = [](std::optional<std::string_view> value) -> std::optional<std::uint64_t> {
    unsigned long long number = 0;
    if (!value || !parse_unsigned(*value, ~0ULL, number)) return std::nullopt;
    return number;
  };
  // A record counts only once its end mark is read.
  auto ended = [&rest] {
    if (rest.empty() || rest.front() != RECORD_END) return false;
    rest.remove_prefix(1);
    return true;
  };
  std::size_t end = 0;
  while (!rest.empty() && rest.front() != '\0') {
    const char kind = rest.front();
    rest.remove_prefix(1);
    if (kind == UNKEPT || kind == HEARD) {
      auto number = number_of(field());
      if (!number || !ended()) break;
      if (kind == UNKEPT) {
        notices.unkept = *number;
      } else {
        notices.heard = std::max(notices.heard, *number);
      }
    } else if (kind == SET_ASIDE) {
      auto path = field();
      if (!path || !ended()) break;
      notices.set_aside.emplace_back(std::string(*path));
    } else if (kind == SAID) {
      auto number = number_of(field());
      auto line = field();
      if (!number || !line || !ended()) break;
      notices.lines.push_back({*number, std::string(*line)});
    } else {
      break;
    }
    end = text.size() - rest.size();
  }
  return {std::move(notices), end};
}

}  // namespace

std::optional<RunNotices> read_notice_journal(int runtime_directory, std::uint32_t process_id) {
  UniqueFd file(openat(runtime_directory, journal_name(process_id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::nullopt;
  auto text = journal_text(file.get());
  if (!text) return std::nullopt;
  return parse_records(*text).first;
}

void note_notices_heard(int runtime_directory, std::uint32_t process_id, std::uint64_t number) {
  UniqueFd file(openat(runtime_directory, journal_name(process_id).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return;
  auto text = journal_text(file.get());
  if (!text) return;
  const std::size_t end = parse_records(*text).second;
  std::string record = fmt::format("{}{}", HEARD, number);
  record.push_back('\0');
  record.push_back(RECORD_END);
  if (end < UNKEPT_ROOM || end + record.size() >= NOTICE_JOURNAL_ROOM) return;
  // The count of what found no room was said with them.
  if (write_at(file.get(), record, static_cast<off_t>(end))) (void)write_at(file.get(), unkept_record(0), 0);
}

void remove_notice_journal(int runtime_directory, std::uint32_t process_id) {
  unlinkat(runtime_directory, journal_name(process_id).c_str(), 0);
}

}  // namespace kiv
