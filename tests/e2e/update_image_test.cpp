#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "podman/args.h"
#include "support/podman_harness.h"
#include "support/sample_locks.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "util/random_name.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// `kiv update-image` as the test user with real podman. kiv writes its own Containerfile
/// before every build; a podman wrapper on PATH replaces it with a FROM-scratch Containerfile
/// just before the build (the words podman receives stay kiv's), so the build works offline
/// and records its build arguments as image labels.
class UpdateImageTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    image_ = "localhost/kiv-e2e-rebuild-" + ascii_lowercase(random_alphanumeric(10));
    // buildah's layer cache ignores build-argument values for every instruction but RUN, and a
    // FROM-scratch image has nothing to run; so a first label names the arguments podman
    // received and the labels after it are computed afresh from the build arguments. The image
    // name in that label keeps tests that run at once from sharing image ids.
    install_podman_wrapper(R"(if [[ $1 == build ]]; then
  received=
  for ((i = 1; i < $#; i++)); do
    next=$((i + 1))
    [[ ${!i} == -f ]] && containerfile=${!next}
    [[ ${!i} == -t ]] && received+="${!next};"
    [[ ${!i} == --build-arg ]] && received+="${!next};"
  done
  key=$(printf '%s' "$received" | sha256sum | cut -c1-64)
  cat > "$containerfile" <<END
FROM scratch
ARG EXTRA_DNF_PACKAGES
ARG EXTRA_TOOL_DOWNLOADS_B64
LABEL kiv.received="$key"
LABEL kiv.packages="\${EXTRA_DNF_PACKAGES}" kiv.downloads="\${EXTRA_TOOL_DOWNLOADS_B64}"
END
fi
)");
    configure({"git", "tmux"});
    give_to_test_user(harness(), home_->path());
  }

  void TearDown() override {
    if (!home_) return;
    if (!container_.empty()) podman({"rm", "--force", "--ignore", container_});
    for (const std::string& id : images_) podman({"image", "rm", "-f", id});
    podman({"image", "rm", "-f", image_});
    UserWorldTest::TearDown();
  }

  void configure(const std::vector<std::string>& packages) {
    std::string list;
    for (const std::string& package : packages) list += (list.empty() ? "\"" : ", \"") + package + "\"";
    write_text(config_file(), sandbox_toml({.image = image_}) + "extra_dnf_packages = [" + list + "]\n");
    give_to_test_user(harness(), config_file());
  }

  TerminalRunOptions options() {
    TerminalRunOptions run;
    run.environment = environment_with_bin();
    return run;
  }

  std::string update_image(const std::string& command = "update-image") {
    auto run = run_in_terminal(harness(), {kiv_.string(), command, "--config", config_file().string()}, options());
    std::string output = terminal_text(run.stdout_text);
    EXPECT_EQ(run.status.code, 0) << output;
    return output;
  }

  /// Real podman as the test user; its output.
  std::string podman(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {"/usr/bin/podman"};
    argv.insert(argv.end(), words.begin(), words.end());
    return terminal_text(run_in_terminal(harness(), argv, options()).stdout_text);
  }

  std::string image_id() {
    std::string id = podman({"image", "inspect", "--format", "{{.Id}}", image_});
    images_.push_back(std::string(trim_ascii_whitespace(id)));
    return images_.back();
  }

  std::string label(const std::string& name) {
    return std::string(
        trim_ascii_whitespace(podman({"image", "inspect", "--format", "{{index .Labels \"" + name + "\"}}", image_})));
  }

  bool exists(const std::string& id) {
    auto run = run_in_terminal(harness(), {"/usr/bin/podman", "image", "exists", id}, options());
    return run.status.success();
  }

  std::string image_;
  std::string container_;
  std::vector<std::string> images_;
};

TEST_F(UpdateImageTest, BuildsWithTheConfiguredArgumentsAndRemovesTheReplacedImage) {
  std::string first = update_image();
  EXPECT_THAT(first, HasSubstr("Rebuilding " + image_ + "\n"));
  EXPECT_THAT(first, HasSubstr("\nDone. Image rebuilt with the configured tools.\n"
                               "Run 'kiv update-agents' to install/update agent CLIs in volumes.\n"));
  EXPECT_THAT(first, Not(HasSubstr("previous image")));
  EXPECT_EQ(label("kiv.packages"), "git tmux");
  EXPECT_EQ(label("kiv.downloads"), encode_tool_download_lock_b64(test_support::built_in_tool_downloads()));
  EXPECT_THAT(read_text(*home_ / "podman-calls"), HasSubstr(" --pull " + (*home_ / ".config/kiv").string() + "\n"));
  std::string first_id = image_id();

  configure({"git"});
  std::string second = update_image();
  std::string short_id = first_id.substr(first_id.starts_with("sha256:") ? 7 : 0, 12);
  EXPECT_THAT(second, HasSubstr("Removed previous image " + short_id + ".\n")) << second;
  EXPECT_EQ(label("kiv.packages"), "git");
  EXPECT_FALSE(exists(first_id));
  EXPECT_NE(image_id(), first_id);
}

TEST_F(UpdateImageTest, AnImageAContainerStillUsesIsKept) {
  update_image();
  std::string first_id = image_id();
  container_ = "kiv-e2e-rebuild-user-" + ascii_lowercase(random_alphanumeric(8));
  std::string created = podman({"create", "--name", container_, image_, "/none"});
  std::string container_id(trim_ascii_whitespace(podman({"inspect", "--format", "{{.Id}}", container_})));
  ASSERT_FALSE(container_id.empty()) << created;

  configure({"tmux"});
  std::string output = update_image("update");
  std::string short_id = first_id.substr(first_id.starts_with("sha256:") ? 7 : 0, 12);
  EXPECT_THAT(output, HasSubstr("warning: `kiv update` is deprecated; use `kiv update-image` instead.\n"));
  EXPECT_THAT(output,
              HasSubstr("warning: previous image " + short_id + " is still used by container(s) " + container_id +
                        "; keeping it\n  remove those containers when no longer needed, "
                        "then run: podman image rm " +
                        first_id + "\n"))
      << output;
  EXPECT_TRUE(exists(first_id));
  EXPECT_EQ(label("kiv.packages"), "tmux");
}

}  // namespace
}  // namespace kiv::test_support::e2e
