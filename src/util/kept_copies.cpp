#include "util/kept_copies.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "util/file_io.h"
#include "util/random_name.h"
#include "util/temporary_file.h"

namespace kiv {

namespace {

/// Random names tried once the ordered ones are taken: each is one chance in 2^64 of being taken.
constexpr unsigned RANDOM_NUMBERS = 16;
/// All the bytes one look at earlier copies reads, together.
constexpr std::size_t MAX_COMPARED_BYTES = 64 * 1024 * 1024;
/// Exchanges tried while the name keeps vanishing and reappearing under the writer.
constexpr unsigned EXCHANGE_ROUNDS = 4;

/// Offers "<base>-<n>" to `take` for n from `first` up to `ordered`, then for random n, until
/// it takes one (true); false means the name was taken by something else. The name taken,
/// nothing when every one offered was taken, or `take`'s error.
template <typename Take>
Result<std::optional<std::string>> take_numbered_name(std::string_view base, std::uint64_t first, unsigned ordered,
                                                      Take&& take) {
  auto offer = [&](std::uint64_t number) -> Result<std::optional<std::string>> {
    std::string name = numbered_name(base, number);
    auto taken = take(name);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::optional<std::string>(std::move(name));
    return std::optional<std::string>();
  };
  for (std::uint64_t number = first; number <= ordered; ++number) {
    auto offered = offer(number);
    if (!offered || *offered) return offered;
  }
  for (unsigned attempt = 0; attempt < RANDOM_NUMBERS; ++attempt) {
    auto offered = offer(random_number());
    if (!offered || *offered) return offered;
  }
  return std::optional<std::string>();
}

/// What the earlier copies of one base are: the first free number, and the copy that already
/// holds the bytes looked for.
struct EarlierCopies {
  std::uint64_t first_free = KEPT_COPY_ORDERED_NUMBERS + 1;
  std::optional<std::string> holding;
};

/// Whether the entry `name` is a regular file (never a link) holding exactly `bytes`; read in
/// pieces, stopping at the first difference, and counted against `budget`.
bool holds_bytes(int directory_fd, const std::string& name, std::string_view bytes, std::size_t& budget) {
  struct stat status {};
  if (fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) != bytes.size() || bytes.size() > budget) {
    return false;
  }
  auto opened = open_regular_file_at(directory_fd, name);
  if (!opened || opened->second != bytes.size()) return false;
  std::array<char, 64 * 1024> buffer{};
  std::size_t compared = 0;
  while (true) {
    const ssize_t got = read(opened->first.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return compared == bytes.size();
    const auto count = static_cast<std::size_t>(got);
    budget -= std::min(budget, count);
    if (compared + count > bytes.size() || bytes.substr(compared, count) != std::string_view(buffer.data(), count)) {
      return false;
    }
    compared += count;
  }
}

/// Looks at "<base>" and "<base>-<n>" from n = 1 to the first free number (up to the ordered
/// ones), comparing each with `bytes` when given; `skip` is not compared.
EarlierCopies look_at_earlier_copies(int directory_fd, std::string_view base, std::optional<std::string_view> bytes,
                                     std::string_view skip = {}) {
  EarlierCopies found;
  std::size_t budget = MAX_COMPARED_BYTES;
  auto holds = [&](const std::string& name) {
    return bytes && !found.holding && name != skip && holds_bytes(directory_fd, name, *bytes, budget);
  };
  if (const std::string unnumbered(base); holds(unnumbered)) found.holding = unnumbered;
  for (std::uint64_t number = 1; number <= KEPT_COPY_ORDERED_NUMBERS; ++number) {
    const std::string name = numbered_name(base, number);
    struct stat status {};
    if (fstatat(directory_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      found.first_free = number;
      break;
    }
    if (holds(name)) found.holding = name;
  }
  return found;
}

/// Gives the complete temporary file `file` the first free "<base>-<n>" from `first`.
Result<std::string> link_numbered(TemporaryFile& file, std::string_view base, std::uint64_t first) {
  auto linked = take_numbered_name(base, first, KEPT_COPY_ORDERED_NUMBERS, [&](const std::string& name) {
    return file.link_unless_taken(name, Durability::synced);
  });
  if (!linked) return std::unexpected(linked.error());
  if (!*linked) return fail("every name it could be kept as is taken");
  return std::move(**linked);
}

Result<TemporaryFile> written_temporary(int directory_fd, std::string_view bytes, std::optional<unsigned> mode) {
  auto file = TemporaryFile::create_replacement(directory_fd, mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return std::unexpected(written.error());
  return file;
}

}  // namespace

std::string numbered_name(std::string_view base, std::uint64_t number) { return fmt::format("{}-{}", base, number); }

Result<KeptCopy> keep_copy(int directory_fd, std::string_view base, std::string_view bytes,
                           std::optional<unsigned> mode) {
  const EarlierCopies earlier = look_at_earlier_copies(directory_fd, base, bytes);
  if (earlier.holding) return KeptCopy{*earlier.holding, false};
  auto file = written_temporary(directory_fd, bytes, mode);
  if (!file) return std::unexpected(file.error());
  auto name = link_numbered(*file, base, earlier.first_free);
  if (!name) return std::unexpected(name.error());
  return KeptCopy{std::move(*name), true};
}

Result<std::pair<std::string, FileKey>> write_at_first_free_name(int directory_fd, std::string_view base,
                                                                 std::string_view bytes, std::optional<unsigned> mode,
                                                                 unsigned ordered_numbers, Durability durability,
                                                                 const std::function<void(const FileKey&)>& before_linked) {
  auto file = written_temporary(directory_fd, bytes, mode);
  if (!file) return std::unexpected(file.error());
  struct stat status {};
  if (fstat(file->fd(), &status) != 0) return os_failure(errno);
  const FileKey identity{status.st_dev, status.st_ino};
  if (before_linked) before_linked(identity);
  const std::uint64_t first = look_at_earlier_copies(directory_fd, base, std::nullopt).first_free;
  auto linked = take_numbered_name(base, std::min<std::uint64_t>(first, ordered_numbers + 1), ordered_numbers,
                                   [&](const std::string& name) { return file->link_unless_taken(name, durability); });
  if (!linked) return std::unexpected(linked.error());
  if (!*linked) return fail("every name it could be written at is taken");
  return std::pair{std::move(**linked), identity};
}

Result<std::optional<std::string>> move_aside(int directory_fd, const std::string& name, std::string_view base,
                                              unsigned ordered_numbers) {
  bool missing = false;
  auto moved = take_numbered_name(base, 1, ordered_numbers, [&](const std::string& aside) -> Result<bool> {
    // One rename whatever the entry is: a link is moved, never followed.
    if (renameat2(directory_fd, name.c_str(), directory_fd, aside.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno == ENOENT) missing = true;
    return os_failure(errno);
  });
  if (missing) return std::optional<std::string>();
  if (!moved) return std::unexpected(moved.error());
  if (!*moved) return fail("every name it could be moved to is taken");
  return moved;
}

Result<ReplacedEntry> replace_keeping(int directory_fd, const std::string& name, std::string_view bytes,
                                      std::optional<unsigned> mode, std::string_view base, std::size_t max_bytes,
                                      const std::function<bool(std::string_view replaced)>& disposable) {
  auto file = written_temporary(directory_fd, bytes, mode);
  if (!file) return std::unexpected(file.error());
  auto slot = link_numbered(*file, base, look_at_earlier_copies(directory_fd, base, std::nullopt).first_free);
  if (!slot) return std::unexpected(slot.error());
  // The slot holds kiv's new bytes until the exchange; on any way out before it, it goes.
  auto drop_slot = [&] { unlinkat(directory_fd, slot->c_str(), 0); };

  bool exchanged = false;
  for (unsigned round = 0; round < EXCHANGE_ROUNDS; ++round) {
    if (renameat2(directory_fd, slot->c_str(), directory_fd, name.c_str(), RENAME_EXCHANGE) == 0) {
      exchanged = true;
      break;
    }
    const int exchange_error = errno;
    if (exchange_error != ENOENT) {
      drop_slot();
      return os_failure(exchange_error);
    }
    // Nothing at the name (or the slot was taken away): the file simply takes the name, unless
    // something appeared there meanwhile, which the next round exchanges.
    if (renameat2(directory_fd, slot->c_str(), directory_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
      if (auto synced = sync_to_disk(directory_fd); !synced) return std::unexpected(synced.error());
      return ReplacedEntry();
    }
    if (errno != EEXIST) {
      const int rename_error = errno;
      drop_slot();
      return os_failure(rename_error);
    }
  }
  if (!exchanged) {
    drop_slot();
    return fail("{} kept changing while it was replaced", name);
  }
  if (auto synced = sync_to_disk(directory_fd); !synced) return std::unexpected(synced.error());

  // The slot now holds what stood at the name, exactly as it was at the exchange.
  auto replaced = read_regular_file_at(directory_fd, *slot, max_bytes);
  if (!replaced) return KeptCopy{std::move(*slot), true};
  if (disposable(*replaced)) {
    drop_slot();
    return ReplacedEntry();
  }
  const EarlierCopies earlier = look_at_earlier_copies(directory_fd, base, *replaced, *slot);
  if (earlier.holding) {
    drop_slot();
    return KeptCopy{*earlier.holding, false};
  }
  return KeptCopy{std::move(*slot), true};
}

}  // namespace kiv
