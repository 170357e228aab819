#pragma once

// The end-to-end harness: real rootless podman, run as a dedicated test user in a real
// pseudo-terminal. scripts/e2e/setup-rootless-podman.sh prepares the machine (as root) and
// describes what it prepared in `harness_description_path`; tests derive from `PodmanTest`,
// which skips them on machines where that did not happen.
//
// Header only: the test build compiles every *_test.cpp and nothing else under tests/e2e.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "process/child_process.h"
#include "support/test_support.h"
#include "util/file_io.h"
#include "util/text.h"

namespace kiv::test_support::e2e {

/// Where the setup script describes the prepared harness (NAME=VALUE lines), unless
/// KIV_E2E_HARNESS_FILE names another description.
inline constexpr const char* harness_description_path = "/var/lib/kiv-e2e/harness.env";

/// The harness description this test run reads.
inline std::filesystem::path harness_description_file() {
  const char* chosen = std::getenv("KIV_E2E_HARNESS_FILE");
  return chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen)
                                               : std::filesystem::path(harness_description_path);
}

/// What the setup script prepared on this machine.
struct PodmanHarness {
  std::string user;  ///< the test user that runs podman
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path user_home;        ///< the test user's real home, which holds its image store
  std::string image;                      ///< the cached test image, e.g. localhost/kiv-e2e:latest
  std::filesystem::path runtime_dir;  ///< the run state of the preparation's own podman
  /// For CONTAINERS_CONF and CONTAINERS_STORAGE_CONF of a test's world: a podman of its own,
  /// whose containers, images, locks, events and pause process lie below the world's HOME and
  /// XDG_RUNTIME_DIR (`podman_environment`), with `image_store` as a read-only image store.
  std::filesystem::path containers_conf;
  std::filesystem::path storage_conf;
  std::filesystem::path image_store;  ///< the store the harness image lives in, shared read-only
  /// CONTAINERS_CONF and CONTAINERS_STORAGE_CONF of the preparation's own podman, which owns
  /// `image_store` (with `user_home` as HOME and `runtime_dir` as XDG_RUNTIME_DIR); no test's
  /// world uses them.
  std::filesystem::path store_containers_conf;
  std::filesystem::path store_storage_conf;
  std::filesystem::path run_as_script;    ///< scripts/e2e/run-as-test-user.sh of this checkout
  /// "reachable" when the host reached the npm registry while preparing, else why not.
  std::string npm_registry;
};

/// Reads the harness description `description`. Fails with a reason fit for a skip message
/// when the machine was not prepared, or when this process can run nothing as the test user
/// (it must be root or the test user itself).
inline std::expected<PodmanHarness, std::string> read_podman_harness(const std::filesystem::path& description) {
  constexpr const char* prepare = "run scripts/e2e/setup-rootless-podman.sh as root to prepare it";
  auto text = read_regular_file(description, 64 * 1024);
  if (!text) return std::unexpected(std::string("no rootless podman harness on this machine: ") + prepare);
  std::map<std::string, std::string, std::less<>> values;
  for (std::string_view line : split_lines(*text)) {
    auto equals = line.find('=');
    if (equals != std::string_view::npos) values.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  auto value = [&](std::string_view name) {
    auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  };
  unsigned long long uid = 0;
  unsigned long long gid = 0;
  if (!parse_unsigned(value("KIV_E2E_UID"), 0xFFFFFFFEu, uid) ||
      !parse_unsigned(value("KIV_E2E_GID"), 0xFFFFFFFEu, gid)) {
    return std::unexpected(std::string("the harness description has no valid test user ids: ") + prepare);
  }
  PodmanHarness harness;
  harness.user = value("KIV_E2E_USER");
  harness.uid = static_cast<uid_t>(uid);
  harness.gid = static_cast<gid_t>(gid);
  harness.user_home = value("KIV_E2E_HOME");
  harness.image = value("KIV_E2E_IMAGE");
  harness.runtime_dir = value("KIV_E2E_RUNTIME_DIR");
  harness.containers_conf = value("KIV_E2E_WORLD_CONTAINERS_CONF");
  harness.storage_conf = value("KIV_E2E_WORLD_STORAGE_CONF");
  harness.image_store = value("KIV_E2E_IMAGE_STORE");
  harness.store_containers_conf = value("CONTAINERS_CONF");
  harness.store_storage_conf = value("CONTAINERS_STORAGE_CONF");
  harness.npm_registry = value("KIV_E2E_NPM_REGISTRY");
  if (harness.npm_registry.empty()) harness.npm_registry = "unreachable: the harness did not check the registry";
  harness.run_as_script = std::filesystem::path(KIV_SOURCE_DIR) / "scripts/e2e/run-as-test-user.sh";
  if (harness.user.empty() || harness.image.empty() || harness.containers_conf.empty() ||
      harness.storage_conf.empty() || harness.image_store.empty()) {
    return std::unexpected(std::string("the harness description is incomplete: ") + prepare);
  }
  std::error_code error;
  if (!std::filesystem::is_directory(harness.runtime_dir, error)) {
    return std::unexpected("the test user's podman run state directory " + harness.runtime_dir.string() +
                           " is missing: " + prepare);
  }
  if (geteuid() != 0 && geteuid() != harness.uid) {
    return std::unexpected("the end-to-end podman tests run as root or as " + harness.user);
  }
  return harness;
}

/// The harness this test run uses (`harness_description_file`), as `read_podman_harness`.
inline std::expected<PodmanHarness, std::string> find_podman_harness() {
  return read_podman_harness(harness_description_file());
}

/// The test user of the tests that use up a limit the kernel counts per user across user
/// namespaces (inotify instances and watches): a user of their own, so that tests running
/// beside them as the default test user are not starved.
inline constexpr const char* LIMITS_TEST_USER = "kivlimits";

/// Where the setup script describes the harness of `LIMITS_TEST_USER`: beside the default one.
inline std::filesystem::path limits_harness_description_file() {
  return harness_description_file().parent_path() / (std::string("harness-") + LIMITS_TEST_USER + ".env");
}

/// A fixture for tests that need the harness: skips the test (saying why) when it is missing.
class PodmanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = read_podman_harness(harness_description());
    if (!found) GTEST_SKIP() << found.error();
    harness_ = std::move(*found);
  }
  const PodmanHarness& harness() const { return harness_; }
  /// The description of the harness the test runs in (`harness_description_file`).
  virtual std::filesystem::path harness_description() const { return harness_description_file(); }

 private:
  PodmanHarness harness_;
};

