#include <signal.h>

#include <memory>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/agent_install_script.h"
#include "crypto/sha256.h"
#include "support/fake_agents.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "support/wait_for.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

/// A hash of every path and file content below `root`, to name the derived image by.
std::string tree_digest(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  Sha256Stream stream;
  for (const fs::path& file : files) {
    stream.update(fs::relative(file, root).string());
    stream.update(std::string(1, '\0'));
    if (fs::is_regular_file(fs::symlink_status(file))) stream.update(sha256_hex(read_text(file)));
  }
  return stream.finish_hex().substr(0, 16);
}

/// The harness image (with its real node and pnpm) plus what the vendor installers of claude
/// and codex need and cannot download here: a fake curl serving fake installers. Built once
/// per content, as the test user.
///
/// With `blocking`, the fake claude installer can be held at a point the test chooses: while
/// the host's pnpm cache holds "kiv-test-block" reading "install", the installer waits in the
/// install container; reading "verification", it installs a claude whose "--version" waits
/// in the (read-only) verification container. Each marks "blocked" in the update directory and
/// waits, at most a minute, for "release" to appear there. Reading "fail", the installer fails.
std::string agents_image(const PodmanHarness& harness, const TestUserDir& home, bool blocking = false) {
  const fs::path context = home.make_directory(blocking ? "blocking-agents-image" : "agents-image");
  const fs::path root = context / "root";
  write_fake_curl(root / "usr/local/bin/curl");
  write_fake_installers(root / "opt/fake-downloads");
  if (blocking) {
    const fs::path installer = root / "opt/fake-downloads" / fake_download_name(claude_installer_url);
    const std::string wait =
        ": >/run/kiv-update/blocked\ni=0\n"
        "while [ ! -e /run/kiv-update/release ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done\n";
    write_text(installer,
               "#!/bin/bash\nblock=$(cat /var/cache/kiv/agent-pnpm-cache/kiv-test-block 2>/dev/null || true)\n"
               "if [ \"$block\" = fail ]; then echo 'the claude installer fails' >&2; exit 1; fi\n"
               "if [ \"$block\" = install ]; then\n" +
                   wait + "fi\n" + read_text(installer) +
                   "if [ \"$block\" = verification ]; then\n"
                   "  cat >\"$HOME/.local/share/claude/versions/2.0.0\" <<'KIV_TEST_CLAUDE'\n"
                   "#!/bin/sh\nif [ \"$1\" = --version ] && [ ! -w /opt/claude-home ]; then\n" +
                   wait + "fi\necho \"2.0.0 (Claude Code)\"\nKIV_TEST_CLAUDE\nfi\n",
               0755);
  }
  const std::string tag = "localhost/kiv-e2e-agents:" + tree_digest(root);
  write_text(context / "Containerfile", "FROM " + harness.image + "\nCOPY root/ /\n");
  give_to_test_user(harness, context);

  TerminalRunOptions options;
  options.environment = podman_environment(harness, home.path());
  options.timeout = std::chrono::seconds(240);
  auto exists = run_in_terminal(harness, {"podman", "image", "exists", tag}, options);
  if (exists.status.code == 0) return tag;
  auto built = run_in_terminal(harness, {"podman", "build", "--pull=never", "-t", tag, context.string()}, options);
  if (built.status.code != 0) throw std::runtime_error("cannot build the agents image: " + built.stdout_text);
  return tag;
}

