#include "git/index_layout.h"

#include <algorithm>
#include <string_view>

#include "git/object_format.h"
#include "util/display_text.h"

namespace kiv {

namespace {

constexpr std::uint64_t HEADER_BYTES = 12;
/// ctime, mtime (8 bytes each), dev, ino, mode, uid, gid, size (4 bytes each).
constexpr std::uint64_t ENTRY_STAT_BYTES = 40;
constexpr std::uint64_t MODE_AT = 24;
constexpr std::uint16_t NAME_LENGTH_MASK = 0x0fff;
constexpr std::uint16_t STAGE_MASK = 0x3000;
constexpr int STAGE_SHIFT = 12;
constexpr std::uint16_t EXTENDED_FLAG = 0x4000;
/// The extended flags git knows: intent-to-add and skip-worktree. Any other bit makes git die.
constexpr std::uint32_t KNOWN_EXTENDED_FLAGS = (1u << 29) | (1u << 30);
constexpr std::uint64_t EXTENSION_HEADER_BYTES = 8;
/// The end-of-entries extension: signature, size, a 4-byte offset and a 20-byte hash (20
/// whatever the object format), found just before the trailing checksum.
constexpr std::uint32_t END_OF_ENTRIES_SIZE = 4 + 20;
constexpr std::uint64_t END_OF_ENTRIES_WITH_HEADER = EXTENSION_HEADER_BYTES + END_OF_ENTRIES_SIZE;

/// Entry names longer than this are refused (a path on disk is at most 4095 bytes): it keeps
/// one name from holding the reader's memory. git is asked about such an index instead.
constexpr std::uint64_t MAX_NAME_BYTES = 1 << 20;

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint16_t big_endian_16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

std::unexpected<Error> ends_inside(std::uint64_t number) { return fail("the git index ends inside entry {}", number); }

std::unexpected<Error> name_runs_on(std::uint64_t number) {
  return fail("the name of entry {} of the git index runs on past the length its flags give", number);
}

std::unexpected<Error> name_too_long(std::uint64_t number) {
  return fail("the name of entry {} of the git index is longer than {} bytes", number, MAX_NAME_BYTES);
}

/// git's read_link_extension: the object name, then (when more follows) the two bitmaps,
/// nothing after them. A later "link" replaces the name, and the bitmaps only when it has any.
Result<void> read_link_extension(const IndexLayout& layout, std::uint64_t at, std::uint64_t size,
                                 std::optional<LinkExtension>& link) {
  const std::size_t hash_bytes = layout.hash_bytes;
  if (size < hash_bytes) return fail("the git index's link extension is too short");
  auto name = layout.bytes->view(at, hash_bytes);
  if (!name) return std::unexpected(name.error());
  if (!link) link.emplace();
  link->base_name.assign(*name);
  if (size == hash_bytes) return {};
  at += hash_bytes;
  size -= hash_bytes;
  auto deleted = read_ewah_bitmap(*layout.bytes, at, size);
  if (!deleted) return fail("the git index's link extension has a corrupt delete bitmap: {}", deleted.error());
  at += deleted->stored_bytes;
  size -= deleted->stored_bytes;
  auto replaced = read_ewah_bitmap(*layout.bytes, at, size);
  if (!replaced) return fail("the git index's link extension has a corrupt replace bitmap: {}", replaced.error());
  if (replaced->stored_bytes != size) return fail("the git index's link extension has bytes after its bitmaps");
  link->deleted = *deleted;
  link->replaced = *replaced;
  return {};
}

/// git's read_eoie_extension: the offset of the first extension, when the end-of-entries
/// extension stands just before the checksum and its hash of the extension headers holds.
Result<std::optional<std::uint64_t>> end_of_entries_offset(const IndexLayout& layout) {
  const std::uint64_t size = layout.size();
  if (size < HEADER_BYTES + END_OF_ENTRIES_WITH_HEADER + layout.hash_bytes) return std::nullopt;
  const std::uint64_t marker_at = size - END_OF_ENTRIES_WITH_HEADER - layout.hash_bytes;
  auto marker = layout.bytes->view(marker_at, EXTENSION_HEADER_BYTES + 4);
  if (!marker) return std::unexpected(marker.error());
  if (marker->substr(0, 4) != "EOIE" || big_endian_32(*marker, 4) != END_OF_ENTRIES_SIZE) return std::nullopt;
  const std::uint64_t offset = big_endian_32(*marker, 8);
  if (offset < HEADER_BYTES || offset >= marker_at) return std::nullopt;
  ObjectHash hash(layout.hash_bytes == object_name_bytes(ObjectFormat::sha1) ? ObjectFormat::sha1
                                                                             : ObjectFormat::sha256);
  std::uint64_t at = offset;
  while (at < marker_at) {
    auto header = layout.bytes->view(at, EXTENSION_HEADER_BYTES);
    if (!header) return std::unexpected(header.error());
    hash.update(*header);
    at += EXTENSION_HEADER_BYTES + big_endian_32(*header, 4);
  }
  // git compares as many bytes as its object names have, running into the checksum when
  // they are longer than the 20 the extension holds.
  auto stored = layout.bytes->view(marker_at + EXTENSION_HEADER_BYTES + 4, layout.hash_bytes);
  if (!stored) return std::unexpected(stored.error());
  if (hash.digest() != *stored || at != marker_at) return std::nullopt;
  return offset;
}

/// git's read_ieot_extension from the extensions at `at`: the blocks of entries a threaded
/// reading reads, when the table is there, of version 1 and holds any. A table git would
/// read past the file for, or whose numbers it would take as negative, gives nothing: such
/// a git reads garbage or dies.
Result<std::optional<std::vector<IndexEntryBlock>>> offset_table(const IndexLayout& layout, std::uint64_t at) {
  const std::uint64_t last = layout.size() - layout.hash_bytes - EXTENSION_HEADER_BYTES;
  std::optional<std::uint64_t> table_at;
  std::uint64_t table_size = 0;
  while (at <= last) {
    auto header = layout.bytes->view(at, EXTENSION_HEADER_BYTES);
    if (!header) return std::unexpected(header.error());
    table_size = big_endian_32(*header, 4);
    if (header->substr(0, 4) == "IEOT") {
      table_at = at + EXTENSION_HEADER_BYTES;
      break;
    }
    at += EXTENSION_HEADER_BYTES + table_size;
  }
  if (!table_at || table_size < 4 + 8) return std::nullopt;
  const std::uint64_t count = (table_size - 4) / 8;
  if (*table_at > layout.size() || 4 + count * 8 > layout.size() - *table_at) return std::nullopt;
  auto table = layout.bytes->view(*table_at, static_cast<std::size_t>(4 + count * 8));
  if (!table) return std::unexpected(table.error());
  if (big_endian_32(*table, 0) != 1) return std::nullopt;
  std::vector<IndexEntryBlock> blocks;
  blocks.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t offset = big_endian_32(*table, static_cast<std::size_t>(4 + i * 8));
    const std::uint32_t entries = big_endian_32(*table, static_cast<std::size_t>(8 + i * 8));
    if (offset > INT32_MAX || entries > INT32_MAX) return std::nullopt;
    blocks.push_back({offset, entries});
  }
  return blocks;
}

}  // namespace

