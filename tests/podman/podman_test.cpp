/*
 * Checks how a RunPlan becomes a podman command line and an environment file, then how whole runs
 * behave against a script that stands in for podman. The first tests call the builders directly
 * and compare complete word lists, so order counts. The FakePodman tests write the script into a
 * temporary directory that SetUp puts first on PATH, start a run, and judge it by the returned
 * status, the log and the files left behind. The script must be written before the run starts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "podman/args.h"
#include "podman/exec.h"
#include "support/test_support.h"
#include "util/text.h"

namespace kiv {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

RunPlan sample_plan() {
  RunPlan plan;
  plan.image = "localhost/img";
  plan.container_name = "kiv-test";
  plan.workdir = "/ws";
  plan.network = "slirp4netns:allow_host_loopback=true";
  plan.entry_script = "exec bash";
  plan.security.pids_limit = 4096;
  return plan;
}

TEST(BuildPodmanRunArgs, MinimalPlan) {
  RunPlan plan = sample_plan();
  // Both guard variables are passed even when empty. The last word `_` becomes `$0` of `bash -lc`,
  // so arguments appended after it reach the script from `$1` on. Without mounts there is no `-w`,
  // although the plan has a workdir.
  std::vector<std::string> expected = {"run", "--rm", "-it", "--pull=never", "--log-driver=none", "--pids-limit=4096",
                                       "--network", "slirp4netns:allow_host_loopback=true", "--name", "kiv-test", "-e",
                                       "KIV_GUARD_READ_ROOTS_JSON=", "-e", "KIV_GUARD_WRITE_ROOTS_JSON=", "--env-file",
                                       "/run/kiv-env.1", "localhost/img", "bash", "-lc", "exec bash", "_"};
  EXPECT_EQ(build_podman_run_args(plan, "/run/kiv-env.1"), expected);
}

TEST(BuildPodmanRunArgs, EveryOptionalPartInItsPlace) {
  RunPlan plan = sample_plan();
  plan.security.userns = "keep-id";
  plan.security.user = "0:0";
  plan.security.security_opts = {"no-new-privileges", "label=disable"};
  plan.security.cap_drop = "all";
  plan.security.tmpfs = {"/tmp"};
  // A count of 2 becomes `--preserve-fds=2`, which passes descriptors 3 and 4 on to the container
  // besides the standard three.
  plan.op_payload_count = 2;
  plan.env.env = {{"A", "1 2"}, {"B", "x:y"}};
  // A bare name after `-e` makes podman take the value from its own environment, so the value
  // stays out of the command line.
  plan.env.passthrough_names = {"TOKEN"};
  plan.env.guard_read_roots_json = "[\"/ws\"]";
  plan.mounts = {{"/host/ws", "/ws", MountMode::rw, "workspace"},
                 {"/h/a", "/a", MountMode::ro, "x"},
                 {"/h/b", "/b", MountMode::rw, "y"}};
  plan.entry_script = "";
  std::vector<std::string> expected = {
      "run", "--rm", "-it", "--pull=never", "--log-driver=none", "--userns=keep-id", "--user=0:0",
      "--security-opt=no-new-privileges", "--security-opt=label=disable", "--cap-drop=all", "--pids-limit=4096",
      "--tmpfs", "/tmp", "--network", "slirp4netns:allow_host_loopback=true", "--preserve-fds=2", "--name",
      "kiv-test", "-e", "A=1 2", "-e", "B=x:y", "-e", "TOKEN", "-e", "KIV_GUARD_READ_ROOTS_JSON=[\"/ws\"]", "-e",
      "KIV_GUARD_WRITE_ROOTS_JSON=", "--env-file", "/e", "-v", "/host/ws:/ws:rw", "-w", "/ws", "-v", "/h/a:/a:ro",
      "-v", "/h/b:/b:rw", "localhost/img", "bash", "-lc", "", "_"};
  EXPECT_EQ(build_podman_run_args(plan, "/e"), expected);
}

TEST(BuildImageBuildArgs, OrderAndPull) {
  // The context directory comes last. An empty value keeps its `=`, because `--build-arg B` alone
  // would not set B to an empty string.
  EXPECT_EQ(build_image_build_args("img", "/c/Containerfile", "/c", {{"A", "1"}, {"B", ""}}, true),
            (std::vector<std::string>{"build", "-t", "img", "-f", "/c/Containerfile", "--build-arg", "A=1",
                                      "--build-arg", "B=", "--pull", "/c"}));
  EXPECT_EQ(build_image_build_args("img", "Containerfile", ".", {}, false),
            (std::vector<std::string>{"build", "-t", "img", "-f", "Containerfile", "."}));
  EXPECT_EQ(encode_tool_download_lock_b64({}), "W10=");
}

TEST(WritePodmanEnvFile, PrivateFileWithOneLinePerEntry) {
  TempDir temp;
  auto path = write_podman_env_file({{"A", "x=y z"}, {"_B2", ""}}, temp / "run");
  ASSERT_TRUE(path.has_value()) << path.error().display();
  EXPECT_EQ(path->filename(), "kiv-env." + std::to_string(getpid()));
  // Values are written raw, without quotes, and may contain `=`, since the name ends at the first
  // one. The file has one entry per line, which is why the next test expects line breaks in values
  // to be refused.
  EXPECT_EQ(read_text(*path), "A=x=y z\n_B2=\n");
  struct stat status{};
  ASSERT_EQ(stat(path->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((temp / "run").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  // An empty list still yields a file, because the run arguments name an `--env-file` even for a
  // plan without entries.
  auto empty = write_podman_env_file({}, temp / "run");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(read_text(*empty), "");
}

TEST(WritePodmanEnvFile, RefusesBadEntriesBeforeWriting) {
  TempDir temp;
  auto bad_name = write_podman_env_file({{"1A", "x"}}, temp.path());
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().display(), "invalid environment variable name: \"1A\"");
  // A lone carriage return counts as a newline too.
  auto newline = write_podman_env_file({{"A", "x\ry"}}, temp.path());
  ASSERT_FALSE(newline.has_value());
  EXPECT_EQ(newline.error().display(), "environment variable A contains a newline");
  EXPECT_FALSE(std::filesystem::exists(temp / ("kiv-env." + std::to_string(getpid()))));
}

TEST(NetworkModes, PastaReplacementAndRejection) {
  EXPECT_EQ(pasta_network_for("slirp4netns:allow_host_loopback=true"), "pasta:--map-host-loopback,10.0.2.2");
  // The loopback option is found after another option and a blank; `enable_ipv6=false` has no
  // counterpart in the result.
  EXPECT_EQ(pasta_network_for("slirp4netns:enable_ipv6=false, allow_host_loopback=true"),
            "pasta:--map-host-loopback,10.0.2.2");
  EXPECT_EQ(pasta_network_for("slirp4netns"), "pasta");
  EXPECT_EQ(pasta_network_for("slirp4netns:allow_host_loopback=false"), "pasta");
  EXPECT_FALSE(is_slirp4netns_mode("slirp4netnsx"));
  EXPECT_FALSE(is_slirp4netns_rejection_exit("pasta", 125));
  EXPECT_EQ(network_fallback_for_rejection("slirp4netns", 125, "Error: slirp4netns NOT SUPPORTED"), "pasta");
  EXPECT_EQ(network_fallback_for_rejection("slirp4netns", 125, "some other failure not supported"), std::nullopt);
  EXPECT_EQ(network_fallback_for_rejection("slirp4netns", 1, "slirp4netns removed"), std::nullopt);
  // Version 6 gets the replacement before any run, while 5.4.2 keeps slirp4netns. A version
  // without a number, such as `dev`, decides nothing and also gives nullopt.
  EXPECT_EQ(network_for_podman_version("slirp4netns:allow_host_loopback=true", "6.0.0-dev"),
            "pasta:--map-host-loopback,10.0.2.2");
  EXPECT_EQ(network_for_podman_version("slirp4netns:allow_host_loopback=true", "5.4.2"), std::nullopt);
  EXPECT_EQ(network_for_podman_version("slirp4netns", "dev"), std::nullopt);
}

TEST(PodmanRunError, Displays) {
  EXPECT_EQ((PodmanRunError{PodmanRunError::Kind::payload_count_mismatch, {}, 2, 0}).display(),
            "payload descriptor count mismatch (expected 2, received 0)");
  EXPECT_EQ((PodmanRunError{PodmanRunError::Kind::image_build, "x"}).display(), "image build failed: x");
}

/// Puts a fake `podman` first on PATH for one test and restores PATH afterwards.
class FakePodman : public ::testing::Test {
 protected:
  // The old values are copied into strings because a later setenv may invalidate what getenv
  // returned. XDG_RUNTIME_DIR points into the temporary directory so that a run's environment file
  // lands under `run/kiv` there, where a test can look for it.
  void SetUp() override {
    previous_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    previous_runtime_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    setenv("PATH", (temp_.path().string() + ":" + previous_path_).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", previous_path_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", previous_runtime_.c_str(), 1);
  }
  /// The fake logs each call's words, one call per line, and runs `body` for "run" calls.
  void install(const std::string& run_body) {
    // `image` succeeds, so no build starts, and version 5.0.0 leaves slirp4netns in place for the
    // first run. The log joins words with blanks, so it does not show where one argument ends and
    // the next begins.
    write_text(temp_ / "podman",
               "#!/bin/bash\nlog=\"" + (temp_ / "calls").string() + "\"\necho \"$*\" >> \"$log\"\n"
               "case \"$1\" in\n  image) exit 0 ;;\n  version) echo 5.0.0; exit 0 ;;\n"
               "  run) " + run_body + " ;;\nesac\nexit 0\n",
               0755);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    // The lines are views into this string, so it must outlive the loop that copies them.
    std::string text = read_text(temp_ / "calls");
    for (std::string_view line : split_lines(text)) lines.emplace_back(line);
    return lines;
  }
  TempDir temp_;
  std::string previous_path_;
  std::string previous_runtime_;
};

TEST_F(FakePodman, RunReturnsTheContainerExitCodeAndRemovesTheEnvFile) {
  // The script copies the file named after `--env-file` next to the log while the run lasts,
  // because the original must be gone once run_podman returns.
  install("for a in \"$@\"; do [ \"$prev\" = --env-file ] && cp \"$a\" \"$(dirname \"$log\")/env-copy\"; prev=$a; done; exit 3");
  RunPlan plan = sample_plan();
  plan.env.env_file_entries = {{"SECRET", "s3cret"}};
  auto result = run_podman(plan, {"--model", "x"});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 3);
  EXPECT_EQ(read_text(temp_ / "env-copy"), "SECRET=s3cret\n");
  EXPECT_FALSE(std::filesystem::exists(temp_ / ("run/kiv/kiv-env." + std::to_string(getpid()))));
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 3u);  // version, image exists, run
  EXPECT_TRUE(logged[2].ends_with("exec bash _ --model x"));
  EXPECT_EQ(logged[2].find("s3cret"), std::string::npos);  // secrets never travel in argv
}

TEST_F(FakePodman, ASignalledPodmanIsExitCodeOne) {
  // The script kills itself, so there is no exit status to pass on; the result is 1, not the 137 a
  // shell would report.
  install("kill -KILL $$");
  EXPECT_EQ(run_podman(sample_plan(), {}).value(), 1);
}

TEST_F(FakePodman, RejectedSlirp4netnsIsRetriedOnceWithPasta) {
  install("if [[ \"$*\" == *slirp4netns* ]]; then echo 'Error: slirp4netns is no longer supported' >&2; exit 125; fi; exit 0");
  auto result = run_podman(sample_plan(), {});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 0);
  std::vector<std::string> logged = calls();
  ASSERT_EQ(logged.size(), 5u);  // version, image exists, run, probe, retry
  // The probe runs `true` in place of the entry script, so checking the rejection does not run the
  // real command again.
  EXPECT_NE(logged[3].find("--entrypoint bash localhost/img -lc true"), std::string::npos);
  EXPECT_NE(logged[4].find("--network pasta:--map-host-loopback,10.0.2.2"), std::string::npos);
}

TEST_F(FakePodman, ARejectionWithoutSlirpDiagnosticsIsNotRetried) {
  // Status 125 alone is enough to start the probe, but the silent fake gives no text about
  // slirp4netns. The original 125 is returned and no fifth call follows.
  install("exit 125");
  EXPECT_EQ(run_podman(sample_plan(), {}).value(), 125);
  EXPECT_EQ(calls().size(), 4u);  // version, image exists, run, probe
}

TEST_F(FakePodman, PayloadRunsNeedMatchingCounts) {
  install("exit 0");
  RunPlan plan = sample_plan();
  plan.op_payload_count = 2;
  // This entry point takes no payload sources, so it has 0 descriptors against the 2 the plan
  // expects.
  auto ordinary = run_podman(plan, {});
  ASSERT_FALSE(ordinary.has_value());
  EXPECT_EQ(ordinary.error().display(), "payload descriptor count mismatch (expected 2, received 0)");
  EXPECT_FALSE(std::filesystem::exists(temp_ / "calls"));  // nothing was started
}

TEST_F(FakePodman, PayloadDescriptorsArriveInOrderFromThree) {
  write_text(temp_ / "podman",
             "#!/bin/bash\ncase \"$1\" in\n  system) echo false; exit 0 ;;\n  image|version) exit 1 ;;\nesac\n"
             "cat /proc/self/fd/3 /proc/self/fd/4 > \"" + (temp_ / "payloads").string() + "\"\nexit 7\n",
             0755);
  RunPlan plan = sample_plan();
  plan.op_payload_count = 2;
  plan.op_bootstrap_container_path = "/run/kiv/onepassword-bootstrap";
  // Each source gets a file holding `vault/item;`, and the returned UniqueFd owns the open
  // descriptor. O_CLOEXEC would close it when podman starts, so the script can read the payloads
  // only if the runner places them at 3 and 4. The expected text then shows the order: `v/first;`
  // from 3, `v/second;` from 4.
  OnePasswordFetcher fetch = [this](const OnePasswordSource& source) -> Result<UniqueFd> {
    std::filesystem::path file = temp_ / source.item;
    write_text(file, source.vault + "/" + source.item + ";");
    return UniqueFd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
  };
  // The image does not "exist" in this fake, so the build runs (the fake exits 1): make it succeed instead.
  write_text(temp_ / "podman",
             "#!/bin/bash\ncase \"$1\" in\n  system) echo false; exit 0 ;;\n  image|version|build) exit 0 ;;\nesac\n"
             "cat /proc/self/fd/3 /proc/self/fd/4 > \"" + (temp_ / "payloads").string() + "\"\nexit 7\n",
             0755);
  auto result = run_podman_with_payloads(plan, {}, {{"v", "first"}, {"v", "second"}}, fetch);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(read_text(temp_ / "payloads"), "v/first;v/second;");
}

TEST_F(FakePodman, PayloadRunsRefuseARemotePodman) {
  // The fake prints both lines for whatever it is asked; one line reading true, in any letter
  // case, is enough to count as remote. Podman's remote client does not support `--preserve-fds`.
  write_text(temp_ / "podman", "#!/bin/bash\necho false\necho TRUE\n", 0755);
  RunPlan plan = sample_plan();
  // The count matches the single source below, so a count mismatch cannot be the cause of the
  // refusal.
  plan.op_payload_count = 1;
  plan.op_bootstrap_container_path = "/run/kiv/onepassword-bootstrap";
  auto result = run_podman_with_payloads(plan, {}, {{"v", "i"}}, [](const OnePasswordSource&) -> Result<UniqueFd> {
    return fail("not reached");
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, PodmanRunError::Kind::remote_podman);
}

}  // namespace
}  // namespace kiv
