#pragma once

// The one owner of what kiv keeps aside: a copy of a file it replaces (an edited build file,
// a configuration file the user could not get to parse, the file an editor's restore
// replaces) and an entry it moves out of git's way. A kept copy is never written over: each
// takes the first free numbered name "<base>-<n>" beside the original (n from 1; "<base>" is
// the original's name with what the copy is, such as "Containerfile.replaced"), made without
// replacing anything and without following a link; once the ordered numbers are all taken, a
// random n. Where the bytes to keep are already held by an earlier copy (the unnumbered
// "<base>" of earlier versions included), no new copy is made and that copy is named.
//
// Every look at an earlier copy is bounded: only a regular file (never a link) of exactly the
// size of the bytes is read, and all reads of one look together stop at a fixed budget (past
// it a new copy is made rather than one compared), so a directory someone else fills with
// names costs a bounded time and never a lost copy.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/entry_identity.h"
#include "util/error.h"
#include "util/temporary_file.h"

namespace kiv {

/// Numbers tried in order for a kept copy before random ones.
inline constexpr unsigned KEPT_COPY_ORDERED_NUMBERS = 1000;

/// "<base>-<number>": the numbered name of a kept copy.
std::string numbered_name(std::string_view base, std::uint64_t number);

/// Where a kept copy's bytes are.
struct KeptCopy {
  /// The copy's name in the directory.
  std::string name;
  /// True when the copy was made now; false when an earlier copy already held the bytes.
  bool made = true;

  bool operator==(const KeptCopy&) const = default;
};

/// Keeps `bytes` beside the original in the open directory `directory_fd` as the first free
/// "<base>-<n>", or names the earlier copy that holds them already. A new copy is written
/// under a temporary name and linked into place complete and synchronised to disk, with
/// `mode` (none: 0666 less the umask). Fails with the operating system's reason, or when every
/// name is taken.
Result<KeptCopy> keep_copy(int directory_fd, std::string_view base, std::string_view bytes,
                           std::optional<unsigned> mode = std::nullopt);

/// Writes `bytes` to a new file in `directory_fd` (with `mode`; none: 0666 less the umask) and
/// links it, complete (and synchronised to disk, unless `durability` says otherwise), at the
/// first free "<base>-<n>": n in order from 1 up to `ordered_numbers`, then random ones; never
/// replacing anything. For a file that is then put in another's place, whose kept name it
/// takes. `before_linked` is told what the file is once it is written and before it takes a
/// name, so that a record of it can outlive a kill between the two. Returns the name and what
/// the file is; fails with the operating system's reason or when every name is taken.
Result<std::pair<std::string, FileKey>> write_at_first_free_name(
    int directory_fd, std::string_view base, std::string_view bytes, std::optional<unsigned> mode = std::nullopt,
    unsigned ordered_numbers = KEPT_COPY_ORDERED_NUMBERS, Durability durability = Durability::synced,
    const std::function<void(const FileKey&)>& before_linked = {});

/// Moves the entry `name` of `directory_fd`, whatever it is, aside with one rename to the first
/// free "<base>-<n>": n in order from 1 up to `ordered_numbers`, then random ones; never
/// replacing anything and never following a link, so a tree of any size is out of the way at
/// once. Returns the new name, nothing when `name` is not there; fails with the operating
/// system's reason or "every name it could be moved to is taken".
Result<std::optional<std::string>> move_aside(int directory_fd, const std::string& name, std::string_view base,
                                              unsigned ordered_numbers = KEPT_COPY_ORDERED_NUMBERS);

/// What stood at a name `replace_keeping` replaced; nothing when it needed no keeping.
using ReplacedEntry = std::optional<KeptCopy>;

/// Replaces the entry `name` of `directory_fd` with a regular file holding `bytes` (with
/// `mode`; none: 0666 less the umask), keeping what stood there. The new file is first linked
/// in, complete, at the first free "<base>-<n>", then exchanged with `name` in one rename: the
/// name is never empty or torn, whatever stood there (a file another program still writes to
/// included) lands at the kept name at once, and a kiv killed at any point loses nothing.
/// That entry is then looked at once: a regular file of at most `max_bytes` whose bytes
/// `disposable` accepts (kiv's own text) is removed, as is one whose bytes an earlier copy
/// holds (that copy is named); anything else stays as the copy. A name that is missing by the
/// time of the exchange simply receives the file. Fails with the operating system's reason,
/// or when the name keeps vanishing and reappearing: before the exchange `name` is then as it
/// was and nothing is left behind; a failure to synchronise the directory after it is
/// reported with the new file in place and what it replaced at the copy's name.
Result<ReplacedEntry> replace_keeping(int directory_fd, const std::string& name, std::string_view bytes,
                                      std::optional<unsigned> mode, std::string_view base, std::size_t max_bytes,
                                      const std::function<bool(std::string_view replaced)>& disposable);

}  // namespace kiv