Result<IndexLayout> index_layout(IndexBytes& bytes, std::size_t hash_bytes) {
  if (bytes.size() < HEADER_BYTES) return fail("not a git index");
  auto header = bytes.view(0, HEADER_BYTES);
  if (!header) return std::unexpected(header.error());
  if (header->substr(0, 4) != "DIRC") return fail("not a git index");
  const std::uint32_t version = big_endian_32(*header, 4);
  if (version < 2 || version > 4) return fail("git index version {} is not read", version);
  if (bytes.size() < HEADER_BYTES + hash_bytes) return fail("the git index is shorter than its header and checksum");
  return IndexLayout{&bytes, hash_bytes, version, big_endian_32(*header, 8)};
}

void IndexEntryReader::start_block() {
  has_previous_ = false;
  previous_.clear();
}

Result<IndexEntry> IndexEntryReader::read(std::uint64_t at, std::uint64_t number) {
  const std::uint64_t size = layout_.size();
  const std::uint64_t flags_at = ENTRY_STAT_BYTES + layout_.hash_bytes;
  if (at > size || size - at < flags_at + 2) return ends_inside(number);
  auto head = layout_.bytes->view(at, static_cast<std::size_t>(std::min(flags_at + 4, size - at)));
  if (!head) return std::unexpected(head.error());
  IndexEntry entry;
  entry.mode = big_endian_32(*head, MODE_AT);
  const std::uint16_t flags = big_endian_16(*head, flags_at);
  entry.flags = flags;
  entry.stage = (flags & STAGE_MASK) >> STAGE_SHIFT;
  entry.object_at = at + ENTRY_STAT_BYTES;
  std::uint64_t name_at = at + flags_at + 2;
  const bool extended = (flags & EXTENDED_FLAG) != 0;
  if (extended) {
    if (head->size() < flags_at + 4) return ends_inside(number);
    const std::uint32_t extended_flags = static_cast<std::uint32_t>(big_endian_16(*head, flags_at + 2)) << 16;
    if ((extended_flags & ~KNOWN_EXTENDED_FLAGS) != 0) {
      return fail("entry {} of the git index has unknown extended flags 0x{:08x}", number, extended_flags);
    }
    entry.extended_flags = static_cast<std::uint16_t>(extended_flags >> 16);
    name_at += 2;
  }
  std::uint64_t length = flags & NAME_LENGTH_MASK;
  if (layout_.version == 4) {
    auto read = read_shortened_name(name_at, length, number);
    if (!read) return std::unexpected(read.error());
    entry.next = *read;
    entry.name_length = previous_.size();
    return entry;
  }
  if (length == NAME_LENGTH_MASK) {
    auto end = find_name_end(name_at, number);
    if (!end) return std::unexpected(end.error());
    length = *end - name_at;
  } else if (auto ends = ends_at(name_at + length, number); !ends) {
    return std::unexpected(ends.error());
  }
  entry.name_length = length;
  entry.name_at = name_at;
  // One to eight NULs pad the entry to a multiple of eight bytes; git reads none of them
  // but the first.
  const std::uint64_t fixed = flags_at + (extended ? 4 : 2);
  entry.next = at + ((fixed + length + 8) & ~std::uint64_t{7});
  return entry;
}