/// Gives `path` and everything below it (links themselves, not their targets) to the test
/// user, so that files a test wrote as root are the test user's, as on a real host.
/// Throws when ownership cannot be changed.
inline void give_to_test_user(const PodmanHarness& harness, const std::filesystem::path& path) {
  if (geteuid() != 0) return;
  // A run may remove its own files (in its runtime directory, say) while they are walked:
  // what is gone needs nothing.
  auto give = [&](const std::filesystem::path& entry) {
    if (lchown(entry.c_str(), harness.uid, harness.gid) != 0 && errno != ENOENT) {
      throw std::runtime_error("cannot give " + entry.string() + " to the test user");
    }
  };
  give(path);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  std::error_code gone;
  for (std::filesystem::recursive_directory_iterator entry(path, gone), end; !gone && entry != end;
       entry.increment(gone)) {
    give(entry->path());
  }
}

/// The pause process of the podman of the world whose HOME is `home` (`podman_environment`),
/// which holds its user namespace and stays after every podman command: known by the process id
/// podman noted in the world's run state and by the HOME in its environment. Nothing when there
/// is none.
inline std::optional<pid_t> world_pause_process(const std::filesystem::path& home) {
  auto noted = read_regular_file(home / "run/libpod/tmp/pause.pid", 64);
  unsigned long long pid = 0;
  if (!noted || !parse_unsigned(trim_ascii_whitespace(*noted), 0x7fffffff, pid) || pid == 0) return std::nullopt;
  auto environment = read_regular_file("/proc/" + std::to_string(pid) + "/environ", 1024 * 1024);
  const std::string entry = "HOME=" + home.string() + '\0';
  if (!environment || (!environment->starts_with(entry) && environment->find('\0' + entry) == std::string::npos)) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

/// Ends the pause process of the world whose HOME is `home` (`world_pause_process`) and waits,
/// 10 s at most, until it is gone: a world's podman goes with the world.
inline void end_world_pause_process(const std::filesystem::path& home) {
  auto pause = world_pause_process(home);
  if (!pause) return;
  (void)kill(*pause, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_running(*pause) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

/// A fresh temporary directory (mode 0700) that the test user owns, removed with everything in
/// it when dropped. Use it as the HOME of a run and for directories the container mounts. A
/// podman run with it as HOME (`podman_environment`) keeps its storage and run state inside; the
/// pause process of that podman is ended before the directory goes.
class TestUserDir {
 public:
  explicit TestUserDir(const PodmanHarness& harness) : harness_(harness) { give_to_test_user(harness_, dir_.path()); }
  ~TestUserDir() { end_world_pause_process(dir_.path()); }
  TestUserDir(const TestUserDir&) = delete;
  TestUserDir& operator=(const TestUserDir&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

  /// Creates the directory `name` inside (with parents), owned by the test user; returns it.
  std::filesystem::path make_directory(const std::string& name) const {
    auto directory = dir_ / name;
    std::filesystem::create_directories(directory);
    give_to_test_user(harness_, dir_.path());
    return directory;
  }

 private:
  PodmanHarness harness_;
  TempDir dir_;
};

/// The environment for a run as the test user with `home` as HOME: XDG_CACHE_HOME and
/// XDG_RUNTIME_DIR inside `home` (created private to the test user), a system PATH,
/// TERM=xterm, and podman pointed through CONTAINERS_CONF and CONTAINERS_STORAGE_CONF at a
/// podman of this world alone: its containers, images and run state inside `home`, the harness
/// image found in the shared store, read-only. Append to it as needed.
inline std::vector<std::string> podman_environment(const PodmanHarness& harness, const std::filesystem::path& home) {
  // kiv uses XDG_RUNTIME_DIR only when it is an existing private directory of the user's.
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  give_to_test_user(harness, home / "run");
  return {"HOME=" + home.string(),
          "USER=" + harness.user,
          "LOGNAME=" + harness.user,
          "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
          "TERM=xterm",
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "XDG_RUNTIME_DIR=" + (home / "run").string(),
          "CONTAINERS_CONF=" + harness.containers_conf.string(),
          "CONTAINERS_STORAGE_CONF=" + harness.storage_conf.string()};
}

/// How `run_in_terminal` runs a command.
struct TerminalRunOptions {
  std::vector<std::string> environment;                    ///< the command's whole environment (NAME=VALUE)
  std::optional<std::filesystem::path> working_directory;  ///< "/" when not given
  /// Typed into the terminal; its end is not passed on (type "\x04" for that).
  std::optional<std::string> typed_input;
  int columns = 80;
  int rows = 24;
  /// The command (and, through the relay, everything it started) is stopped after this long.
  std::chrono::milliseconds timeout = std::chrono::seconds(100);
};

/// Runs `argv` as the test user in a fresh pseudo-terminal through run-as-test-user.sh. The
/// status is the command's own (128+N when signal N ended it; 125 when it could not be
/// started, 127 when not found); standard output holds everything the command wrote to the
/// terminal, with the terminal's "\r\n" line ends (see `terminal_text`). Throws when the
/// relay itself cannot be started.
inline CapturedOutput run_in_terminal(const PodmanHarness& harness, const std::vector<std::string>& argv,
                                      const TerminalRunOptions& options = {}) {
  std::vector<std::string> relay = {"/bin/bash", harness.run_as_script.string(),
                                    "--user",    harness.user,
                                    "--size",    std::to_string(options.columns) + "x" + std::to_string(options.rows)};
  // The test's own working directory may be closed to the test user.
  relay.push_back("--cwd");
  relay.push_back(options.working_directory.value_or("/").string());
  for (const auto& entry : options.environment) {
    relay.push_back("--env");
    relay.push_back(entry);
  }
  relay.push_back("--");
  relay.insert(relay.end(), argv.begin(), argv.end());
  CaptureOptions capture;
  capture.stdin_text = options.typed_input.value_or("");
  capture.new_process_group = true;
  capture.timeout = options.timeout;
  auto result = run_captured(relay, capture);
  if (!result) throw std::runtime_error("could not start the terminal relay: " + result.error().display());
  return *result;
}

/// `output` with the terminal's "\r\n" line ends turned into "\n".
inline std::string terminal_text(std::string_view output) {
  std::string text;
  text.reserve(output.size());
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    text.push_back(output[i]);
  }
  return text;
}

/// The argument list of a `podman run` of the harness image with the hardening every sandbox
/// run has (the host user as the image's uid 1000, no capabilities, no new privileges, slirp4netns with host
/// loopback), an interactive terminal and --rm; `options` go before the image, `command`
/// after it.
inline std::vector<std::string> hardened_podman_run(const PodmanHarness& harness,
                                                    const std::vector<std::string>& options,
                                                    const std::vector<std::string>& command) {
  // clang-format off
  std::vector<std::string> argv = {"podman", "run", "--rm", "-it", "--userns=keep-id:uid=1000,gid=1000",
                                   "--cap-drop=all",
                                   "--security-opt", "no-new-privileges",
                                   "--network", "slirp4netns:allow_host_loopback=true"};
  // clang-format on
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(harness.image);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

/// A copy of the built kiv binary in `directory`, owned by the test user, so the test user
/// can run it wherever this checkout lies.
inline std::filesystem::path stage_kiv_binary(const PodmanHarness& harness, const std::filesystem::path& directory) {
  auto staged = directory / "kiv";
  std::filesystem::copy_file(KIV_BINARY, staged, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(staged, std::filesystem::perms(0755));
  give_to_test_user(harness, staged);
  return staged;
}

}  // namespace kiv::test_support::e2e
