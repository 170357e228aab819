/*
 * Tells the user about a newer release without making a command wait for the network.
 * begin_update_check returns whatever version the cache file holds, stale or not, and if a refresh
 * is due starts a detached thread that runs curl and rewrites the file, so the answer serves a
 * later run. A second file records failed attempts and holds back the next one. The notice
 * functions compare the cached version with the program's own and write only to a terminal. The
 * threads and runs share no memory for this; the two files are their only link.
 */
#include "sandbox_tools/release_check.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "process/child_process.h"
#include "util/atomic_file.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/paths.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view UPDATE_CHECK_FILE = "update-check";

// A clock set before 1970 gives a negative count, which would turn into a huge number in the
// unsigned result, so it is reported as no time at all.
std::optional<std::uint64_t> current_unix_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

/// The cached time and version, when the file holds both.
struct CacheContent {
  std::uint64_t checked_at = 0;
  std::string version;
};

// The first line is the time and the second the version; further lines are ignored.
// "1700000000\n0.25.0\n" gives checked_at 1700000000 and version "0.25.0". A file that cannot be
// read or parsed counts as no cache, which makes a refresh due.
std::optional<CacheContent> read_cache(const std::filesystem::path& cache_file) {
  auto text = read_regular_file(cache_file, 64 * 1024);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::vector<std::string_view> lines = split_lines(*text);
  CacheContent content;
  if (lines.size() < 2 || lines[1].empty()) return std::nullopt;
  unsigned long long checked_at = 0;
  if (!parse_unsigned(lines[0], UINT64_MAX, checked_at)) return std::nullopt;
  content.checked_at = checked_at;
  // The lines are views into text, which ends with this function, so the version is copied out.
  content.version = std::string(lines[1]);
  return content;
}

/// Whether a directory under the shared temporary directory may be trusted: absent, or a
/// real directory of ours that nobody else can write.
bool trustworthy_private_directory(const std::filesystem::path& directory) {
  struct stat status {};
  // lstat looks at a symbolic link itself, so a link to a directory fails the S_ISDIR test below.
  // An absent directory is accepted because there is nothing in it to read and the refresh can
  // create it.
  if (lstat(directory.c_str(), &status) != 0) return errno == ENOENT;
  // The mask refuses any permission for group or others, reading included: 0700 passes, while 0755
  // leaves 0055 and fails.
  return S_ISDIR(status.st_mode) && status.st_uid == geteuid() && (status.st_mode & 0077) == 0;
}

// Without a usable clock the cache counts as fresh, so no refresh starts on a guess. A time in the
// future gives age 0 instead of wrapping around. An age of 86400 is still fresh, 86401 is not.
bool is_fresh(std::uint64_t checked_at, std::optional<std::uint64_t> now) {
  if (!now) return true;
  std::uint64_t age = *now > checked_at ? *now - checked_at : 0;
  return age < UPDATE_CHECK_FRESH_SECONDS;
}

}  // namespace

std::optional<std::string> extract_tag_version(std::string_view answer) {
  constexpr std::string_view key = "\"tag_name\"";
  std::size_t found = answer.find(key);
  if (found == std::string_view::npos) return std::nullopt;
  std::string_view after = answer.substr(found + key.size());
  // Cuts the text at the next "tag_name" key, so the quoted value must stand before it. For
  // `"tag_name": "v1.2.3"` the first quote after the key opens the value, the next one closes it,
  // and the result is "1.2.3".
  after = after.substr(0, after.find(key));
  std::size_t open = after.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view value = after.substr(open + 1);
  value = value.substr(0, value.find('"'));
  while (!value.empty() && value.front() == 'v') value.remove_prefix(1);
  return std::string(value);
}

namespace {

/// Whether the last refresh failed less than an hour before `now`.
bool failed_recently(const std::filesystem::path& failure_file, std::optional<std::uint64_t> now) {
  auto text = read_regular_file(failure_file, 1024);
  if (!text || !now) return false;
  std::string_view line = trim_ascii_whitespace(*text);
  unsigned long long failed_at = 0;
  if (!parse_unsigned(line, UINT64_MAX, failed_at)) return false;
  // The first test keeps the subtraction from wrapping. A failure time in the future therefore
  // does not hold back a refresh, unlike a future time in is_fresh.
  return failed_at <= *now && *now - failed_at < UPDATE_CHECK_RETRY_SECONDS;
}

}  // namespace

// Fetches first and touches the directory afterwards. A failed fetch leaves the cache file alone,
// so an older version stays available, and writes just the failure time. A success writes the
// cache and then removes the failure record.
void update_check_thread(const std::filesystem::path& cache_file, const std::string& curl_program,
                         bool private_directory) {
  std::filesystem::path directory = cache_file.parent_path();
  auto prepare_directory = [&] {
    if (private_directory) {
      // The shared temporary directory lets anyone create our name first; never write there
      // unless the directory is our own.
      return ensure_private_directory(directory, geteuid()).has_value();
    }
    std::error_code ignored;
    std::filesystem::create_directories(directory, ignored);
    return true;
  };
  std::string url = fmt::format("{}/repos/{}/releases/latest", GITHUB_API_BASE, SELF_REPOSITORY);
  // With -f an HTTP error status makes curl exit with a failure instead of passing on the error
  // page, and --max-time limits the whole transfer to five seconds.
  auto fetched = run_captured({curl_program, "-sf", "--max-time", "5", url});
  std::optional<std::string> version;
  if (fetched && fetched->status.success()) version = extract_tag_version(to_utf8_lossy(fetched->stdout_text));
  // An unusable clock is recorded as 0, which looks long past to a later run with a working clock.
  std::uint64_t now = current_unix_seconds().value_or(0);
  if (!prepare_directory()) return;
  std::filesystem::path failure_file = directory / UPDATE_CHECK_FAILURE_FILE;
  if (!version) {
    // An offline machine would otherwise start curl on every command.
    (void)atomic_write_file(failure_file, fmt::format("{}\n", now));
    return;
  }
  (void)atomic_write_file(cache_file, fmt::format("{}\n{}\n", now, *version));
  ::unlink(failure_file.c_str());
}

