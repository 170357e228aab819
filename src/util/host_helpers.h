#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error.h"

namespace kiv {

/// `text` as one POSIX shell word: unchanged when empty or made only of ASCII letters,
/// digits and "-./_"; otherwise single-quoted, each inner quote written as '\''.
std::string shell_quote(std::string_view text);

/// The first `PATH` entry joined with `name` that is a regular file (links followed) with an
/// execute bit; an empty entry means the current directory. Nothing when `PATH` is unset or
/// nothing matches. The path is returned as formed, not resolved.
std::optional<std::filesystem::path> find_in_path(std::string_view name);
/// The same lookup over an explicit `PATH` value.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value);

/// Calls `probe` every `interval` until it gives a final outcome or `timeout` has passed since
/// the call. Returns the outcome, or nothing when the time ran out. With a zero time-out the
/// probe is never called.
template <typename Outcome>
std::optional<Outcome> wait_until_ready(std::chrono::milliseconds timeout, std::chrono::milliseconds interval,
                                        const std::function<std::optional<Outcome>()>& probe) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto outcome = probe()) return outcome;
    std::this_thread::sleep_for(interval);
  }
  return std::nullopt;
}

/// Whether a Unix stream connection to `socket_path` succeeds now; the connection is closed
/// at once.
bool unix_socket_accepts(const std::filesystem::path& socket_path);

/// Replaces `target` with `contents`: writes a new mode-0600 file ".tmpXXXXXX" beside it
/// (creating the directory if missing) and renames it over the target. The target ends with
/// mode 0600; a failure leaves the target unchanged and no temporary file behind. Nothing is
/// synchronised to disk. A symbolic link at the target is replaced, never followed.
Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents);

/// Like `atomic_write_file`, but the file ends with `mode`.
Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents, unsigned mode);

/// `length` random ASCII letters and digits, for temporary names.
std::string random_alphanumeric(std::size_t length);

}  // namespace kiv
