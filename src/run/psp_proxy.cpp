/*
 * Starts the podman-socket proxy as a child process and returns once its Unix socket answers.
 * `start_psp` finds the program, creates a private directory for the socket, spawns the proxy with
 * that socket's path in its environment, and then polls. Ownership moves along with these steps,
 * first to a directory guard and then to `PspGuard`, so a failure at any point undoes what was
 * already made. Failures travel as `PspError` alternatives, which `display` turns into the user's
 * text.
 */
#include "run/psp_proxy.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "util/display_text.h"
#include "util/path_search.h"
#include "util/wait_ready.h"

extern char** environ;

namespace kiv {

namespace {

// Inherits the call operator of each lambda, so `std::visit` picks a handler by the alternative's
// type. A new `PspError` alternative without a handler then fails to compile.
template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};

constexpr std::chrono::milliseconds psp_poll_interval{100};
constexpr std::string_view psp_program_name = "psp";
constexpr std::string_view listen_socket_variable = "PSP_LISTEN_SOCKET";
constexpr std::string_view keep_variable = "PSP_KEEP_ON_FAILURE";

PspError psp_error(auto variant) { return PspError{std::move(variant)}; }

/// The configured program as written (a bare name is looked up when it is started), else
/// "psp" from `PATH`.
std::expected<std::string, PspError> find_psp_program(std::string_view binary, const HostFacts& facts) {
  // A configured program is not checked here, so `NotFound` arises only from the `PATH` search; an
  // unset `PATH` ends the same way as a fruitless search.
  if (!binary.empty()) return std::string(binary);
  std::optional<std::string> path_value = facts.getenv("PATH");
  if (path_value) {
    if (auto found = find_in_path(psp_program_name, *path_value)) return found->string();
  }
  return std::unexpected(psp_error(PspError::NotFound{std::string(psp_program_name)}));
}

/// "kiv-psp-<pid>" in the runtime directory, created and set to 0700 even when it existed.
std::expected<std::filesystem::path, PspError> create_socket_dir(const HostFacts& facts) {
  auto runtime = runtime_dir(facts);
  if (!runtime) return std::unexpected(psp_error(PspError::SocketDir{runtime.error().display()}));
  std::filesystem::path socket_dir = *runtime / fmt::format("kiv-psp-{}", getpid());
  std::error_code error;
  std::filesystem::create_directories(socket_dir, error);
  if (error) return std::unexpected(psp_error(PspError::SocketDir{os_error_text(error.value())}));
  // `create_directories` accepts an existing directory and leaves a new one's mode to the umask,
  // so the mode has to be set explicitly before a socket is placed inside.
  if (chmod(socket_dir.c_str(), 0700) != 0) {
    return std::unexpected(psp_error(PspError::SocketDir{os_error_text(errno)}));
  }
  return socket_dir;
}

// The '=' must follow the name directly: "PSP_LISTEN_SOCKET=/a" matches,
// "PSP_LISTEN_SOCKET_OLD=/a" does not. The size check comes first so that the index stays within
// the entry.
bool names_variable(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

/// The inherited environment with our variables replacing any inherited ones. Without `keep`
/// an inherited `PSP_KEEP_ON_FAILURE` stays: the run only ever adds the request.
std::vector<std::string> proxy_environment(const std::filesystem::path& socket_path, bool keep) {
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // The inherited entry is dropped rather than followed by ours, because with two entries of one
    // name the child's lookup would decide which one counts.
    if (names_variable(text, listen_socket_variable)) continue;
    if (keep && names_variable(text, keep_variable)) continue;
    environment.emplace_back(text);
  }
  environment.push_back(fmt::format("{}={}", listen_socket_variable, socket_path.string()));
  if (keep) environment.push_back(fmt::format("{}=true", keep_variable));
  return environment;
}

Result<Child> spawn_proxy(const std::string& program, const std::filesystem::path& socket_path, bool keep) {
  SpawnRequest request({program, "run"});
  request.stdin_mode = Stdio::null;
  request.stdout_mode = Stdio::null;
  request.stderr_mode = Stdio::inherit;
  request.environment = proxy_environment(socket_path, keep);
  // Its own group keeps the terminal's job-control signals away from it, so it is stopped
  // only by its guard, after the container has ended.
  request.new_process_group = true;
  return Child::spawn(request);
}

}  // namespace

