#include "podman/exec.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <future>

#include <fmt/format.h>

#include "config/record_reader.h"
#include "podman/args.h"
#include "process/child_process.h"
#include "util/paths.h"
#include "util/shell_quote.h"
#include "util/output.h"
#include "util/text.h"

extern char** environ;

namespace kiv {

namespace {

constexpr std::string_view PASTA_WITH_HOST_LOOPBACK = "pasta:--map-host-loopback,10.0.2.2";

std::unexpected<PodmanRunError> podman_failure(PodmanRunError::Kind kind, std::string detail = {}) {
  return std::unexpected(PodmanRunError{kind, std::move(detail)});
}

int exit_code_of(const ExitStatus& status) { return status.exited ? status.code : 1; }

/// Runs podman with `words`, standard streams inherited, and waits.
Result<ExitStatus> run_podman_inherited(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {"podman"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto child = Child::spawn(SpawnRequest(std::move(argv)));
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

/// Removes the environment file when the run returns, whatever the outcome.
class EnvFileGuard {
 public:
  explicit EnvFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~EnvFileGuard() { unlink(path_.c_str()); }
  EnvFileGuard(const EnvFileGuard&) = delete;
  EnvFileGuard& operator=(const EnvFileGuard&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The image check and the environment file shared by both run roads.
std::expected<std::unique_ptr<EnvFileGuard>, PodmanRunError> prepare_run(const RunPlan& plan) {
  if (auto image = ensure_sandbox_image(plan.image, plan.containerfile, plan.extra_dnf_packages, plan.tool_downloads);
      !image) {
    return podman_failure(PodmanRunError::Kind::image_build, image.error().display());
  }
  auto directory = runtime_dir();
  if (!directory) return podman_failure(PodmanRunError::Kind::env_file, directory.error().display());
  auto env_file = write_podman_env_file(plan.env.env_file_entries, *directory);
  if (!env_file) return podman_failure(PodmanRunError::Kind::env_file, env_file.error().display());
  return std::make_unique<EnvFileGuard>(*env_file);
}

std::vector<std::string> run_words(const RunPlan& plan, const std::filesystem::path& env_file,
                                   const std::vector<std::string>& agent_args) {
  std::vector<std::string> words = build_podman_run_args(plan, env_file);
  words.insert(words.end(), agent_args.begin(), agent_args.end());
  return words;
}

/// The diagnostics of a trial container on the plan's network: stderr, then stdout.
Result<std::string> probe_podman_network(const RunPlan& plan) {
  auto result = run_captured({"podman", "run", "--rm", "--pull=never", "--network", plan.network, "--entrypoint",
                              "bash", plan.image, "-lc", "true"});
  if (!result) return std::unexpected(result.error());
  return to_utf8_lossy(result->stderr_text) + to_utf8_lossy(result->stdout_text);
}

/// After a first exit code, the replacement network mode when podman rejected slirp4netns.
std::expected<std::optional<std::string>, PodmanRunError> retry_network(const RunPlan& plan, int exit_code) {
  if (!is_slirp4netns_rejection_exit(plan.network, exit_code)) return std::optional<std::string>();
  auto diagnostics = probe_podman_network(plan);
  if (!diagnostics) return podman_failure(PodmanRunError::Kind::spawn, diagnostics.error().display());
  auto replacement = network_fallback_for_rejection(plan.network, exit_code, *diagnostics);
  if (replacement) {
    (void)write_stderr(
        fmt::format("[kiv] Podman rejected --network={}; retrying with --network={}\n", plan.network, *replacement));
  }
  return replacement;
}

/// Refuses payload runs against a remote podman: descriptors cannot travel there.
std::expected<void, PodmanRunError> require_local_podman() {
  for (const char* name : {"CONTAINER_HOST", "CONTAINER_CONNECTION"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return podman_failure(PodmanRunError::Kind::remote_podman);
  }
  auto listed = run_captured({"podman", "system", "connection", "list", "--format", "{{.Default}}"});
  if (!listed) return podman_failure(PodmanRunError::Kind::local_podman_check, listed.error().display());
  if (!listed->status.success()) {
    return podman_failure(PodmanRunError::Kind::local_podman_check, "podman connection-list probe failed");
  }
  std::string connections = to_utf8_lossy(listed->stdout_text);
  for (std::string_view line : split_lines(connections)) {
    if (ascii_lowercase(trim_unicode_whitespace(line)) == "true") {
      return podman_failure(PodmanRunError::Kind::remote_podman);
    }
  }
  return {};
}

std::expected<std::vector<UniqueFd>, PodmanRunError> prepare_op_payloads(const std::vector<OnePasswordSource>& sources,
                                                                         const OnePasswordFetcher& fetch) {
  std::vector<UniqueFd> descriptors;
  for (const OnePasswordSource& source : sources) {
    auto fetched = fetch(source);
    // Descriptors fetched so far are closed by the vector's destruction.
    if (!fetched) return podman_failure(PodmanRunError::Kind::payload_preparation, fetched.error().display());
    descriptors.push_back(std::move(*fetched));
  }
  return descriptors;
}

/// Owns the posix_spawn file actions and attributes of one payload spawn.
struct PayloadSpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  PayloadSpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~PayloadSpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  PayloadSpawnSetup(const PayloadSpawnSetup&) = delete;
  PayloadSpawnSetup& operator=(const PayloadSpawnSetup&) = delete;
};

}  // namespace

std::string PodmanRunError::display() const {
  using K = Kind;
  switch (kind) {
    case K::image_build: return "image build failed: " + detail;
    case K::env_file: return "failed to create env file: " + detail;
    case K::spawn: return "failed to start podman: " + detail;
    case K::payload_count_mismatch:
      return fmt::format("payload descriptor count mismatch (expected {}, received {})", expected, received);
    case K::remote_podman:
      return "--op-secret-set requires local Podman; remote Podman connections cannot preserve anonymous descriptors";
    case K::local_podman_check:
      return "could not verify a local Podman connection required by --op-secret-set: " + detail;
    case K::invalid_argument: return "invalid Podman argument";
    case K::payload_preparation: return "1Password payload preparation failed: " + detail;
  }
  return detail;
}

bool podman_image_exists(std::string_view image) {
  auto result = run_captured({"podman", "image", "exists", std::string(image)});
  return result && result->status.success();
}

Result<void> ensure_sandbox_image(std::string_view image, const std::filesystem::path& containerfile,
                                  const std::vector<std::string>& extra_packages,
                                  const std::vector<LockedToolDownload>& tool_downloads) {
  if (podman_image_exists(image)) return {};
  (void)write_stderr(fmt::format("Building sandbox image: {}\n", image));
  std::filesystem::path context = containerfile.parent_path();
  if (context.empty()) context = ".";
  std::string packages;
  for (const std::string& package : extra_packages) packages += (packages.empty() ? "" : " ") + package;
  std::vector<BuildArg> args = {{"EXTRA_DNF_PACKAGES", packages},
                                {"EXTRA_TOOL_DOWNLOADS_B64", encode_tool_download_lock_b64(tool_downloads)}};
  auto status = run_podman_inherited(build_image_build_args(image, containerfile, context, args, true));
  if (!status) return std::unexpected(status.error());
  if (!status->success()) return fail("podman build exited with {}", status->display());
  return {};
}

Result<bool> image_has_command(std::string_view image, std::string_view command) {
  std::string probe = "command -v " + shell_quote(command) + " >/dev/null 2>&1";
  // --pull=never: a missing image must never be fetched and run implicitly by a probe.
  auto result =
      run_captured({"podman", "run", "--rm", "--pull=never", "--entrypoint", "bash", std::string(image), "-lc", probe});
  if (!result) return std::unexpected(result.error());
  return result->status.success();
}

std::string format_env_assignment(const std::pair<std::string, std::string>& entry) {
  return entry.first + "=" + entry.second + "\n";
}

Result<std::filesystem::path> write_podman_env_file(const std::vector<std::pair<std::string, std::string>>& entries,
                                                    const std::filesystem::path& runtime_directory) {
  if (auto ready = ensure_private_directory(runtime_directory, geteuid()); !ready) return std::unexpected(ready.error());
  for (const auto& [name, value] : entries) {
    if (!valid_env_name(name)) return fail("invalid environment variable name: {}", quoted_for_message(name));
    if (value.find_first_of("\r\n") != std::string::npos) return fail("environment variable {} contains a newline", name);
  }
  std::string content;
  for (const auto& entry : entries) content += format_env_assignment(entry);

  std::filesystem::path path = runtime_directory / fmt::format("kiv-env.{}", getpid());
  // The file carries secret values: it is never readable by others, not even for a moment,
  // and a planted link is refused rather than written through.
  unlink(path.c_str());
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return os_failure(errno);
  auto remove_on_failure = [&path](const Error& error) {
    unlink(path.c_str());
    return std::unexpected(error);
  };
  if (fchmod(fd.get(), 0600) != 0) return remove_on_failure(Error(os_error_text(errno), errno));
  struct stat status{};
  if (fstat(fd.get(), &status) != 0) return remove_on_failure(Error(os_error_text(errno), errno));
  if ((status.st_mode & 07777) != 0600 || status.st_uid != geteuid()) {
    return remove_on_failure(Error("environment file is not private to the user"));
  }
  if (auto written = write_all(fd.get(), content); !written) return remove_on_failure(written.error());
  return path;
}

bool is_slirp4netns_mode(std::string_view mode) { return mode == "slirp4netns" || mode.starts_with("slirp4netns:"); }

std::string pasta_network_for(std::string_view mode) {
  if (mode.starts_with("slirp4netns:")) {
    std::string_view options = mode.substr(std::string_view("slirp4netns:").size());
    while (true) {
      std::size_t comma = options.find(',');
      if (trim_unicode_whitespace(options.substr(0, comma)) == "allow_host_loopback=true") {
        return std::string(PASTA_WITH_HOST_LOOPBACK);
      }
      if (comma == std::string_view::npos) break;
      options.remove_prefix(comma + 1);
    }
  }
  return "pasta";
}

bool is_slirp4netns_rejection_exit(std::string_view mode, int exit_code) {
  return exit_code == 125 && is_slirp4netns_mode(mode);
}

std::optional<std::string> network_fallback_for_rejection(std::string_view mode, int exit_code,
                                                          std::string_view diagnostics) {
  if (!is_slirp4netns_rejection_exit(mode, exit_code)) return std::nullopt;
  std::string lowered = ascii_lowercase(diagnostics);
  if (lowered.find("slirp4netns") == std::string::npos) return std::nullopt;
  for (std::string_view word : {"pasta", "removed", "not supported", "no longer supported", "unsupported"}) {
    if (lowered.find(word) != std::string::npos) return pasta_network_for(mode);
  }
  return std::nullopt;
}

std::optional<std::string> network_for_podman_version(std::string_view network, std::string_view version) {
  if (!is_slirp4netns_mode(network)) return std::nullopt;
  std::string_view major_text = version.substr(0, version.find_first_of(".-"));
  unsigned long long major = 0;
  if (!parse_unsigned(major_text, UINT_MAX, major) || major < 6) return std::nullopt;
  std::string replacement = pasta_network_for(network);
  if (replacement == network) return std::nullopt;
  return replacement;
}

namespace {

/// Podman's version, or nothing when it cannot be asked.
std::optional<std::string> probe_podman_version() {
  auto result = run_captured({"podman", "version", "--format", "{{.Version}}"});
  if (!result || !result->status.success()) return std::nullopt;
  return std::string(trim_unicode_whitespace(to_utf8_lossy(result->stdout_text)));
}

void apply_podman_version(RunPlan& plan, const std::optional<std::string>& version) {
  if (!version) return;
  if (auto replacement = network_for_podman_version(plan.network, *version)) {
    (void)write_stderr(fmt::format("[kiv] Podman {} detected; using --network={} instead of {}\n", *version,
                                   *replacement, plan.network));
    plan.network = *replacement;
  }
}

/// The version probe and the image check each start podman; they are independent, so the
/// probe runs beside the check instead of adding its own start-up time to every run.
std::expected<std::unique_ptr<EnvFileGuard>, PodmanRunError> adapt_and_prepare(RunPlan& plan) {
  auto version = std::async(std::launch::async, probe_podman_version);
  auto env_file = prepare_run(plan);
  apply_podman_version(plan, version.get());
  return env_file;
}

}  // namespace

void adapt_network_to_podman_version(RunPlan& plan) {
  apply_podman_version(plan, probe_podman_version());
}

std::expected<int, PodmanRunError> run_podman(const RunPlan& original, const std::vector<std::string>& agent_args) {
  if (original.op_payload_count != 0) {
    return std::unexpected(
        PodmanRunError{PodmanRunError::Kind::payload_count_mismatch, {}, original.op_payload_count, 0});
  }
  RunPlan plan = original;
  auto env_file = adapt_and_prepare(plan);
  if (!env_file) return std::unexpected(env_file.error());

  auto first = run_podman_inherited(run_words(plan, (*env_file)->path(), agent_args));
  if (!first) return podman_failure(PodmanRunError::Kind::spawn, first.error().display());
  int exit_code = exit_code_of(*first);
  auto replacement = retry_network(plan, exit_code);
  if (!replacement) return std::unexpected(replacement.error());
  if (!*replacement) return exit_code;

  plan.network = **replacement;
  auto second = run_podman_inherited(run_words(plan, (*env_file)->path(), agent_args));
  if (!second) return podman_failure(PodmanRunError::Kind::spawn, second.error().display());
  return exit_code_of(*second);
}

std::expected<int, PodmanRunError> run_podman_with_payloads(const RunPlan& original,
                                                            const std::vector<std::string>& agent_args,
                                                            const std::vector<OnePasswordSource>& sources,
                                                            const OnePasswordFetcher& fetch) {
  if (sources.empty() || !original.op_bootstrap_container_path || original.op_payload_count != sources.size()) {
    return std::unexpected(PodmanRunError{PodmanRunError::Kind::payload_count_mismatch, {}, original.op_payload_count,
                                          sources.size()});
  }
  if (auto local = require_local_podman(); !local) return std::unexpected(local.error());
  RunPlan plan = original;
  auto env_file = adapt_and_prepare(plan);
  if (!env_file) return std::unexpected(env_file.error());

  auto attempt = [&](const RunPlan& run_plan) -> std::expected<int, PodmanRunError> {
    auto descriptors = prepare_op_payloads(sources, fetch);
    if (!descriptors) return std::unexpected(descriptors.error());
    return exec_podman_with_fds(run_words(run_plan, (*env_file)->path(), agent_args), std::move(*descriptors));
  };
  auto first = attempt(plan);
  if (!first) return first;
  auto replacement = retry_network(plan, *first);
  if (!replacement) return std::unexpected(replacement.error());
  if (!*replacement) return *first;
  plan.network = **replacement;
  return attempt(plan);
}

std::expected<int, PodmanRunError> exec_podman_with_fds(const std::vector<std::string>& words,
                                                        std::vector<UniqueFd> descriptors) {
  for (const std::string& word : words) {
    if (word.find('\0') != std::string::npos) return podman_failure(PodmanRunError::Kind::invalid_argument);
  }
  if (descriptors.empty()) return podman_failure(PodmanRunError::Kind::spawn, "payload descriptor list is empty");
  if (descriptors.size() >= 2147483645u) return podman_failure(PodmanRunError::Kind::spawn, "too many payload descriptors");

  const int count = static_cast<int>(descriptors.size());
  // Duplicates above the target range, so placing one never overwrites another.
  std::vector<UniqueFd> duplicates;
  for (const UniqueFd& fd : descriptors) {
    int duplicate = fcntl(fd.get(), F_DUPFD_CLOEXEC, count + 3);
    if (duplicate < 0) return podman_failure(PodmanRunError::Kind::spawn, os_error_text(errno));
    duplicates.emplace_back(duplicate);
  }
  PayloadSpawnSetup setup;
  for (int i = 0; i < count; ++i) {
    if (int code = posix_spawn_file_actions_adddup2(&setup.actions, duplicates[i].get(), 3 + i)) {
      return podman_failure(PodmanRunError::Kind::spawn, os_error_text(code));
    }
    if (int code = posix_spawn_file_actions_addclose(&setup.actions, duplicates[i].get())) {
      return podman_failure(PodmanRunError::Kind::spawn, os_error_text(code));
    }
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_text = {"podman"};
  argv_text.insert(argv_text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int code = posix_spawnp(&pid, "podman", &setup.actions, &setup.attributes, argv.data(), environ);
  duplicates.clear();
  descriptors.clear();
  if (code != 0) return podman_failure(PodmanRunError::Kind::spawn, os_error_text(code));
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) return podman_failure(PodmanRunError::Kind::spawn, os_error_text(errno));
  }
  return exit_code_of(ExitStatus::from_wait_status(wait_status));
}

}  // namespace kiv
