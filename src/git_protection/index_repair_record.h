#pragma once

// What kiv notes of an index it refused, before each act on it: the act may be cut short by a
// kill at any point, and whoever finishes the run (kiv, its warden, the next run) then writes
// the repair or names the file, from the note and from what it finds in the git directory.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/entry_identity.h"
#include "util/error.h"

namespace kiv {

/// The name before the process id of the file in the runtime directory that notes the indexes
/// a run refused: the run's, whoever acts on them (its warden, kiv, a later run settling it).
inline constexpr std::string_view INDEX_REPAIRS_PREFIX = "kiv-index-repairs.";

/// One index kiv refused, as far as it has got with it.
struct IndexRepairRecord {
  /// Why kiv refused the index.
  enum class Refused : char {
    gitlinks = 'g',  ///< it names gitlinks git must never honour
    size = 's',      ///< it is beyond what kiv reads of it after a run
  };

  /// Tells the notes of one index from another's.
  std::uint64_t id = 0;
  Refused why = Refused::gitlinks;
  /// For `Refused::size`: the bound kiv stopped at, as the user reads it.
  std::string bound;
  /// The git directory that holds the index, and what it is; the workspace it lies in, if
  /// any, through which it is opened again without following a link.
  std::filesystem::path git_directory;
  FileKey git_directory_identity;
  std::optional<std::filesystem::path> workspace;
  /// Where git works with that index, named to the user.
  std::filesystem::path work_tree;
  /// The index refused, by what it is: found again wherever it was moved.
  FileKey refused_file;
  /// Whether kiv stopped the sandbox for it; whether it was found before the run.
  bool sandbox_stopped = false;
  bool before_run = false;
  /// The gitlinks of the refused index, byte for byte as it holds them: those git must never
  /// honour, those kept (the user had them before the run, or kiv followed them), and those
  /// left out. A later repair keeps only `kept`.
  std::vector<std::string> refused;
  std::vector<std::string> kept;
  std::vector<std::string> left_out;
  /// What kiv moved aside with the index (shared indexes that were no regular file), each as
  /// (name, the name it took).
  std::vector<std::pair<std::string, std::string>> moved_with;
  /// The repair, written beside the index, about to be exchanged with it.
  std::optional<FileKey> repair;
  /// The name the refused index took, once kiv knows it.
  std::string set_aside_name;
  /// Why kiv could not put the repair in place at once (it then moved the index aside alone).
  std::string not_at_once;
  /// The index changed before kiv acted: kiv did nothing to it, and a look at the new one
  /// follows.
  bool withdrawn = false;

  bool operator==(const IndexRepairRecord&) const = default;
};

/// The notes of one run's refused indexes: in memory, and (when given a runtime directory) in
/// its file there (`INDEX_REPAIRS_PREFIX`), each note added with one write, so that a later
/// process finds every note but one cut short. Safe to use from several threads.
class IndexRepairJournal {
 public:
  /// In memory only.
  IndexRepairJournal() = default;
  /// Also in the file of the run `process_id` in `runtime_dir`.
  IndexRepairJournal(std::filesystem::path runtime_dir, std::uint32_t process_id);
  IndexRepairJournal(const IndexRepairJournal&) = delete;
  IndexRepairJournal& operator=(const IndexRepairJournal&) = delete;

  /// An id no other record of this journal has.
  static std::uint64_t new_id();

  /// Notes `record` as it now is, before kiv acts on what it says. A note that cannot be
  /// written to the file is still kept in memory.
  void note(const IndexRepairRecord& record);

  /// The last note of each record, from the file and from memory, in the order they were
  /// first noted.
  std::vector<IndexRepairRecord> records() const;

  /// Removes the file, once every record is finished and said.
  void remove();

 private:
  std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  std::vector<IndexRepairRecord> noted_;
};

/// The text of one note (`IndexRepairJournal::note`); `parse_index_repair_records` reads a
/// run of them back.
std::string index_repair_note(const IndexRepairRecord& record);

/// The last note of each record in `text`, in the order first noted; a note cut short at the
/// end, or one that does not read, is left out.
std::vector<IndexRepairRecord> parse_index_repair_records(std::string_view text);

}  // namespace kiv