// All handlers must return the same type for `std::visit`, so those that return a plain literal
// spell out `std::string`.
std::string PspError::display() const {
  return std::visit(
      Overloaded{
          [](const NotFound& e) {
            return fmt::format("psp binary not found: '{}' (install podman-socket-proxy or set [psp].binary in config)",
                               escaped_text(e.program));
          },
          [](const SocketDir& e) { return fmt::format("psp: failed to create socket directory: {}", e.cause); },
          [](const Start& e) { return fmt::format("psp: failed to start: {}", e.cause); },
          // The user is told the documented limit, whatever a test shortened it to.
          [](const TimedOut&) -> std::string { return "psp: timed out waiting for readiness (10s)"; },
          [](const ExitedEarly& e) { return fmt::format("psp: process exited immediately ({})", e.status.display()); },
      },
      kind);
}

std::vector<std::string> psp_warnings(bool keep) {
  std::vector<std::string> warnings = {
      "--psp exposes a Docker-compatible socket inside the sandbox; KIV does not validate PSP policy strength, and a "
      "permissive policy may allow host container control or host-path mounts"};
  if (keep) warnings.push_back("--psp-keep leaves PSP-managed containers behind after exit for debugging");
  return warnings;
}

std::string format_session_id(AgentKind agent, std::uint32_t pid) {
  return fmt::format("kiv-{}-{}", format_agent_kind(agent), pid);
}

// The initialisers follow the declaration order of the members, and destruction runs in reverse.
// Swapping the two fields would remove the directory while the proxy still uses it.
PspGuard::PspGuard(Child proxy, std::filesystem::path socket_dir, std::chrono::milliseconds stop_grace)
    : socket_dir_(std::move(socket_dir)), proxy_(std::move(proxy)) {
  proxy_.set_stop_grace(stop_grace);
}

std::expected<PspGuard, PspError> start_psp(std::string_view binary, bool keep, const PspHost& host) {
  auto program = find_psp_program(binary, host.facts);
  if (!program) return std::unexpected(program.error());
  auto created = create_socket_dir(host.facts);
  if (!created) return std::unexpected(created.error());
  // Covers the stretch before `PspGuard` exists: if the spawn fails, this guard removes the
  // directory. Later `release` hands the path over, so that only one owner removes it.
  OwnedDirectory socket_dir(*created);
  std::filesystem::path socket_path = socket_dir.path() / "psp.sock";

  auto proxy = spawn_proxy(*program, socket_path, keep);
  if (!proxy) return std::unexpected(psp_error(PspError::Start{proxy.error().display()}));
  // The guard owns the proxy and the directory from here, so a failed wait cleans up both.
  PspGuard guard(std::move(*proxy), socket_dir.release(), host.stop_grace);
  // There are three results: empty means the time ran out, an `ExitStatus` means the proxy ended
  // first, and anything else means the socket is ready.
  auto outcome = wait_for_psp_socket(guard.proxy_, socket_path, host.ready_timeout);
  if (!outcome) return std::unexpected(psp_error(PspError::TimedOut{}));
  if (const ExitStatus* status = std::get_if<ExitStatus>(&*outcome)) {
    return std::unexpected(psp_error(PspError::ExitedEarly{*status}));
  }
  return guard;
}

std::optional<PspSocketOutcome> wait_for_psp_socket(Child& proxy, const std::filesystem::path& socket_path,
                                                    std::chrono::milliseconds timeout) {
  // The exit is checked before the socket, so a proxy that has ended is reported as such and not
  // as ready. A `try_wait` that fails counts as still running, and polling goes on until the
  // time-out.
  std::function<std::optional<PspSocketOutcome>()> probe = [&]() -> std::optional<PspSocketOutcome> {
    auto exited = proxy.try_wait();
    if (exited && *exited) return PspSocketOutcome(**exited);
    // A connection is tried because the socket's file appears when the proxy binds it, which is
    // before it listens.
    if (unix_socket_accepts(socket_path)) return PspSocketOutcome(PspSocketReady{});
    return std::nullopt;
  };
  return wait_until_ready<PspSocketOutcome>(timeout, psp_poll_interval, probe);
}

// Nothing is signalled here: an empty result means only that no exit was seen in time, and the
// child may still be running. As above, a failing `try_wait` is not reported separately.
std::optional<ExitStatus> wait_for_child_exit(Child& child, std::chrono::milliseconds timeout) {
  std::function<std::optional<ExitStatus>()> probe = [&]() -> std::optional<ExitStatus> {
    auto exited = child.try_wait();
    if (exited && *exited) return **exited;
    return std::nullopt;
  };
  return wait_until_ready<ExitStatus>(timeout, psp_poll_interval, probe);
}

}  // namespace kiv
