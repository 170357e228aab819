#pragma once

// kiv's own writing of a git index: the entries git reads in an index file, written again as a
// fresh index of those kiv keeps, in this process, without starting one and without waiting
// for the disk. The watch writes a refused index again so, while the host's git may read it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/object_format.h"
#include "util/error.h"

namespace kiv {

/// One entry of an index: all git keeps of it but its stat data.
struct IndexFileEntry {
  std::uint32_t mode = 0;
  /// The object name, raw: as long as the index's object format makes it.
  std::string object;
  /// The stage: 0, or 1 to 3 for a conflict.
  int stage = 0;
  /// The assume-valid flag (`git update-index --assume-unchanged`).
  bool assume_valid = false;
  /// The extended flags' 16 bits as git stores them: intent-to-add (0x2000) and skip-worktree
  /// (0x4000); git dies on any other.
  std::uint16_t extended_flags = 0;
  /// The path, byte for byte as the index holds it.
  std::string path;

  /// Mode 160000: a submodule.
  bool is_gitlink() const { return (mode & 0170000) == 0160000; }

  bool operator==(const IndexFileEntry&) const = default;
};

/// What an index holds that a fresh one must hold for its entries to mean what they meant.
struct IndexFileContent {
  ObjectFormat format = ObjectFormat::sha1;
  /// In the index's order.
  std::vector<IndexFileEntry> entries;
  /// The index is sparse ("sdir"): its directory entries stand for the files below them.
  bool sparse_directories = false;

  bool operator==(const IndexFileContent&) const = default;
};

/// The entries of the index file `content` as git reads it one entry after another (the
/// reading git must succeed on), with the object names of `format`; nothing: read with both
/// lengths, and taken only when exactly one reads. Fails, saying why in words that follow
/// "kiv could not write the index again at once: ", where kiv cannot be sure that a fresh index
/// of these entries means to git what this one does: a file git refuses or that kiv's reader
/// fails (`IndexEntryReader`), a split index (its "link": entries lie in a shared index), one
/// a git configured for threads reads otherwise (its offset table gives other entries, or its
/// extensions other ones), one that reads with both object formats. The cache tree, the
/// untracked cache, the file system monitor's data, the offset tables and the record of
/// resolved conflicts are not kept: git does without them, and makes them again.
Result<IndexFileContent> read_index_file_content(std::string_view content, std::optional<ObjectFormat> format);

/// An index file of `content`: version 2, or 3 where an entry has extended flags; each entry's
/// stat data zeroed (git looks at each file again); the sparse-index extension where the
/// content is sparse, no other; and the trailing checksum of the content's object format.
/// Each entry's object name must be as long as that format makes it, and its stage and
/// extended flags such as `read_index_file_content` gives them.
std::string write_index_file(const IndexFileContent& content);

}  // namespace kiv