class UpdateAgentsEndToEnd : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    image_ = agents_image(harness(), *home_);
    temporary_ = home_->make_directory("tmp");
    write_config(sandbox_toml({.image = image_}) +
                 "enabled_agents = [\"claude\", \"codex\"]\n[clipboard]\nenabled = false\n");
  }

  /// Runs kiv as the test user with `arguments`, "--config" and the test's configuration, then
  /// "--" and `passthrough` when given.
  CapturedOutput kiv(const std::vector<std::string>& arguments, const std::vector<std::string>& passthrough = {}) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.environment.push_back("TMPDIR=" + temporary_.string());
    options.working_directory = workspace_;
    options.columns = 250;
    options.timeout = std::chrono::seconds(200);
    std::vector<std::string> argv = {kiv_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.insert(argv.end(), {"--config", config_file().string()});
    if (!passthrough.empty()) {
      argv.push_back("--");
      argv.insert(argv.end(), passthrough.begin(), passthrough.end());
    }
    return run_in_terminal(harness(), argv, options);
  }

  fs::path store() const { return home_->path() / ".cache/kiv/agent-runtimes"; }

  /// The update directories in kiv's temporary directory.
  std::vector<fs::path> update_directories() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temporary_)) {
      if (entry.path().filename().string().starts_with("kiv-update-")) found.push_back(entry.path());
    }
    return found;
  }

  /// podman's standard output and error, run as the test user with the environment of the
  /// world whose HOME is `home` (the test's own unless given), without a terminal: only the text
  /// matters here.
  std::string podman_output(const std::vector<std::string>& arguments, std::optional<fs::path> home = std::nullopt) {
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::to_string(harness().uid),
                                     "--regid=" + std::to_string(harness().gid),
                                     "--init-groups",
                                     "--",
                                     "env",
                                     "-i"};
    for (const std::string& entry : podman_environment(harness(), home.value_or(home_->path()))) {
      argv.push_back(entry);
    }
    argv.push_back("podman");
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    CaptureOptions options;
    options.stdin_text = "";
    options.working_directory = "/";
    auto ran = run_captured(argv, options);
    if (!ran) return "cannot run podman: " + ran.error().display();
    return ran->stdout_text + ran->stderr_text;
  }

  /// The containers of this test's world (those mounting anything below its HOME).
  std::string own_containers() {
    std::string owned;
    last_listing_ = podman_output({"ps", "--all", "--quiet", "--no-trunc"});
    for (std::string_view line : split_lines(last_listing_)) {
      const std::string_view id = trim_ascii_whitespace(line);
      if (id.size() != 64 || id.find_first_not_of("0123456789abcdef") != std::string_view::npos) continue;
      const std::string inspected = podman_output({"container", "inspect", std::string(id)});
      if (inspected.find(home_->path().string()) != std::string::npos) owned += std::string(id) + "\n";
    }
    return owned;
  }

  fs::path temporary_;
  std::string last_listing_;
  std::string image_;
};

TEST_F(UpdateAgentsEndToEnd, FirstRunPublishesSecondRunIsAlreadyUpToDateAndRunsUseTheGeneration) {
  auto first = kiv({"update-agents"});
  const std::string first_output = terminal_text(first.stdout_text);
  ASSERT_EQ(first.status.code, 0) << first_output;
  EXPECT_THAT(first_output, HasSubstr("2.0.0 (Claude Code)\n"));
  EXPECT_THAT(first_output, HasSubstr("codex-cli 0.50.0\n"));
  EXPECT_THAT(first_output, HasSubstr("\nDone. New sandboxes will use "));
  EXPECT_THAT(first_output, HasSubstr("Verify with: kiv --agent claude --config " + (*home_ / "config.toml").string() +
                                      " -- --version\n"));
  const std::string current = read_text(store() / "current");
  ASSERT_TRUE(current.starts_with("generation-")) << first_output;
  const fs::path generation = store() / current.substr(0, current.size() - 1);
  EXPECT_TRUE(fs::is_regular_file(generation / "runtime-manifest.json"));
  EXPECT_FALSE(fs::exists(generation / ".installing"));

  auto second = kiv({"update-agents"});
  const std::string second_output = terminal_text(second.stdout_text);
  ASSERT_EQ(second.status.code, 0) << second_output;
  EXPECT_THAT(second_output, HasSubstr("\nAlready up to date. Current and previous generations are unchanged.\n"));
  EXPECT_EQ(read_text(store() / "current"), current);
  EXPECT_FALSE(fs::exists(store() / "previous"));

  // A sandbox run mounts the published generation and finds the tools there.
  auto run = kiv({"--agent", "shell"}, {"-c", "/usr/local/pnpm/codex; /usr/local/pnpm/claude --version"});
  const std::string run_output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << run_output;
  EXPECT_THAT(run_output, HasSubstr("codex-cli 0.50.0\n2.0.0 (Claude Code)\n"));
}

TEST_F(UpdateAgentsEndToEnd, AnUpdateSeesAndRemovesOnlyTheContainersOfItsOwnWorld) {
  // Another test's world beside this one, holding a container named as an abandoned update's,
  // which an update in that world would rightly remove.
  TestUserDir other(harness());
  const std::string abandoned = "kiv-update-" + std::to_string(ended_process_id()) + "-install";
  const std::string listing = "name=^kiv-update-";
  const std::string made = podman_output({"create", "--name", abandoned, harness().image, "true"}, other.path());
  ASSERT_EQ(podman_output({"ps", "--all", "--filter", listing, "--format", "{{.Names}}"}, other.path()),
            abandoned + "\n")
      << made;
  EXPECT_EQ(podman_output({"ps", "--all", "--filter", listing, "--format", "{{.Names}}"}), "");

  auto updated = kiv({"update-agents"});
  EXPECT_EQ(updated.status.code, 0) << terminal_text(updated.stdout_text);
  EXPECT_EQ(podman_output({"ps", "--all", "--filter", listing, "--format", "{{.Names}}"}, other.path()),
            abandoned + "\n");
  (void)podman_output({"rm", "--force", abandoned}, other.path());
}

