#pragma once

// How git lays out an index file and the ways it reads one: the header, the entries as
// git's create_from_disk reads them, the extensions as its loop takes them, and the readings
// a git configured for threads makes from the offset tables.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "git/ewah_bitmap.h"
#include "git/index_bytes.h"
#include "util/error.h"

namespace kiv {

/// An index file read with object names of a given length: its header checked.
struct IndexLayout {
  IndexBytes* bytes = nullptr;
  std::size_t hash_bytes = 0;
  std::uint32_t version = 0;
  std::uint32_t count = 0;

  std::uint64_t size() const { return bytes->size(); }
};

/// `bytes` as an index with object names of `hash_bytes` (0 checks the signature and the
/// version alone): "not a git index", a version other than 2 to 4 and a file too short for
/// the header and checksum fail as git fails them.
Result<IndexLayout> index_layout(IndexBytes& bytes, std::size_t hash_bytes);

/// One entry as git's create_from_disk reads it.
struct IndexEntry {
  std::uint32_t mode = 0;
  int stage = 0;
  /// The flags as stored: assume-valid (0x8000), extended (0x4000), the stage and the name's
  /// length; and the extended flags' 16 bits (0 without the extended flag).
  std::uint16_t flags = 0;
  std::uint16_t extended_flags = 0;
  /// Where the object name lies.
  std::uint64_t object_at = 0;
  std::uint64_t name_length = 0;
  /// Where the name lies (versions 2 and 3; version 4 builds it in the reader).
  std::uint64_t name_at = 0;
  /// Where the next entry of the same block starts.
  std::uint64_t next = 0;

  /// Mode 160000: a submodule.
  bool is_gitlink() const { return (mode & 0170000) == 0160000; }
  bool nameless() const { return name_length == 0; }
};

/// Reads entries one after another. Version 4 takes each name's start from the previous
/// entry's name, so the reader keeps that name; a block (the whole index, or one block of
/// git's offset table) starts without one.
class IndexEntryReader {
 public:
  explicit IndexEntryReader(const IndexLayout& layout) : layout_(layout) {}

  void start_block();

  /// The entry starting at `at`, the `number`th (from 1, for messages). Fails where git
  /// dies (unknown extended flags, a version 4 name dropping more than the previous one
  /// holds) and where what git sees depends on more than the file: an entry past its end, a
  /// name not ending in NUL where its flags say, a name of more than a megabyte.
  Result<IndexEntry> read(std::uint64_t at, std::uint64_t number);

  /// The name of `entry`, the last one read; the view lasts until the next read.
  Result<std::string_view> name(const IndexEntry& entry);

 private:
  Result<std::uint64_t> read_shortened_name(std::uint64_t name_at, std::uint64_t length, std::uint64_t number);
  Result<std::uint64_t> find_name_end(std::uint64_t name_at, std::uint64_t number);
  Result<void> ends_at(std::uint64_t at, std::uint64_t number);

  IndexLayout layout_;
  std::string previous_;
  bool has_previous_ = false;
};

/// A run of entries git reads one after another: the whole index, or one block of its
/// offset table.
struct IndexEntryBlock {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

/// One way git may read a file: where the entries lie and where the extensions start. git
/// reads them one after another; configured for threads (index.threads) it takes the
/// extensions from where the end-of-entries extension says and the entries from the blocks
/// of the offset table, when the file has them.
struct IndexReading {
  std::vector<IndexEntryBlock> blocks;
  /// Nothing: right after the last entry.
  std::optional<std::uint64_t> extensions_at;
  /// Whether a failure of this reading fails the index: git's plain reading must succeed;
  /// a threaded reading that fails is one a git configured for threads dies on.
  bool required = true;
};

/// Visits every entry of `reading`'s blocks in order with its position among the index's
/// entries; gives where the last block ended. An offset table that covers fewer entries than
/// the index holds fails (git would work with entries it never read); entries it covers
/// beyond the index's count are never looked at, as git never looks at them.
template <typename Visit>
Result<std::uint64_t> walk_index_entries(const IndexLayout& layout, const IndexReading& reading, Visit&& visit) {
  IndexEntryReader reader(layout);
  std::uint64_t position = 0;
  std::uint64_t at = 0;
  for (const IndexEntryBlock& block : reading.blocks) {
    reader.start_block();
    at = block.offset;
    for (std::uint64_t read = 0; read < block.count && position < layout.count; ++read, ++position) {
      auto entry = reader.read(at, position + 1);
      if (!entry) return std::unexpected(entry.error());
      if (auto visited = visit(position, *entry, reader); !visited) return std::unexpected(visited.error());
      at = entry->next;
    }
  }
  if (position < layout.count) return fail("the git index's offset table covers fewer entries than it holds");
  return at;
}

/// What the "link" extension of a split index holds.
struct LinkExtension {
  std::string base_name;  ///< the shared index's object name, raw
  std::optional<EwahBitmap> deleted;
  std::optional<EwahBitmap> replaced;
};

/// The extensions of one reading that matter here.
struct IndexExtensions {
  std::optional<LinkExtension> link;
  /// "sdir": the index is sparse, and git takes its directory entries as such.
  bool sparse_directories = false;
};

/// The extensions from `at` on, looped over as git loops: while at least a header's bytes
/// remain before the checksum. git refuses an extension it does not know whose signature
/// does not start with 'A' to 'Z'; it skips the others without reading them, whatever their
/// size says. A "link" extension is read as git reads it, and fails as git fails it.
Result<IndexExtensions> read_index_extensions(const IndexLayout& layout, std::uint64_t at);

/// Every way git may read `layout`: one after another (required), and the threaded readings
/// the file offers (its end-of-entries and offset-table extensions).
Result<std::vector<IndexReading>> index_readings(const IndexLayout& layout);

}  // namespace kiv
