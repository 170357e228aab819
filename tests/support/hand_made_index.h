#pragma once

// Git indexes written byte by byte, for the layouts git itself never writes but reads.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include "git/index_gitlinks.h"
#include "process/child_process.h"

namespace kiv::test_support {

inline constexpr std::uint32_t GITLINK = 0160000;
inline constexpr std::uint32_t REGULAR_FILE = 0100644;

inline void put_32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

inline void put_16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

/// One entry as an index stores it.
struct HandEntry {
  std::string name;
  std::uint32_t mode = GITLINK;
  /// The length the flags give, when not the name's own.
  std::optional<std::uint16_t> flags_length = std::nullopt;
  /// Extended flags (their top 16 bits); setting any sets the flag bit.
  std::optional<std::uint16_t> extended = std::nullopt;
  int stage = 0;
  /// Version 4: the bytes of the number of bytes to drop from the previous name.
  std::string strip = std::string(1, '\0');
};

inline std::string entry_bytes(const HandEntry& entry, std::uint32_t version, std::size_t hash_bytes = 20) {
  std::string out;
  for (int field = 0; field < 6; ++field) put_32(out, 0);
  put_32(out, entry.mode);
  for (int field = 0; field < 3; ++field) put_32(out, 0);
  out.append(hash_bytes, '\x11');
  const std::uint16_t length =
      entry.flags_length.value_or(static_cast<std::uint16_t>(entry.name.size() < 0xfff ? entry.name.size() : 0xfff));
  std::uint16_t flags = static_cast<std::uint16_t>(length | (entry.stage << 12));
  if (entry.extended) flags |= 0x4000;
  put_16(out, flags);
  if (entry.extended) put_16(out, *entry.extended);
  if (version == 4) out.append(entry.strip);
  out.append(entry.name);
  out.push_back('\0');
  if (version != 4) {
    // The size git gives the entry: its fixed part and the flags' length, padded to 8.
    const std::size_t fixed = 40 + hash_bytes + (entry.extended ? 4 : 2);
    const std::size_t size = (fixed + length + 8) & ~std::size_t{7};
    if (out.size() < size) out.resize(size, '\0');
  }
  return out;
}

/// An extension: signature, size and payload.
inline std::string extension(std::string_view signature, std::string_view payload) {
  std::string out(signature);
  put_32(out, static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
  return out;
}

inline std::string sha1_of(std::string_view bytes) {
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::string digest(SHA1_DIGEST_SIZE, '\0');
  sha1_digest(&context, digest.size(), reinterpret_cast<std::uint8_t*>(digest.data()));
  return digest;
}

enum class Checksum { right, wrong, zeros };

/// The header and `count` (the entries' number unless given), then `body` (entries and
/// extensions), then a SHA-1 checksum as `checksum` says.
inline std::string index_file(std::uint32_t version, std::uint32_t count, std::string_view body,
                              Checksum checksum = Checksum::right) {
  std::string out = "DIRC";
  put_32(out, version);
  put_32(out, count);
  out.append(body);
  std::string sum = sha1_of(out);
  if (checksum == Checksum::wrong) sum[0] = static_cast<char>(sum[0] ^ 1);
  if (checksum == Checksum::zeros) sum.assign(20, '\0');
  return out + sum;
}

/// An index of `entries` and then `extensions`.
inline std::string index_of(std::uint32_t version, const std::vector<HandEntry>& entries,
                            std::string_view extensions = {}, Checksum checksum = Checksum::right) {
  std::string body;
  for (const HandEntry& entry : entries) body += entry_bytes(entry, version);
  body.append(extensions);
  return index_file(version, static_cast<std::uint32_t>(entries.size()), body, checksum);
}

/// `index`, a version 2 or 3 index git wrote with SHA-1 object names, with its entry named
/// `from` renamed `to` (of the same length) and its checksum made again: an entry git itself
/// never writes among what git wrote. Unchanged when no entry has that name.
inline std::string with_entry_renamed(std::string index, std::string_view from, std::string_view to) {
  auto get = [&index](std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(index[at + i]);
    return value;
  };
  if (from.size() != to.size() || index.size() < 32 || (get(4, 4) != 2 && get(4, 4) != 3)) return index;
  const std::uint32_t count = get(8, 4);
  std::size_t at = 12;
  for (std::uint32_t entry = 0; entry < count && at + 62 <= index.size(); ++entry) {
    const std::uint32_t flags = get(at + 60, 2);
    // Extended flags take two more bytes before the name.
    const std::size_t fixed = (flags & 0x4000) != 0 ? 64 : 62;
    const std::size_t length = flags & 0xfff;
    if (length == from.size() && index.compare(at + fixed, length, from) == 0) index.replace(at + fixed, length, to);
    at += (fixed + length + 8) & ~std::size_t{7};
  }
  const std::string body = index.substr(0, index.size() - 20);
  return body + sha1_of(body);
}

/// The index of the repository at `repo` with a gitlink to `commit` added at each of `paths`
/// beside what it holds, made by git in the copy `copy` (the index itself is not written): a
/// path git refuses to write is written at a stand-in name of its length, then renamed byte for
/// byte (`with_entry_renamed`).
inline std::string index_with_gitlinks(const std::filesystem::path& repo, const std::filesystem::path& copy,
                                       const std::vector<std::string>& paths,
                                       std::string_view commit = "1111111111111111111111111111111111111111") {
  std::filesystem::copy_file(repo / ".git/index", copy, std::filesystem::copy_options::overwrite_existing);
  CaptureOptions options;
  options.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + copy.parent_path().string(),
                               "GIT_DIR=" + (repo / ".git").string(), "GIT_INDEX_FILE=" + copy.string()};
  std::vector<std::pair<std::string, std::string>> renamed;
  for (std::size_t n = 0; n < paths.size(); ++n) {
    std::string written = paths[n];
    if (refused_gitlink_path(paths[n])) {
      written = std::string(paths[n].size(), static_cast<char>('Q' + n));
      renamed.emplace_back(written, paths[n]);
    }
    auto made = run_captured(
        {"git", "update-index", "--add", "--cacheinfo", "160000," + std::string(commit) + "," + written}, options);
    if (!made || !made->status.success()) return {};
  }
  std::string index;
  {
    std::ifstream in(copy, std::ios::binary);
    index.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& [from, to] : renamed) index = with_entry_renamed(index, from, to);
  return index;
}

/// An index of 260 bytes that git reads two ways: with SHA-1 object names (as in a
/// repository with no configuration) it holds a file "a" and a gitlink "sub"; with SHA-256
/// ones, two files "one" and "two". It ends in the SHA-256 digest of the rest, so a reader that
/// let the checksum choose would take the second reading. `sub_mode` and `two_mode` give the
/// second entries' modes in either reading.
inline std::string index_read_two_ways(std::uint32_t sub_mode = GITLINK, std::uint32_t two_mode = REGULAR_FILE) {
  std::string out(260, '\0');
  auto at_32 = [&](std::size_t at, std::uint32_t value) {
    std::string bytes;
    put_32(bytes, value);
    out.replace(at, 4, bytes);
  };
  auto at_16 = [&](std::size_t at, std::uint16_t value) {
    std::string bytes;
    put_16(bytes, value);
    out.replace(at, 2, bytes);
  };
  auto text = [&](std::size_t at, std::string_view value) { out.replace(at, value.size(), value); };
  text(0, "DIRC");
  at_32(4, 2);
  at_32(8, 2);
  // Both readings' first entry starts at 12, its mode where both look for it.
  at_32(36, REGULAR_FILE);
  // SHA-1: the flags after 20 bytes of object name, then "a"; the second entry starts at 76.
  out.replace(52, 20, 20, '\x11');
  at_16(72, 1);
  text(74, "a");
  // SHA-256: the flags after 32 bytes of object name, inside the SHA-1 reading's second
  // entry's times, then "one"; its second entry starts at 92.
  at_16(84, 3);
  text(86, "one");
  // SHA-1's second entry, whose object name holds SHA-256's second mode.
  at_32(100, sub_mode);
  at_32(116, two_mode);
  out.replace(120, 16, 16, '\x22');
  at_16(136, 3);
  text(138, "sub");
  // SHA-1: an extension git skips covers all up to its checksum at 240.
  text(148, "XXXX");
  at_32(152, 84);
  // SHA-256: the second entry's flags and name, then an extension git skips up to its
  // checksum at 228.
  at_16(164, 3);
  text(166, "two");
  text(172, "YYYY");
  at_32(176, 48);
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, 228, reinterpret_cast<const std::uint8_t*>(out.data()));
  sha256_digest(&context, SHA256_DIGEST_SIZE, reinterpret_cast<std::uint8_t*>(out.data() + 228));
  return out;
}

