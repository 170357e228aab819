#pragma once

// What a run says it keeps in a journal of its own in the runtime directory, as it is said, and
// each git directory it sets aside it notes there before it moves anything: whoever finishes
// the run (kiv, or the next run when kiv and its warden were killed) then says each notice once,
// in its own words, and knows what was set aside, whatever cut the run short. The runtime
// directory is a small tmpfs that anything of the user's can fill: room for the journal is
// taken when it is made, so that no notice is lost for want of space later.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"
#include "util/warnings.h"

namespace kiv {

/// The name before the process id of a run's journal of notices in the runtime directory.
inline constexpr std::string_view NOTICE_JOURNAL_PREFIX = "kiv-run-notices.";

/// How much room a journal takes when it is made: a few thousand warnings.
inline constexpr std::size_t NOTICE_JOURNAL_ROOM = 1024 * 1024;

/// What a run's journal holds.
struct RunNotices {
  /// A warning said, numbered from 1 in the order said.
  struct Line {
    std::uint64_t number = 0;
    std::string text;

    bool operator==(const Line&) const = default;
  };

  std::vector<std::filesystem::path> set_aside;  ///< each git directory set aside (or about to be), in order
  std::vector<Line> lines;                       ///< each warning said, once
  std::uint64_t heard = 0;                       ///< kiv heard every line up to this number
  std::uint64_t unkept = 0;                      ///< warnings that found no room

  /// The lines numbered beyond `heard` and `printed`, as warnings, and one more saying how many
  /// found no room.
  Warnings unheard(std::uint64_t printed = 0) const;
  /// Whether a line is `line`.
  bool said(std::string_view line) const;
  /// Whether a line holds `text` (a path, say).
  bool mentions(std::string_view text) const;
};

/// A run's journal, being written: "kiv-run-notices.<pid>" (0600) in the runtime directory.
/// Each record is one write into the room taken when it was made; what no longer fits is
/// counted, and the count kept in room set apart for it. Safe to use from several threads.
class NoticeJournal {
 public:
  /// Makes the journal of the run `process_id` in the open `runtime_directory` (one left by a
  /// gone process of the same id is replaced) and takes `NOTICE_JOURNAL_ROOM` for it; fails
  /// with the operating system's reason, ENOSPC when the directory has no such room.
  static Result<NoticeJournal> create(int runtime_directory, std::uint32_t process_id);

  /// Notes that the git directory `path` is about to be set aside: before anything is moved.
  void setting_aside(const std::filesystem::path& path);

  /// Notes `line` and gives its number; nothing when this run said the same line before: one
  /// notice is said once.
  std::optional<std::uint64_t> say(const std::string& line);

  /// Notes that kiv heard every line up to `number`.
  void heard(std::uint64_t number);

 private:
  struct State {
    std::mutex mutex;
    UniqueFd file;
    off_t end = 0;  ///< where the next record goes
    std::uint64_t said = 0;
    std::uint64_t unkept = 0;
    std::set<std::string> lines;
  };

  explicit NoticeJournal(std::unique_ptr<State> state) : state_(std::move(state)) {}
  /// Writes `record` where the next goes, when it fits; counts it otherwise. Under the mutex.
  bool append(const std::string& record);

  std::unique_ptr<State> state_;
};

/// The journal of the run `process_id` in the open `runtime_directory`, read within its room;
/// nothing when there is none or it cannot be read. A record cut short ends it.
std::optional<RunNotices> read_notice_journal(int runtime_directory, std::uint32_t process_id);

/// Notes, in the journal of the gone run `process_id`, that every line up to `number` was
/// heard, and the count of what found no room with them: they are not said again.
void note_notices_heard(int runtime_directory, std::uint32_t process_id, std::uint64_t number);

/// Removes the journal of the run `process_id`.
void remove_notice_journal(int runtime_directory, std::uint32_t process_id);

}  // namespace kiv
