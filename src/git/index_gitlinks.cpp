#include "git/index_gitlinks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include <nettle/sha1.h>

#include "crypto/sha256.h"
#include "util/file_io.h"

namespace kiv {

namespace {

constexpr std::size_t HEADER_BYTES = 12;
constexpr std::size_t SHA1_BYTES = 20;
constexpr std::size_t SHA256_BYTES = 32;
/// ctime, mtime (8 bytes each), dev, ino, mode, uid, gid, size (4 bytes each).
constexpr std::size_t ENTRY_STAT_BYTES = 40;
constexpr std::uint32_t GITLINK_MODE = 0160000;
constexpr std::uint32_t MODE_TYPE_MASK = 0170000;
constexpr std::uint16_t EXTENDED_FLAG = 0x4000;

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint16_t big_endian_16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

bool sha1_matches(std::string_view content, std::string_view checksum) {
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, content.size(), reinterpret_cast<const std::uint8_t*>(content.data()));
  std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest{};
  sha1_digest(&context, digest.size(), digest.data());
  return std::memcmp(digest.data(), checksum.data(), digest.size()) == 0;
}

bool sha256_matches(std::string_view content, std::string_view checksum) {
  const auto digest = sha256(content);
  return std::memcmp(digest.data(), checksum.data(), digest.size()) == 0;
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char byte) { return byte == 0; });
}

/// A version 4 entry's path starts with a variable-length number: how many bytes to drop from
/// the end of the previous path (git's offset encoding, where each continuation adds one).
std::optional<std::size_t> read_offset_number(std::string_view bytes, std::size_t& at) {
  if (at >= bytes.size()) return std::nullopt;
  auto byte = static_cast<unsigned char>(bytes[at++]);
  std::size_t value = byte & 0x7f;
  while ((byte & 0x80) != 0) {
    if (at >= bytes.size() || value > (SIZE_MAX >> 8)) return std::nullopt;
    byte = static_cast<unsigned char>(bytes[at++]);
    value = ((value + 1) << 7) | (byte & 0x7f);
  }
  return value;
}

/// The gitlinks of `content` read with object names of `hash_bytes`; the checksum is already
/// cut off `content`.
Result<std::vector<std::string>> gitlinks_with_hash(std::string_view content, std::size_t hash_bytes) {
  const std::uint32_t version = big_endian_32(content, 4);
  const std::uint32_t count = big_endian_32(content, 8);
  // An entry takes at least its fixed part and one byte of path: a count beyond that is a lie.
  if (count > content.size() / (ENTRY_STAT_BYTES + hash_bytes + 3)) {
    return fail("the git index claims {} entries, more than it can hold", count);
  }
  std::vector<std::string> gitlinks;
  std::string previous;
  std::size_t at = HEADER_BYTES;
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::size_t start = at;
    std::size_t fixed = ENTRY_STAT_BYTES + hash_bytes + 2;
    if (content.size() - at < fixed) return fail("the git index ends inside entry {}", index + 1);
    const std::uint32_t mode = big_endian_32(content, at + 24);
    const std::uint16_t flags = big_endian_16(content, at + ENTRY_STAT_BYTES + hash_bytes);
    if ((flags & EXTENDED_FLAG) != 0) {
      if (version < 3) return fail("entry {} of a version 2 git index has extended flags", index + 1);
      fixed += 2;
      if (content.size() - at < fixed) return fail("the git index ends inside entry {}", index + 1);
    }
    at += fixed;
    std::string path;
    if (version == 4) {
      auto dropped = read_offset_number(content, at);
      if (!dropped || *dropped > previous.size()) return fail("entry {} of the git index has a bad path", index + 1);
      const std::size_t end = content.find('\0', at);
      if (end == std::string_view::npos) return fail("the git index ends inside entry {}", index + 1);
      path = previous.substr(0, previous.size() - *dropped);
      path.append(content.substr(at, end - at));
      at = end + 1;
    } else {
      const std::size_t end = content.find('\0', at);
      if (end == std::string_view::npos) return fail("the git index ends inside entry {}", index + 1);
      path.assign(content.substr(at, end - at));
      // One to eight NULs pad the entry to a multiple of eight bytes.
      const std::size_t length = end - start;
      at = start + (length + 8) / 8 * 8;
      if (at > content.size()) return fail("the git index ends inside entry {}", index + 1);
    }
    if (path.empty()) return fail("entry {} of the git index has an empty path", index + 1);
    if ((mode & MODE_TYPE_MASK) == GITLINK_MODE) gitlinks.push_back(path);
    previous = std::move(path);
  }
  // Extensions: a 4-byte signature and a 4-byte size each, up to the checksum.
  while (content.size() - at >= 8) {
    const std::string_view signature = content.substr(at, 4);
    const std::uint32_t size = big_endian_32(content, at + 4);
    if (signature == "link") return fail("the git index is split; its shared part is not read");
    if (content.size() - at - 8 < size) return fail("an extension of the git index runs past its end");
    at += 8 + static_cast<std::size_t>(size);
  }
  if (at != content.size()) return fail("the git index has stray bytes before its checksum");
  return gitlinks;
}

}  // namespace

Result<std::vector<std::string>> parse_index_gitlinks(std::string_view content) {
  if (content.size() < HEADER_BYTES + SHA1_BYTES || content.substr(0, 4) != "DIRC") {
    return fail("not a git index");
  }
  const std::uint32_t version = big_endian_32(content, 4);
  if (version < 2 || version > 4) return fail("git index version {} is not read", version);
  // The checksum says which object names the index holds: SHA-1's 20 bytes or SHA-256's 32.
  const std::string_view sha1_body = content.substr(0, content.size() - SHA1_BYTES);
  if (sha1_matches(sha1_body, content.substr(sha1_body.size()))) return gitlinks_with_hash(sha1_body, SHA1_BYTES);
  if (content.size() >= HEADER_BYTES + SHA256_BYTES) {
    const std::string_view sha256_body = content.substr(0, content.size() - SHA256_BYTES);
    if (sha256_matches(sha256_body, content.substr(sha256_body.size()))) {
      return gitlinks_with_hash(sha256_body, SHA256_BYTES);
    }
  }
  // No checksum at all: the layout must then hold with one of the two name lengths.
  if (all_zero(content.substr(sha1_body.size()))) {
    auto read = gitlinks_with_hash(sha1_body, SHA1_BYTES);
    if (read || content.size() < HEADER_BYTES + SHA256_BYTES ||
        !all_zero(content.substr(content.size() - SHA256_BYTES))) {
      return read;
    }
    return gitlinks_with_hash(content.substr(0, content.size() - SHA256_BYTES), SHA256_BYTES);
  }
  return fail("the git index's checksum does not match its content");
}

Result<std::vector<std::string>> read_index_gitlinks(int git_directory_fd, std::string_view name) {
  auto content = read_regular_file_at(git_directory_fd, name, INDEX_FILE_LIMIT);
  if (!content) return std::unexpected(content.error());
  return parse_index_gitlinks(*content);
}

}  // namespace kiv