/// An index of one entry, a file, that a git configured for threads reads otherwise: an
/// extension git skips hides a gitlink "hidden" that only the offset table, which such a git
/// follows, points at.
inline std::string index_read_otherwise_by_threads() {
  const std::string plain = entry_bytes({.name = "file", .mode = REGULAR_FILE}, 2);
  const std::string hidden = entry_bytes({.name = "hidden"}, 2);
  const std::size_t hidden_at = 12 + plain.size() + 8;
  std::string table;
  put_32(table, 1);
  put_32(table, static_cast<std::uint32_t>(hidden_at));
  put_32(table, 1);
  const std::string hide = extension("HIDE", hidden);
  const std::string offsets = extension("IEOT", table);
  const std::string headers = hide.substr(0, 8) + offsets.substr(0, 8);
  std::string end_of_entries;
  put_32(end_of_entries, static_cast<std::uint32_t>(12 + plain.size()));
  end_of_entries += sha1_of(headers);
  return index_file(2, 1, plain + hide + offsets + extension("EOIE", end_of_entries));
}

/// The gitlinks `git ls-files --stage -z` lists in the repository at `repo` (each path once,
/// in git's order), or nothing when git fails. `config` goes before the command as `-c`
/// settings.
inline std::optional<std::vector<std::string>> gitlinks_git_lists(const std::filesystem::path& repo,
                                                                  const std::vector<std::string>& config = {}) {
  std::vector<std::string> argv = {"git", "-C", repo.string()};
  for (const std::string& setting : config) {
    argv.push_back("-c");
    argv.push_back(setting);
  }
  argv.insert(argv.end(), {"ls-files", "--stage", "-z"});
  auto listed = run_captured(argv);
  if (!listed || !listed->status.success()) return std::nullopt;
  std::vector<std::string> paths;
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view record = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t tab = record.find('\t');
    if (tab == std::string_view::npos || !record.starts_with("160000 ")) continue;
    const std::string path(record.substr(tab + 1));
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
  }
  return paths;
}

}  // namespace kiv::test_support