Result<std::string_view> IndexEntryReader::name(const IndexEntry& entry) {
  if (layout_.version == 4) return std::string_view(previous_);
  return layout_.bytes->view(entry.name_at, static_cast<std::size_t>(entry.name_length));
}

/// Version 4: a number of bytes to drop from the end of the previous name (ignored without
/// one), then the rest of the name and a NUL. Gives where the next entry starts.
Result<std::uint64_t> IndexEntryReader::read_shortened_name(std::uint64_t name_at, std::uint64_t length,
                                                            std::uint64_t number) {
  const std::uint64_t size = layout_.size();
  if (name_at >= size) return ends_inside(number);
  // A number that would overflow counts as 0 and leaves the name where the number began,
  // as git's decode_varint does.
  constexpr std::size_t LONGEST_NUMBER = 16;
  auto number_bytes =
      layout_.bytes->view(name_at, static_cast<std::size_t>(std::min<std::uint64_t>(LONGEST_NUMBER, size - name_at)));
  if (!number_bytes) return std::unexpected(number_bytes.error());
  std::size_t used = 0;
  auto byte = static_cast<unsigned char>((*number_bytes)[used++]);
  std::uint64_t strip = byte & 0x7f;
  bool overflow = false;
  while ((byte & 0x80) != 0) {
    strip += 1;
    if (strip == 0 || (strip >> 57) != 0) {
      overflow = true;
      break;
    }
    if (used >= number_bytes->size()) return ends_inside(number);
    byte = static_cast<unsigned char>((*number_bytes)[used++]);
    strip = (strip << 7) + (byte & 0x7f);
  }
  const std::uint64_t rest_at = overflow ? name_at : name_at + used;
  if (overflow) strip = 0;
  std::uint64_t kept = 0;
  if (has_previous_) {
    if (strip > previous_.size()) return fail("entry {} of the git index has a bad path", number);
    kept = previous_.size() - strip;
  }
  std::uint64_t rest_length = 0;
  if (length == NAME_LENGTH_MASK) {
    auto end = find_name_end(rest_at, number);
    if (!end) return std::unexpected(end.error());
    rest_length = *end - rest_at;
  } else {
    // git copies length + 1 - kept bytes: fewer than one is past what it handles.
    if (length < kept) return name_runs_on(number);
    rest_length = length - kept;
    if (auto ends = ends_at(rest_at + rest_length, number); !ends) return std::unexpected(ends.error());
  }
  if (kept + rest_length > MAX_NAME_BYTES) return name_too_long(number);
  previous_.resize(static_cast<std::size_t>(kept));
  auto rest = layout_.bytes->view(rest_at, static_cast<std::size_t>(rest_length));
  if (!rest) return std::unexpected(rest.error());
  previous_.append(*rest);
  has_previous_ = true;
  return rest_at + rest_length + 1;
}

