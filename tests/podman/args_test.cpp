/*
 * Pins the exact argument lists built for podman's run and image build commands. Each list is
 * compared as a whole vector, so a moved, missing or additional argument fails the test just as a
 * wrong value does. Run plans start from a shared sample, which the second test fills in field by
 * field.
 */
#include "podman/args.h"

#include <gtest/gtest.h>

#include "support/fake_podman.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::sample_plan;
using test_support::TempDir;
using test_support::write_text;

// The two guard variables are passed even when they have no value, while an unset user, mount or
// working directory adds no argument.
TEST(BuildPodmanRunArgs, MinimalPlan) {
  RunPlan plan = sample_plan();
  // clang-format off
  std::vector<std::string> expected = {"run", "--rm", "-it", "--pull=never", "--log-driver=none", "--pids-limit=4096",
                                       "--network", "slirp4netns:allow_host_loopback=true", "--name", "kiv-test", "-e",
                                       "KIV_GUARD_READ_ROOTS_JSON=", "-e", "KIV_GUARD_WRITE_ROOTS_JSON=", "--env-file",
                                       "/run/kiv-env.1", "localhost/img", "bash", "-lc", "exec bash", "_"};
  // clang-format on
  EXPECT_EQ(build_podman_run_args(plan, "/run/kiv-env.1"), expected);
}

TEST(BuildPodmanRunArgs, EveryOptionalPartInItsPlace) {
  RunPlan plan = sample_plan();
  plan.security.userns = "keep-id";
  plan.security.user = "0:0";
  plan.security.security_opts = {"no-new-privileges", "label=disable"};
  plan.security.cap_drop = "all";
  plan.security.tmpfs = {"/tmp"};
  // Two payloads become --preserve-fds=2, between the network and the name.
  plan.op_payload_count = 2;
  plan.env.env = {{"A", "1 2"}, {"B", "x:y"}};
  // A passthrough name goes in as a bare "-e TOKEN": podman then takes the value from its own
  // environment, and the value stays off the command line.
  plan.env.passthrough_names = {"TOKEN"};
  plan.env.guard_read_roots_json = "[\"/ws\"]";
  // The workspace mount also sets the working directory, so "-w /ws" follows its -v at once; the
  // other two give a -v alone.
  plan.mounts = {{"/host/ws", "/ws", MountMode::rw, "workspace"},
                 {"/h/a", "/a", MountMode::ro, "x"},
                 {"/h/b", "/b", MountMode::rw, "y"}};
  // An empty script must still fill its place after -lc, or bash would run "_" as the script.
  plan.entry_script = "";
  // clang-format off
  std::vector<std::string> expected = {
      "run", "--rm", "-it", "--pull=never", "--log-driver=none", "--userns=keep-id", "--user=0:0",
      "--security-opt=no-new-privileges", "--security-opt=label=disable", "--cap-drop=all", "--pids-limit=4096",
      "--tmpfs", "/tmp", "--network", "slirp4netns:allow_host_loopback=true", "--preserve-fds=2", "--name",
      "kiv-test", "-e", "A=1 2", "-e", "B=x:y", "-e", "TOKEN", "-e", "KIV_GUARD_READ_ROOTS_JSON=[\"/ws\"]", "-e",
      "KIV_GUARD_WRITE_ROOTS_JSON=", "--env-file", "/e", "-v", "/host/ws:/ws:rw", "-w", "/ws", "-v", "/h/a:/a:ro",
      "-v", "/h/b:/b:rw", "localhost/img", "bash", "-lc", "", "_"};
  // clang-format on
  EXPECT_EQ(build_podman_run_args(plan, "/e"), expected);
}

TEST(BuildImageBuildArgs, OrderAndPull) {
  EXPECT_EQ(build_image_build_args("img", "/c/Containerfile", "/c", {{"A", "1"}, {"B", ""}}, true),
            (std::vector<std::string>{"build", "-t", "img", "-f", "/c/Containerfile", "--build-arg", "A=1",
                                      "--build-arg", "B=", "--pull", "/c"}));
  // Without build arguments or a pull, the context directory still comes last.
  EXPECT_EQ(build_image_build_args("img", "Containerfile", ".", {}, false),
            (std::vector<std::string>{"build", "-t", "img", "-f", "Containerfile", "."}));
  EXPECT_EQ(encode_tool_download_lock_b64({}), "W10=");
}

}  // namespace
}  // namespace kiv
