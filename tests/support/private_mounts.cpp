#include "support/private_mounts.h"

#include <unistd.h>

#include <stdexcept>

#include "support/test_support.h"
#include "util/shell_quote.h"

namespace kiv::test_support {

namespace {

/// The command that runs the bash script `script` as root in a private mount namespace.
std::vector<std::string> private_namespace_argv(const std::string& script) {
  std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "bash", "-c", script};
  // Without root a user namespace of its own gives the right to mount, as its root.
  if (geteuid() != 0) argv.insert(argv.begin() + 1, "--map-root-user");
  return argv;
}

}  // namespace

std::optional<std::string> private_mounts_unavailable() {
  if (geteuid() != 0) return "private mount namespaces need root";
  static const std::optional<std::string> probe = []() -> std::optional<std::string> {
    auto result = run_captured({"unshare", "-m", "--propagation", "private", "true"});
    if (!result || !result->status.success()) return "unshare -m does not work here";
    return std::nullopt;
  }();
  return probe;
}

std::optional<std::string> private_namespace_unavailable() {
  static const std::optional<std::string> probe = []() -> std::optional<std::string> {
    auto result = run_captured(private_namespace_argv("mount -t tmpfs kiv-test /mnt"));
    if (!result || !result->status.success()) return "a private mount namespace cannot be made here";
    return std::nullopt;
  }();
  return probe;
}

CapturedOutput run_in_private_mounts(const PrivateMountRun& run) {
  TempDir staging;
  write_text(staging / "script.sh", run.script, 0755);
  std::string setup = "set -e\n";
  for (const char* top : {"/usr/local", "/opt", "/home", "/run", "/var/cache"}) {
    setup += std::string("mount -t tmpfs kiv-test ") + top + "\n";
  }
  setup += "mkdir -p /home/dev /usr/local/bin\n";
  for (const auto& [source, target] : run.binds) {
    setup += "mkdir -p " + shell_quote(target) + "\nmount --bind " + shell_quote(source.string()) + " " +
             shell_quote(target) + "\n";
  }
  for (const auto& [source, target] : run.files) {
    setup += "mkdir -p \"$(dirname " + shell_quote(target) + ")\"\ncp -p " + shell_quote(source.string()) + " " +
             shell_quote(target) + "\n";
  }
  // The script moves out of the test's temporary directory before /tmp is replaced.
  setup += "cp " + shell_quote((staging / "script.sh").string()) + " /run/kiv-test-script.sh\n";
  setup += "mount -t tmpfs kiv-test /tmp\ncd /\nset +e\nexec bash /run/kiv-test-script.sh\n";

  std::vector<std::string> environment = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/home/dev"};
  for (const std::string& entry : run.environment) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(environment, [&](const std::string& existing) { return existing.starts_with(name); });
    environment.push_back(entry);
  }
  return run_in_private_namespace(setup, environment);
}

CapturedOutput run_in_private_namespace(const std::string& script, const std::vector<std::string>& environment) {
  CaptureOptions options;
  options.environment = environment;
  options.stdin_text = "";
  // Scripts of the pnpm library start node dozens of times, which a busy machine slows a lot
  // (each start took 10 s at a load average of 55): the limit only stops a script that hangs.
  options.timeout = std::chrono::minutes(10);
  auto result = run_captured(private_namespace_argv(script), options);
  if (!result) throw std::runtime_error("cannot start unshare: " + result.error().display());
  return *result;
}

}  // namespace kiv::test_support