UpdateCheckState begin_update_check(const std::filesystem::path& cache_directory,
                                    const UpdateCheckEnvironment& environment, bool* started_refresh) {
  std::filesystem::path cache_file = cache_directory / UPDATE_CHECK_FILE;
  UpdateCheckState state;
  // Set before any return, so the early exits below report false.
  if (started_refresh) *started_refresh = false;
  if (environment.private_directory && !trustworthy_private_directory(cache_directory)) return state;
  if (auto cached = read_cache(cache_file)) {
    // Stored before the freshness test, so that a stale version still reaches the notice while a
    // refresh runs.
    state.latest_version = cached->version;
    if (is_fresh(cached->checked_at, environment.now_seconds)) return state;
  }
  // Comes after the cache has been read, so a recent failure holds back the refresh but not the
  // known version.
  if (failed_recently(cache_directory / UPDATE_CHECK_FAILURE_FILE, environment.now_seconds)) return state;
  if (!environment.start_refresh) {
    if (started_refresh) *started_refresh = true;
    return state;
  }
  try {
    std::thread refresh(
        [cache_file, curl = environment.curl_program, private_directory = environment.private_directory] {
          pthread_setname_np(pthread_self(), "update-check");
          update_check_thread(cache_file, curl, private_directory);
        });
    refresh.detach();
    if (started_refresh) *started_refresh = true;
  } catch (const std::system_error&) {
    // Without a thread there is simply no refresh this time; the command is unaffected.
  }
  return state;
}

namespace {

/// The directory of the release check's cache, and whether it is the shared-temporary fallback.
std::filesystem::path update_check_directory(UpdateCheckEnvironment& environment) {
  if (auto cache = cache_dir()) return *cache / "kiv";
  environment.private_directory = true;
  return per_user_temp_dir();
}

}  // namespace

UpdateCheckState start_update_check() {
  UpdateCheckEnvironment environment;
  environment.now_seconds = current_unix_seconds();
  std::filesystem::path directory = update_check_directory(environment);
  return begin_update_check(directory, environment);
}

void print_cached_release_notice() {
  if (!isatty(STDERR_FILENO)) return;
  // The time is left unset because this path never judges freshness; it shows whatever version is
  // cached.
  UpdateCheckEnvironment environment;
  std::filesystem::path directory = update_check_directory(environment);
  print_cached_release_notice(directory, environment, STDERR_FILENO);
}

void print_cached_release_notice(const std::filesystem::path& cache_directory,
                                 const UpdateCheckEnvironment& environment, int fd) {
  if (!isatty(fd)) return;
  if (environment.private_directory && !trustworthy_private_directory(cache_directory)) return;
  if (auto cached = read_cache(cache_directory / UPDATE_CHECK_FILE)) print_new_release_notice({cached->version}, fd);
}

std::optional<std::array<std::uint32_t, 3>> parse_dotted_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<std::uint32_t, 3> numbers{};
  for (int part = 0; part < 3; ++part) {
    std::size_t dot = part < 2 ? text.find('.') : std::string_view::npos;
    if (part < 2 && dot == std::string_view::npos) return std::nullopt;
    unsigned long long value = 0;
    if (!parse_unsigned(text.substr(0, dot), UINT32_MAX, value)) return std::nullopt;
    numbers[static_cast<std::size_t>(part)] = static_cast<std::uint32_t>(value);
    if (part < 2) text.remove_prefix(dot + 1);
  }
  return numbers;
}

std::optional<std::string> new_release_notice_text(const UpdateCheckState& state) {
  if (!state.latest_version) return std::nullopt;
  auto latest = parse_dotted_version(*state.latest_version);
  auto current = parse_dotted_version(CURRENT_VERSION);
  // Arrays compare number by number from the left, so 0.100.0 is newer than 0.24.1, although as
  // text it would sort before it. An equal version gives no notice.
  if (!latest || !current || !(*latest > *current)) return std::nullopt;
  return fmt::format("\n\x1b[2mA new release of kiv is available: v{} \u2192 v{}\n{}/{}/releases/tag/v{}\x1b[0m\n",
                     CURRENT_VERSION, *state.latest_version, GITHUB_WEB_BASE, SELF_REPOSITORY, *state.latest_version);
}

void print_new_release_notice(const UpdateCheckState& state, int fd) {
  if (!isatty(fd)) return;
  // A failed write is ignored, since the notice is an extra and must not affect the command.
  if (auto text = new_release_notice_text(state)) (void)write_all(fd, *text);
}

void print_new_release_notice(const UpdateCheckState& state) { print_new_release_notice(state, STDERR_FILENO); }

}  // namespace kiv
