#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

/// The program's own version.
inline constexpr std::string_view CURRENT_VERSION = "0.24.1";
/// The program's own repository on GitHub.
inline constexpr std::string_view SELF_REPOSITORY = "tovernast/harrowmere";
/// The GitHub REST API origin.
inline constexpr std::string_view GITHUB_API_BASE = "https://api.github.com";
/// The GitHub web site's origin.
inline constexpr std::string_view GITHUB_WEB_BASE = "https://github.com";

/// A cache younger than this many seconds is not refreshed (exactly one day is still fresh).
inline constexpr std::uint64_t UPDATE_CHECK_FRESH_SECONDS = 86401;
/// After a failed refresh, the next attempt waits this long.
inline constexpr std::uint64_t UPDATE_CHECK_RETRY_SECONDS = 3600;
/// The file beside the cache that records when a refresh last failed (one line, Unix seconds);
/// the cache file's own format stays as it is.
inline constexpr std::string_view UPDATE_CHECK_FAILURE_FILE = "update-check-failed";

/// What the start-up check learnt: the latest version from the cache file, stale or not.
struct UpdateCheckState {
  std::optional<std::string> latest_version;
};

/// What `begin_update_check` needs from the world, replaceable in tests.
struct UpdateCheckEnvironment {
  /// Seconds since the epoch; nothing when the clock reads a time before it.
  std::optional<std::uint64_t> now_seconds;
  /// The program that fetches the release data.
  std::string curl_program = "curl";
  /// Whether the cache directory must be private to the user (the shared-temporary fallback).
  bool private_directory = false;
  /// Whether a due refresh is started. Without it, only whether one is due is reported: a
  /// detached refresh outlives its caller, and a child it starts holds a copy of every
  /// descriptor the program has open at that moment until that child's program begins.
  bool start_refresh = true;
};

/// Reads the cache under the user's cache directory (or the per-user temporary directory)
/// and, when it is missing, malformed or stale and no refresh failed in the last hour, starts
/// a detached thread that refreshes it. Never prints, never blocks.
UpdateCheckState start_update_check();

/// The release notice on standard error from what the cache file says, for a command line
/// that asks for nothing but the usage text: no refresh is started (no thread), and the file is
/// read only when standard error is a terminal, the only place the notice goes.
void print_cached_release_notice();
/// The same with an explicit cache directory and environment, for the output on `fd`.
void print_cached_release_notice(const std::filesystem::path& cache_directory,
                                 const UpdateCheckEnvironment& environment, int fd);

/// `start_update_check` with an explicit cache directory and environment. Returns whether a
/// refresh was started (or, with `start_refresh` off, was due) through `started_refresh`.
UpdateCheckState begin_update_check(const std::filesystem::path& cache_directory,
                                    const UpdateCheckEnvironment& environment, bool* started_refresh = nullptr);

/// The refresh itself: asks the API for the latest release with curl and rewrites the cache
/// file; a failure is only recorded in the failure file beside it. Runs on the detached
/// thread; callable directly.
void update_check_thread(const std::filesystem::path& cache_file, const std::string& curl_program,
                         bool private_directory);

/// The tag found by a plain text scan of an API answer, with its leading 'v's removed.
std::optional<std::string> extract_tag_version(std::string_view answer);

/// Major, minor and patch of "1.2.3" (leading 'v's ignored); nothing for any other form.
std::optional<std::array<std::uint32_t, 3>> parse_dotted_version(std::string_view text);

/// The notice text for `state`, or nothing when the cached version is not newer than ours.
std::optional<std::string> new_release_notice_text(const UpdateCheckState& state);

/// Writes the notice to standard error when it is a terminal and a newer version is known.
void print_new_release_notice(const UpdateCheckState& state);
/// The same, for the terminal test and the output on `fd`.
void print_new_release_notice(const UpdateCheckState& state, int fd);

}  // namespace kiv
