// The setup script prepares harnesses side by side: two more test users, prepared one after
// the other beside the harness the other tests use, each run containers afterwards, and
// preparing one changes nothing another relies on.
//
// Run as root on a machine that has the default harness already; the extra users, their
// images and harness descriptions stay for the next run, which then finds them ready.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/podman_harness.h"

extern char** environ;

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

/// This process's environment without the harness overrides, plus `extra`.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("KIV_E2E_")) environment.emplace_back(*entry);
  }
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

/// Runs the setup script for `user`, describing the harness in `description`; a failure is
/// an error, not a skip.
CapturedOutput prepare_harness(const std::string& user, const fs::path& description) {
  CaptureOptions options;
  options.environment =
      environment_with({"KIV_E2E_USER=" + user, "KIV_E2E_HARNESS_FILE=" + description.string(), "KIV_E2E_REQUIRED=1"});
  options.new_process_group = true;
  // A first preparation builds the user's image.
  options.timeout = std::chrono::minutes(25);
  auto ran = run_captured({"/bin/bash", (fs::path(KIV_SOURCE_DIR) / "scripts/e2e/setup-rootless-podman.sh").string()},
                          options);
  if (!ran) throw std::runtime_error("could not start the setup script: " + ran.error().display());
  return *ran;
}

/// The runc wrapper a harness's containers.conf names.
fs::path runc_wrapper(const PodmanHarness& harness) {
  const std::string configuration = read_text(harness.containers_conf);
  const std::string key = "runc = [\"";
  const std::size_t start = configuration.find(key);
  if (start == std::string::npos) return {};
  const std::size_t end = configuration.find('"', start + key.size());
  return configuration.substr(start + key.size(), end - start - key.size());
}

/// What podman of a harness depends on that a preparation writes: its containers.conf and
/// the runc wrapper that names.
std::string what_podman_uses(const PodmanHarness& harness) {
  const fs::path wrapper = runc_wrapper(harness);
  return read_text(harness.containers_conf) + "\n" + wrapper.string() + ":\n" + read_text(wrapper);
}

class HarnessSetup : public PodmanTest {
 protected:
  void SetUp() override {
    PodmanTest::SetUp();
    if (!IsSkipped() && geteuid() != 0) GTEST_SKIP() << "preparing a harness needs root";
  }
};

TEST_F(HarnessSetup, TwoHarnessesPreparedOneAfterTheOtherEachRunContainersAndChangeNothingElse) {
  const fs::path directory = harness_description_file().parent_path();
  const std::string in_use_before = what_podman_uses(harness());
  std::vector<PodmanHarness> prepared;
  std::optional<std::string> first_before_second;
  for (const std::string user : {"kivtest2", "kivtest3"}) {
    SCOPED_TRACE(user);
    if (!prepared.empty()) first_before_second = what_podman_uses(prepared.front());
    auto ran = prepare_harness(user, directory / ("harness-" + user + ".env"));
    ASSERT_TRUE(ran.status.success()) << ran.status.display() << "\n" << ran.stderr_text;
    auto ready = read_podman_harness(directory / ("harness-" + user + ".env"));
    ASSERT_TRUE(ready.has_value()) << ready.error();
    EXPECT_EQ(ready->user, user);
    // Its own wrapper, beside its description, pinning its own runtime directory.
    EXPECT_EQ(runc_wrapper(*ready), directory / ("runc-" + user));
    EXPECT_THAT(read_text(runc_wrapper(*ready)), HasSubstr("XDG_RUNTIME_DIR=" + ready->runtime_dir.string() + " "));
    prepared.push_back(*ready);
  }
  EXPECT_EQ(what_podman_uses(prepared.front()), first_before_second);
  EXPECT_EQ(what_podman_uses(harness()), in_use_before);

  // Each runs a hardened container with slirp4netns (which needs the TUN device), the
  // harness the other tests use included.
  prepared.push_back(harness());
  for (const PodmanHarness& each : prepared) {
    SCOPED_TRACE(each.user);
    TestUserDir home(each);
    TerminalRunOptions options;
    options.environment = podman_environment(each, home.path());
    auto run = run_in_terminal(each, hardened_podman_run(each, {}, {"bash", "-c", "id -un; exit 3"}), options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status.code, 3) << run.stdout_text << run.stderr_text;
    EXPECT_THAT(terminal_text(run.stdout_text), HasSubstr("dev\n"));
  }
}

}  // namespace
}  // namespace kiv::test_support::e2e
