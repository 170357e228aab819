// The setup script prepares harnesses side by side: another test user, prepared after the
// harness the other tests use, runs containers afterwards as that one still does, and preparing
// it changes nothing that one relies on. The image comes from the root file system the first
// preparation kept, not from a second build.
//
// Run as root on a machine that has the default harness already; the extra user, its image
// and harness description stay for the next run.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
using ::testing::Not;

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
  // It builds the image where no preparation kept its root file system.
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

/// What podman of a harness depends on that a preparation writes: the containers.conf of its
/// store and of the tests' worlds, and the runc wrapper they name.
std::string what_podman_uses(const PodmanHarness& harness) {
  const fs::path wrapper = runc_wrapper(harness);
  return read_text(harness.store_containers_conf) + "\n" + read_text(harness.containers_conf) + "\n" +
         wrapper.string() + ":\n" + read_text(wrapper);
}

/// Runs podman as the test user of `harness` with `arguments`, in a fresh home.
CapturedOutput podman_as(const PodmanHarness& harness, const std::vector<std::string>& arguments) {
  TestUserDir home(harness);
  TerminalRunOptions options;
  options.environment = podman_environment(harness, home.path());
  std::vector<std::string> argv = {"podman"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto ran = run_in_terminal(harness, argv, options);
  ran.stdout_text = terminal_text(ran.stdout_text);
  return ran;
}

/// Runs podman as the test user of `harness` with `arguments` on the store the preparation
/// keeps the harness image in, which the tests' worlds only read.
CapturedOutput podman_of_store(const PodmanHarness& harness, const std::vector<std::string>& arguments) {
  TerminalRunOptions options;
  options.environment = {"HOME=" + harness.user_home.string(),
                         "USER=" + harness.user,
                         "LOGNAME=" + harness.user,
                         "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                         "XDG_RUNTIME_DIR=" + harness.runtime_dir.string(),
                         "CONTAINERS_CONF=" + harness.store_containers_conf.string(),
                         "CONTAINERS_STORAGE_CONF=" + harness.store_storage_conf.string()};
  std::vector<std::string> argv = {"podman"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto ran = run_in_terminal(harness, argv, options);
  ran.stdout_text = terminal_text(ran.stdout_text);
  return ran;
}

/// The recipe label of a harness's image and the digest of its one layer, as "LABEL DIGEST".
std::string image_facts(const PodmanHarness& harness) {
  auto inspected =
      podman_as(harness, {"image", "inspect", "--format",
                          "{{index .Labels \"kiv.e2e.recipe\"}} {{index .RootFS.Layers 0}}", harness.image});
  EXPECT_TRUE(inspected.status.success()) << inspected.stdout_text;
  std::string facts = inspected.stdout_text;
  while (!facts.empty() && facts.back() == '\n') facts.pop_back();
  return facts;
}

/// The digest of the file `path` as podman names layers ("sha256:" and hex).
std::string file_digest(const fs::path& path) {
  auto ran = run_captured({"sha256sum", path.string()});
  if (!ran || !ran->status.success()) throw std::runtime_error("could not digest " + path.string());
  return "sha256:" + ran->stdout_text.substr(0, 64);
}

/// Where preparations keep the root file system of images labelled `label`.
fs::path kept_root_file_system(const std::string& label) {
  return fs::path("/var/lib/kiv-e2e/image-cache") / ("root-" + label + ".tar");
}

class HarnessSetup : public PodmanTest {
 protected:
  void SetUp() override {
    PodmanTest::SetUp();
    if (!IsSkipped() && geteuid() != 0) GTEST_SKIP() << "preparing a harness needs root";
  }
};

// One more user shows it: the default harness is always prepared first, so its files and its
// containers are those of the harness prepared before this one.
TEST_F(HarnessSetup, AnotherHarnessImportsTheKeptImageRunsContainersAndChangesNothingElse) {
  const std::string user = "kivtest2";
  const fs::path description = harness_description_file().parent_path() / ("harness-" + user + ".env");
  const std::string in_use_before = what_podman_uses(harness());
  const std::string in_use_image = image_facts(harness());
  const std::string label = in_use_image.substr(0, in_use_image.find(' '));
  const fs::path kept = kept_root_file_system(label);
  // Where the default harness's preparation kept its root file system (it does whenever it
  // builds, as on a fresh machine), this user's image is removed, so that the preparation
  // must provide it and shows it does so from that file.
  const bool was_kept = fs::exists(kept);
  if (auto previous = read_podman_harness(description); was_kept && previous) {
    auto removed = podman_of_store(*previous, {"image", "rm", "--ignore", "--force", previous->image});
    ASSERT_TRUE(removed.status.success()) << removed.stdout_text;
  }

  auto ran = prepare_harness(user, description);
  ASSERT_TRUE(ran.status.success()) << ran.status.display() << "\n" << ran.stderr_text;
  auto ready = read_podman_harness(description);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(ready->user, user);
  // Its own wrapper, beside its description, pinning its own runtime directory.
  EXPECT_EQ(runc_wrapper(*ready), description.parent_path() / ("runc-" + user));
  EXPECT_THAT(read_text(runc_wrapper(*ready)), HasSubstr("XDG_RUNTIME_DIR=" + ready->runtime_dir.string() + " "));
  EXPECT_EQ(what_podman_uses(harness()), in_use_before);

  const std::string image = image_facts(*ready);
  EXPECT_EQ(image.substr(0, image.find(' ')), label);
  if (was_kept) {
    EXPECT_THAT(ran.stderr_text, HasSubstr("importing " + ready->image + " from " + kept.string()));
    EXPECT_THAT(ran.stderr_text, Not(HasSubstr("building")));
    EXPECT_EQ(image, label + " " + file_digest(kept));
  }
  // Only the current recipe's root file system is kept: root's, readable by every test user.
  if (fs::exists(kept.parent_path())) {
    struct stat directory {};
    ASSERT_EQ(lstat(kept.parent_path().c_str(), &directory), 0);
    EXPECT_EQ(directory.st_uid, 0U);
    EXPECT_EQ(directory.st_mode, S_IFDIR | 0755);
    for (const auto& entry : fs::directory_iterator(kept.parent_path())) {
      EXPECT_EQ(entry.path(), kept);
      struct stat file {};
      ASSERT_EQ(lstat(entry.path().c_str(), &file), 0);
      EXPECT_EQ(file.st_uid, 0U);
      EXPECT_EQ(file.st_mode, S_IFREG | 0644);
    }
  }

  // Each runs a hardened container with slirp4netns (which needs the TUN device).
  for (const PodmanHarness& each : {*ready, harness()}) {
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
