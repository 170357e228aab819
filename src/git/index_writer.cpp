/*
 * Reads the bytes of an index file into a plain list of entries and writes such a list back as a
 * fresh index. A read fills the list from git's sequential reading, then walks each threaded
 * reading and refuses the file unless entries and sparse flag agree, because the written index can
 * carry just one of them. Writing keeps no stat data and no extension but an empty "sdir", and
 * closes with a checksum over everything before it.
 */
#include "git/index_writer.h"

#include <algorithm>

#include "git/index_bytes.h"
#include "git/index_layout.h"

namespace kiv {

namespace {

constexpr std::string_view SIGNATURE = "DIRC";
/// ctime and mtime (8 bytes each), dev and ino: zeroed, as are uid, gid and size after the mode.
constexpr std::size_t STAT_BEFORE_MODE_BYTES = 24;
constexpr std::size_t STAT_AFTER_MODE_BYTES = 12;
constexpr std::size_t ENTRY_STAT_BYTES = STAT_BEFORE_MODE_BYTES + 4 + STAT_AFTER_MODE_BYTES;
constexpr std::uint16_t ASSUME_VALID_FLAG = 0x8000;
constexpr std::uint16_t EXTENDED_FLAG = 0x4000;
constexpr std::uint16_t STAGE_MASK = 0x3000;
constexpr int STAGE_SHIFT = 12;
constexpr std::uint16_t NAME_LENGTH_MASK = 0x0fff;

// Most significant byte first, whatever the host's byte order: 3 becomes 00 00 00 03.
void put_32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

/// The bytes git gives an entry of `path_bytes` in versions 2 and 3: its fixed part, the path
/// and one to eight NULs, to a multiple of eight.
std::size_t entry_bytes(std::size_t hash_bytes, bool extended, std::size_t path_bytes) {
  // Adding 8 before rounding down leaves room for at least one NUL. With SHA-1 the fixed part is
  // 40 + 20 + 2 = 62: a 1-byte path gives 71, rounded to 64 (one NUL), a 2-byte path gives 72
  // (eight NULs).
  const std::size_t fixed = ENTRY_STAT_BYTES + hash_bytes + (extended ? 4 : 2);
  return (fixed + path_bytes + 8) & ~std::size_t{7};
}

// Copies the name and the object name out, since the reader's view of a name ends with its next
// read. The name length and the extended bit are not kept: the writer derives them again from the
// path and the extended flags.
Result<IndexFileEntry> entry_of(const IndexLayout& layout, const IndexEntry& entry, IndexEntryReader& reader) {
  IndexFileEntry read;
  auto name = reader.name(entry);
  if (!name) return std::unexpected(name.error());
  read.path.assign(*name);
  auto object = layout.bytes->view(entry.object_at, layout.hash_bytes);
  if (!object) return std::unexpected(object.error());
  read.object.assign(*object);
  read.mode = entry.mode;
  read.stage = entry.stage;
  read.assume_valid = (entry.flags & ASSUME_VALID_FLAG) != 0;
  read.extended_flags = entry.extended_flags;
  return read;
}

// Returned as a bare unexpected so that it converts to the result type of both the visitor and the
// function around it.
std::unexpected<Error> read_otherwise() {
  return fail("a git configured for threads reads it otherwise (through its offset table)");
}

/// The extensions of `reading` that a fresh index must carry, read as git reads them.
Result<bool> sparse_in(const IndexLayout& layout, const IndexReading& reading, std::uint64_t entries_end) {
  auto extensions = read_index_extensions(layout, reading.extensions_at.value_or(entries_end));
  if (!extensions) return fail("kiv cannot read it: {}", extensions.error().display());
  // The list would lack the entries held in the shared index, so writing it back would lose them.
  if (extensions->link) return fail("it is a split index (some of its entries lie in a shared index)");
  return extensions->sparse_directories;
}

Result<IndexFileContent> read_with(std::string_view content, ObjectFormat format) {
  MemoryIndexBytes bytes(content);
  auto layout = index_layout(bytes, object_name_bytes(format));
  if (!layout) return fail("kiv cannot read it: {}", layout.error().display());
  auto readings = index_readings(*layout);
  if (!readings) return fail("kiv cannot read it: {}", readings.error().display());
  IndexFileContent read;
  read.format = format;
  // The count comes from the file's header, so the file's size caps the reservation: with SHA-1 an
  // entry is taken as at least 64 bytes, and a 6400-byte file reserves 100 at most.
  read.entries.reserve(
      std::min<std::size_t>(layout->count, content.size() / entry_bytes(layout->hash_bytes, false, 0)));
  // git's plain reading: the one it must succeed on, and the one written again.
  const IndexReading& plain = readings->front();
  auto end = walk_index_entries(*layout, plain,
                                [&](std::uint64_t, const IndexEntry& entry, IndexEntryReader& reader) -> Result<void> {
                                  auto taken = entry_of(*layout, entry, reader);
                                  if (!taken) return std::unexpected(taken.error());
                                  read.entries.push_back(std::move(*taken));
                                  return {};
                                });
  if (!end) return fail("kiv cannot read it: {}", end.error().display());
  auto sparse = sparse_in(*layout, plain, *end);
  if (!sparse) return std::unexpected(sparse.error());
  read.sparse_directories = *sparse;
  // Every other way git may read it must give the same: a fresh index is read one way only.
  for (auto reading = readings->begin() + 1; reading != readings->end(); ++reading) {
    // Positions run on across blocks, so an entry is compared with the plain reading's entry of
    // the same number, whichever block holds it.
    auto other_end = walk_index_entries(
        *layout, *reading,
        [&](std::uint64_t position, const IndexEntry& entry, IndexEntryReader& reader) -> Result<void> {
          auto taken = entry_of(*layout, entry, reader);
          if (!taken || position >= read.entries.size() || *taken != read.entries[position]) {
            return read_otherwise();
          }
          return {};
        });
    // A walk that fails outright, such as one whose offset table covers too few entries, counts as
    // a different reading too.
    if (!other_end) return read_otherwise();
    auto other_sparse = sparse_in(*layout, *reading, *other_end);
    if (!other_sparse) return std::unexpected(other_sparse.error());
    if (*other_sparse != read.sparse_directories) return read_otherwise();
  }
  return read;
}

}  // namespace

Result<IndexFileContent> read_index_file_content(std::string_view content, std::optional<ObjectFormat> format) {
  if (format) return read_with(content, *format);
  auto sha1 = read_with(content, ObjectFormat::sha1);
  auto sha256 = read_with(content, ObjectFormat::sha256);
  if (sha1 && sha256) return fail("it reads both as an index of SHA-1 object names and as one of SHA-256 ones");
  // When both formats fail, the SHA-1 reading's error is the one reported.
  return sha1 || !sha256 ? sha1 : sha256;
}

// Entries are written in the order given, and each object name must already have the format's
// length; neither is checked here.
std::string write_index_file(const IndexFileContent& content) {
  const std::size_t hash_bytes = object_name_bytes(content.format);
  const bool any_extended = std::any_of(content.entries.begin(), content.entries.end(),
                                        [](const IndexFileEntry& entry) { return entry.extended_flags != 0; });
  // Header, an "sdir" extension without content, and checksum; the 8 bytes are counted even when
  // no "sdir" follows, as this is only a reservation.
  std::size_t size = 12 + 8 + hash_bytes;
  for (const IndexFileEntry& entry : content.entries) {
    size += entry_bytes(hash_bytes, entry.extended_flags != 0, entry.path.size());
  }
  std::string out;
  out.reserve(size);
  out.append(SIGNATURE);
  // Version 2 has no place for extended flags, so a single entry that has them makes the whole
  // file version 3.
  put_32(out, any_extended ? 3 : 2);
  put_32(out, static_cast<std::uint32_t>(content.entries.size()));
  for (const IndexFileEntry& entry : content.entries) {
    // Padding is measured from the entry's own start, not the file's: the 12-byte header already
    // puts entries off a multiple of eight.
    const std::size_t starts = out.size();
    const bool extended = entry.extended_flags != 0;
    out.append(STAT_BEFORE_MODE_BYTES, '\0');
    put_32(out, entry.mode);
    out.append(STAT_AFTER_MODE_BYTES, '\0');
    out.append(entry.object);
    // A path of 0xfff bytes or more is found by its NUL, as git writes it.
    auto flags = static_cast<std::uint16_t>(std::min<std::size_t>(entry.path.size(), NAME_LENGTH_MASK) |
                                            ((entry.stage << STAGE_SHIFT) & STAGE_MASK));
    // A 5-byte path at stage 2 has 0x2005 so far; assume-valid makes it 0xa005.
    if (entry.assume_valid) flags |= ASSUME_VALID_FLAG;
    if (extended) flags |= EXTENDED_FLAG;
    put_16(out, flags);
    if (extended) put_16(out, entry.extended_flags);
    out.append(entry.path);
    out.resize(starts + entry_bytes(hash_bytes, extended, entry.path.size()), '\0');
  }
  if (content.sparse_directories) {
    // The signature alone carries the meaning, so the size after it is zero.
    out.append("sdir");
    put_32(out, 0);
  }
  // Must stay last: the digest covers header, entries and extension, and bytes appended later
  // would not be covered.
  ObjectHash checksum(content.format);
  checksum.update(out);
  out.append(checksum.digest());
  return out;
}

}  // namespace kiv