/// Where the NUL ending a name that starts at `name_at` lies.
Result<std::uint64_t> IndexEntryReader::find_name_end(std::uint64_t name_at, std::uint64_t number) {
  const std::uint64_t size = layout_.size();
  constexpr std::uint64_t CHUNK = 4096;
  for (std::uint64_t at = name_at; at < size;) {
    if (at - name_at > MAX_NAME_BYTES) return name_too_long(number);
    auto chunk = layout_.bytes->view(at, static_cast<std::size_t>(std::min(CHUNK, size - at)));
    if (!chunk) return std::unexpected(chunk.error());
    const std::size_t nul = chunk->find('\0');
    if (nul != std::string_view::npos) return at + nul;
    at += chunk->size();
  }
  return ends_inside(number);
}

/// Checks that the byte at `at`, which ends a name whose length the flags give, is its NUL.
/// git takes that byte along with the name without looking: another byte would make the
/// name git works with run on into whatever its memory holds next.
Result<void> IndexEntryReader::ends_at(std::uint64_t at, std::uint64_t number) {
  if (at >= layout_.size()) return ends_inside(number);
  auto byte = layout_.bytes->view(at, 1);
  if (!byte) return std::unexpected(byte.error());
  if ((*byte)[0] != '\0') return name_runs_on(number);
  return {};
}

Result<IndexExtensions> read_index_extensions(const IndexLayout& layout, std::uint64_t at) {
  IndexExtensions found;
  const std::uint64_t last = layout.size() - layout.hash_bytes - EXTENSION_HEADER_BYTES;
  while (at <= last) {
    auto header = layout.bytes->view(at, EXTENSION_HEADER_BYTES);
    if (!header) return std::unexpected(header.error());
    const std::string signature(header->substr(0, 4));
    const std::uint64_t size = big_endian_32(*header, 4);
    if (signature == "link") {
      if (size > layout.size() - at - EXTENSION_HEADER_BYTES)
        return fail("the git index's link extension runs past its end");
      if (auto read = read_link_extension(layout, at + EXTENSION_HEADER_BYTES, size, found.link); !read) {
        return std::unexpected(read.error());
      }
    } else if (signature == "sdir") {
      found.sparse_directories = true;
    } else if (signature[0] < 'A' || signature[0] > 'Z') {
      return fail("the git index has an extension git does not understand: {}", quoted_for_message(signature));
    }
    at += EXTENSION_HEADER_BYTES + size;
  }
  return found;
}

Result<std::vector<IndexReading>> index_readings(const IndexLayout& layout) {
  std::vector<IndexReading> readings;
  readings.push_back({{{HEADER_BYTES, layout.count}}, std::nullopt, true});
  auto extensions_at = end_of_entries_offset(layout);
  if (!extensions_at) return std::unexpected(extensions_at.error());
  if (!*extensions_at) return readings;
  readings.push_back({{{HEADER_BYTES, layout.count}}, **extensions_at, false});
  auto blocks = offset_table(layout, **extensions_at);
  if (!blocks) return std::unexpected(blocks.error());
  if (*blocks) readings.push_back({std::move(**blocks), **extensions_at, false});
  return readings;
}

}  // namespace kiv