/// The same world with the claude installer that can be held (see `agents_image`).
class KilledUpdateAgentsEndToEnd : public UpdateAgentsEndToEnd {
 protected:
  void SetUp() override {
    UpdateAgentsEndToEnd::SetUp();
    if (IsSkipped()) return;
    image_ = agents_image(harness(), *home_, true);
    std::string config = read_text(*home_ / "config.toml");
    const auto line = config.find("image = \"");
    config.replace(line, config.find('\n', line) - line, "image = \"" + image_ + "\"");
    write_text(*home_ / "config.toml", config);
    block_ = home_->make_directory(".cache/kiv/agent-downloads/pnpm-cache") / "kiv-test-block";
    give_to_test_user(harness(), home_->path());
  }

  /// Starts `update-agents` held at `phase`, kills kiv with SIGKILL once the container is
  /// held, then lets the container go on; returns the killed update's directory.
  fs::path kill_update_during(const std::string& phase) {
    write_text(block_, phase + "\n");
    give_to_test_user(harness(), block_);
    std::optional<CapturedOutput> killed;
    std::thread update([&] { killed = kiv({"update-agents"}); });
    fs::path held;
    wait_for_condition(
        [&] {
          for (const fs::path& directory : update_directories()) {
            if (fs::exists(directory / "blocked")) held = directory;
          }
          return !held.empty();
        },
        std::chrono::seconds(150));
    if (held.empty()) {
      update.join();
      ADD_FAILURE() << "the update was never held during " << phase << ":\n"
                    << (killed ? terminal_text(killed->stdout_text) : "");
      return held;
    }
    // The update directory names its owner.
    const std::string name = held.filename().string();
    const pid_t owner = std::stoi(name.substr(std::string("kiv-update-").size()));
    EXPECT_NE(own_containers(), "") << "the held container is not seen: " << last_listing_;
    EXPECT_EQ(kill(owner, SIGKILL), 0) << name;
    // The held container goes on and ends by itself.
    fs::remove(block_);
    write_text(held / "release", "");
    update.join();
    EXPECT_EQ(killed->status.code, 128 + SIGKILL) << terminal_text(killed->stdout_text);
    return held;
  }

  /// Waits until no container of this test's world is left.
  void wait_for_no_containers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::string left = own_containers();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      left = own_containers();
    }
    EXPECT_EQ(left, "");
  }

  fs::path block_;
};

TEST_F(KilledUpdateAgentsEndToEnd, AnUpdateKilledOrFailingLeavesNothingForTheNext) {
  // The generations in the store, by name.
  auto generations = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(store())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("generation-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // The generations the selections name.
  auto selected = [&] {
    std::vector<std::string> names;
    for (const char* selection : {"current", "previous"}) {
      if (!fs::exists(store() / selection)) continue;
      const std::string name = read_text(store() / selection);
      names.push_back(name.substr(0, name.find('\n')));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const std::string phase : {"install", "verification"}) {
    SCOPED_TRACE(phase);
    const fs::path held = kill_update_during(phase);
    ASSERT_FALSE(held.empty());
    // Until the next update sweeps it, the killed update's directory stays.
    EXPECT_TRUE(fs::is_directory(held));
    wait_for_no_containers();

    auto next = kiv({"update-agents"});
    const std::string next_output = terminal_text(next.stdout_text);
    ASSERT_EQ(next.status.code, 0) << next_output;
    EXPECT_THAT(next_output,
                ::testing::AnyOf(HasSubstr("\nDone. New sandboxes will use "), HasSubstr("\nAlready up to date.")));
    EXPECT_EQ(update_directories(), std::vector<fs::path>{});
    EXPECT_EQ(own_containers(), "");
    // The killed update's candidate went too: only what the selections name is left.
    EXPECT_EQ(generations(), selected()) << next_output;
  }

  // An update whose installer fails removes its own candidate, each time.
  const std::vector<std::string> before = generations();
  const std::string current = read_text(store() / "current");
  write_text(block_, "fail\n");
  give_to_test_user(harness(), block_);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto failed = kiv({"update-agents"});
    const std::string output = terminal_text(failed.stdout_text);
    EXPECT_EQ(failed.status.code, 1) << output;
    EXPECT_THAT(output, HasSubstr("the claude installer fails"));
    EXPECT_THAT(output, HasSubstr("update-agents error: agent install failed: exited with exit status: 1"));
    const std::string building = "Building runtime candidate: ";
    const std::size_t named = output.find(building) + building.size();
    ASSERT_GE(named, building.size()) << output;
    EXPECT_THAT(output, HasSubstr("  cleaned: " + output.substr(named, output.find('\n', named) - named) + "\n"));
    EXPECT_EQ(generations(), before);
    EXPECT_EQ(read_text(store() / "current"), current);
  }
}

/// The same world with a podman wrapper that, once told to hold, creates the update's install
/// container without starting it and then waits: a podman that kiv's death catches while it
/// creates the container.
class HeldUpdateAgentsEndToEnd : public UpdateAgentsEndToEnd {
 protected:
  void SetUp() override {
    UpdateAgentsEndToEnd::SetUp();
    if (IsSkipped()) return;
    hold_ = home_->path() / "hold";
    install_podman_wrapper("if [[ $1 == run && \" $* \" == *\" --name kiv-update-\"* && -e " + hold_.string() +
                           " ]]; then\n  /usr/bin/podman create \"${@:2}\" >/dev/null 2>&1\n  : > " +
                           (home_->path() / "created").string() + "\n  exec sleep 1000\nfi\n");
  }

  /// `update-agents` as the test user, through the wrapper.
  CapturedOutput update() {
    TerminalRunOptions options;
    options.environment = environment_with_bin();
    options.environment.push_back("TMPDIR=" + temporary_.string());
    options.working_directory = workspace_;
    options.columns = 250;
    options.timeout = std::chrono::seconds(200);
    return run_in_terminal(harness(), {kiv_.string(), "update-agents", "--config", config_file().string()}, options);
  }

  /// The names of the update containers of process `pid`.
  std::string update_containers_of(const std::string& pid) {
    return podman_output({"ps", "--all", "--filter", "name=^kiv-update-" + pid + "-", "--format", "{{.Names}}"});
  }

  fs::path hold_;
};

TEST_F(HeldUpdateAgentsEndToEnd, AnUpdateKilledWhilePodmanCreatesItsContainerLeavesNoneToRetainAGeneration) {
  write_text(hold_, "");
  give_to_test_user(harness(), hold_);
  std::optional<CapturedOutput> killed;
  std::thread held([&] { killed = update(); });
  const bool created = wait_for_file(home_->path() / "created", std::chrono::seconds(150));
  std::string name;
  const std::string calls = podman_calls();
  for (std::string_view line : split_lines(calls)) {
    const auto at = line.find("--name kiv-update-");
    if (line.starts_with("run ") && at != std::string_view::npos) {
      name = std::string(line.substr(at + 7, line.find(' ', at + 7) - at - 7));
    }
  }
  const std::string pid = name.empty() ? ""
                                       : name.substr(std::string("kiv-update-").size(),
                                                     name.rfind('-') - std::string("kiv-update-").size());
  if (!created || pid.empty()) {
    held.join();
    FAIL() << "the install container was never created:\n" << (killed ? terminal_text(killed->stdout_text) : "");
  }
  EXPECT_THAT(update_containers_of(pid), HasSubstr(name));
  ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0);
  held.join();
  EXPECT_TRUE(wait_for_condition([&] { return update_containers_of(pid).empty(); })) << update_containers_of(pid);

  // An update killed where even its watcher could not help left its container, created and
  // never started, on the generation it was building: the next update removes it first.
  fs::remove(hold_);
  fs::path candidate;
  for (const auto& entry : fs::directory_iterator(store())) {
    if (entry.path().filename().string().starts_with("generation-")) candidate = entry.path();
  }
  ASSERT_FALSE(candidate.empty());
  const std::string abandoned = "kiv-update-" + std::to_string(ended_process_id()) + "-install";
  const std::string made = podman_output(
      {"create", "--name", abandoned, "-v", (candidate / "pnpm-home").string() + ":/x:ro", image_, "true"});
  // The next update removes it; a test that fails before then removes it itself, since its
  // volume lies in the HOME that goes with the test.
  auto remove_if_failed = [this, abandoned](void*) {
    if (HasFailure()) remove_containers({abandoned});
  };
  const std::unique_ptr<void, decltype(remove_if_failed)> abandoned_guard(this, remove_if_failed);
  ASSERT_THAT(podman_output({"ps", "--all", "--filter", "name=^" + abandoned + "$", "--format", "{{.Names}}"}),
              HasSubstr(abandoned))
      << made;
  auto next = update();
  const std::string next_output = terminal_text(next.stdout_text);
  EXPECT_EQ(next.status.code, 0) << next_output;
  EXPECT_THAT(next_output, Not(HasSubstr("retained:")));
  EXPECT_THAT(next_output, HasSubstr("No existing containers reference runtime directories in this cache.\n"));
  EXPECT_EQ(podman_output({"ps", "--all", "--filter", "name=^" + abandoned + "$", "--format", "{{.Names}}"}), "");
}

}  // namespace
}  // namespace kiv::test_support::e2e
