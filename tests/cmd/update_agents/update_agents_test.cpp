/*
 * Runs the agent update command in-process against a fake podman script, then checks what it
 * prints, which error it returns and what it leaves in the runtime store. The fixture holds the
 * config and the callbacks given to the command. A test changes the config or drops control files
 * into the temporary directory, calls update(), and compares the captured text, the recorded
 * container arguments and the store's `current` and `previous` files. Updates within one test
 * build on each other, since the store and the numbering of recorded runs carry over. The closing
 * tests need no podman: they check formatting and the recovery of an interrupted OpenCode install.
 */
#include "cmd/update_agents/update_agents.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/runtime_manifest_json.h"
#include "cmd/command_support.h"
#include "cmd/update_agents/opencode_recovery.h"
#include "cmd/update_agents/update_agents_script.h"
#include "support/fake_podman.h"
#include "support/sample_locks.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::read_text;
using test_support::write_text;

// The ID the fake podman has to report for the sandbox image, because the manifest and the
// container arguments are compared with it.
const std::string image_id = "sha256:" + std::string(64, 'a');

// What the resolver callback returns on success. The version has no leading "v"; the command's
// output adds it, so 1.2.3 is printed as "v1.2.3". The two architectures get different URLs and
// checksums, so a mix-up would show.
ToolDownloadSource pinned_opencode() {
  ToolDownloadSource download;
  download.version = "1.2.3";
  download.archive = ToolArchiveKind::tar_gz;
  download.member = "opencode";
  download.install_as = "opencode";
  download.artifacts["x86_64"] = {"https://example.test/x64.tar.gz", std::string(64, 'a')};
  download.artifacts["aarch64"] = {"https://example.test/arm64.tar.gz", std::string(64, 'b')};
  return download;
}

// Tests steer the fake podman through files in temp_: `content` is the text of the installed tool
// file, `install-exit` and `verify-exit` hold the status a container ends with, and `ps` and
// `ps-error` shape the container listing. A control file stays in force for later updates until
// the test removes it.
class UpdateAgentsCommandTest : public test_support::FakePodmanTest {
 protected:
  void SetUp() override {
    install_script(std::string(test_support::update_agents_podman_body()));
    write_text(temp_ / "content", "v1\n");
    fs::create_directories(temp_ / "cache");
    // The space in the directory name is deliberate: it forces the printed verify command to quote
    // the path.
    config_.config_path = temp_ / "my config" / "config.toml";
    config_.image = "localhost/img";
    // The cache directory has to exist by now, because fs::canonical throws on a missing path.
    // Resolving symlinks here lets the tests compare printed paths as plain strings.
    config_.cache_dir = fs::canonical(temp_ / "cache");
    config_.enabled_agents = {AgentKind::pi, AgentKind::claude};
    config_.agent_providers = test_support::built_in_agent_providers();
    config_.pi_spec = "@morvaine-works/pi-coding-agent";
    config_.minimum_release_age = 1440;
  }

  // Built afresh for each update. The callbacks capture the fixture and read release_ when called,
  // so a test can change it between two updates.
  UpdateAgentsOperations operations() {
    UpdateAgentsOperations operations;
    operations.podman = host();
    operations.resolve_github_release = [this](
                                            const GitHubReleaseSource& source,
                                            std::uint32_t minutes) -> std::expected<ToolDownloadSource, std::string> {
      resolved_.push_back(source.repository + " " + std::to_string(minutes));
      if (!release_) return std::unexpected(std::string("anomalyco/opencode: no compatible stable release"));
      return *release_;
    };
    operations.temporary_directory = temp_.path();
    // The real process ID, since the tests expect getpid() in the names of the update directory
    // and the containers.
    operations.process_id = getpid();
    operations.print = [this](std::string_view text) { out_ += text; };
    operations.print_error = [this](std::string_view text) { err_ += text; };
    return operations;
  }

  // Runs one update and folds its result into a string: "ok", or the error as the user would see
  // it. Output and errors are cleared first, so out_ and err_ hold the latest run only; resolved_
  // is not cleared and keeps growing.
  std::string update(const UpdateAgentsOptions& options = {}) {
    out_.clear();
    err_.clear();
    auto updated = run_update_agents_command(config_, options, operations());
    return updated ? "ok" : updated.error().display();
  }

  // Reads back the arguments of the n-th recorded container run, counted from 0 across all updates
  // of a test. A completed update takes two numbers, install then verify, so the third update's
  // install is run 4. Each argument ends in a NUL byte, which keeps the newlines of a script
  // intact: "run\0--rm\0" gives two entries, and text after the last NUL would be dropped.
  std::vector<std::string> run_args(int n) const {
    std::string raw = read_text(temp_ / ("run-" + std::to_string(n) + ".args"));
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end = raw.find('\0'); end != std::string::npos; end = raw.find('\0', start)) {
      args.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  fs::path store() const { return config_.cache_dir / "agent-runtimes"; }

  // Lists the generation directories in no particular order, so front() is meaningful only while
  // there is exactly one. The directory iterator throws if the store does not exist yet.
  std::vector<fs::path> generations() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(store())) {
      if (entry.path().filename().string().starts_with("generation-")) found.push_back(entry.path());
    }
    return found;
  }

  Config config_;
  // Empty makes the resolver callback fail.
  std::optional<ToolDownloadSource> release_ = pinned_opencode();
  // One "repository minutes" entry per resolver call, which shows both whether a release was
  // looked up and with which minimum age.
  std::vector<std::string> resolved_;
  std::string out_;
  std::string err_;
};

TEST_F(UpdateAgentsCommandTest, FirstRunPublishesSecondRunIsAlreadyUpToDate) {
  ASSERT_EQ(update(), "ok") << err_;
  ASSERT_EQ(generations().size(), 1u);
  const fs::path first = generations().front();
  // With nothing published yet, the selected runtime is shown as the cache directory itself. The
  // whole text is compared, so any change to the wording or order of the output has to be made
  // here too.
  EXPECT_EQ(out_, "Selected runtime: " + config_.cache_dir.string() +
                      "\n"
                      "No existing containers reference runtime directories in this cache.\n"
                      "Building runtime candidate: " +
                      first.string() +
                      "\n"
                      "Checking agent updates in an isolated runtime candidate...\n"
                      "  enabled: pi, claude\n"
                      "  omitted from new generation: codex, gemini, opencode\n"
                      "  PI spec: @morvaine-works/pi-coding-agent\n"
                      "  minimum release age: 1440 minutes\n"
                      "\n"
                      "Done. New sandboxes will use " +
                      first.string() +
                      ".\n"
                      "Shared 0 unchanged files (0 bytes of file content).\n"
                      "Existing sandboxes keep their runtimes; latest, previous, and in-use generations are retained.\n"
                      "  kept: " +
                      first.string() +
                      "\n"
                      "Verify with: kiv --agent pi --config '" +
                      config_.config_path.string() + "' -- --version\n");
  // `current` holds the bare directory name and a newline, not a path.
  EXPECT_EQ(read_text(store() / "current"), first.filename().string() + "\n");
  auto manifest = read_runtime_manifest(read_text(first / "runtime-manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->image, image_id);
  // The request lists its keys alphabetically, so claude comes before pi although the config
  // enables pi first.
  EXPECT_EQ(json::write_compact(manifest->request),
            R"({"claude":{"installer":"claude","type":"builtin_installer"},)"
            R"("pi":{"package":"@morvaine-works/pi-coding-agent","type":"pnpm"}})");
  EXPECT_TRUE(resolved_.empty()) << "OpenCode is not enabled";

  // Nothing changed, so this run builds a candidate, finds it equal to the selected generation and
  // drops it again.
  ASSERT_EQ(update(), "ok") << err_;
  EXPECT_THAT(out_, HasSubstr("Selected runtime: " + first.string() + "\n"));
  EXPECT_THAT(out_, HasSubstr("\nAlready up to date. Current and previous generations are unchanged.\n"
                              "Existing sandboxes keep their runtimes; latest, previous, and in-use generations are "
                              "retained.\n  kept: " +
                              first.string() + "\n"));
  EXPECT_EQ(generations(), std::vector<fs::path>{first});
  EXPECT_EQ(read_text(store() / "current"), first.filename().string() + "\n");
  // `previous` appears only once a second generation has been published.
  EXPECT_FALSE(fs::exists(store() / "previous"));
  // The verification directories are gone.
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("kiv-update-")) << entry.path();
  }
}

TEST_F(UpdateAgentsCommandTest, AChangedToolIsPublishedAndTheOldGenerationBecomesPrevious) {
  ASSERT_EQ(update(), "ok") << err_;
  const fs::path first = generations().front();
  // Also three bytes long, like "v1\n", so the expected count of 0 shared files below shows that
  // equal size alone does not make a file shared.
  write_text(temp_ / "content", "v2\n");
  ASSERT_EQ(update(), "ok") << err_;
  EXPECT_EQ(read_text(store() / "previous"), first.filename().string() + "\n");
  EXPECT_NE(read_text(store() / "current"), first.filename().string() + "\n");
  EXPECT_THAT(out_, HasSubstr("Shared 0 unchanged files (0 bytes of file content).\n"));
  // Enabling another agent with the same files changes the request: published, file shared.
  config_.enabled_agents.push_back(AgentKind::codex);
  ASSERT_EQ(update(), "ok") << err_;
  // The third generation holds the same "v2\n" file as the second: one file, 3 bytes.
  EXPECT_THAT(out_, HasSubstr("Shared 1 unchanged files (3 bytes of file content).\n"));
  // The second generation is now `previous` and the third `current`, so the first is no longer
  // protected and goes.
  EXPECT_THAT(out_, HasSubstr("  cleaned: " + first.string() + "\n"));
}

TEST_F(UpdateAgentsCommandTest, ContainersRunWithTheirMountsAndScripts) {
  config_.enabled_agents = {AgentKind::claude, AgentKind::pi};
  ASSERT_EQ(update(), "ok") << err_;
  const fs::path candidate = generations().front();
  const fs::path downloads = config_.cache_dir / "agent-downloads";
  std::vector<std::string> install = run_args(0);
  // Guards the index from the end just below, which would wrap around on a shorter list.
  ASSERT_GE(install.size(), 6u);
  // The update directory, named for this process, was made before the install and is gone.
  const std::string update_volume = install[install.size() - 5];
  // A volume reads host:container:mode; the part before the first colon is the host path.
  const fs::path update_directory = update_volume.substr(0, update_volume.find(':'));
  EXPECT_EQ(update_directory.parent_path(), temp_.path());
  EXPECT_TRUE(update_directory.filename().string().starts_with("kiv-update-" + std::to_string(getpid()) + "-"));
  EXPECT_FALSE(fs::exists(update_directory));
  UpdateMounts mounts{candidate, downloads / "pnpm-store", downloads / "pnpm-cache", update_directory};
  EXPECT_TRUE(install.back().starts_with("exec 9</run/kiv-update-candidate/.installing\nflock --shared 9 || exit 1\n"
                                         "printf '%s\\n' 'preparing the runtime' >/run/kiv-update/install-section "
                                         "2>/dev/null || true\n"));
  EXPECT_THAT(install.back(), HasSubstr("install_pnpm_candidate pi '@morvaine-works/pi-coding-agent'\n"));
  // Each container is named for this process and watched: podman writes its ID and conmon's
  // pid into the watch's directory in the runtime directory, which is gone once it ended.
  const std::string pid = std::to_string(getpid());
  const fs::path watched = temp_ / "run" / "kiv" / ("kiv-container-" + pid);
  const std::vector<std::string> watch = {"--cidfile", (watched / "cid").string(), "--conmon-pidfile",
                                          (watched / "conmon.pid").string()};
  // The watch options sit right after "run --rm --name <name>", hence positions 4 to 7. They are
  // checked and then cut out, because build_install_args knows nothing of them and the remaining
  // list has to match its result exactly.
  EXPECT_EQ(std::vector<std::string>(install.begin() + 4, install.begin() + 8), watch);
  install.erase(install.begin() + 4, install.begin() + 8);
  EXPECT_FALSE(fs::exists(watched));
  // Without a terminal of its own, kiv gives the containers none.
  EXPECT_EQ(install, build_install_args(mounts, image_id, install.back(), ContainerTerminal::none,
                                        "kiv-update-" + pid + "-install"));
  EXPECT_EQ(std::vector<std::string>(install.begin(), install.begin() + 8),
            (std::vector<std::string>{"run", "--rm", "--name", "kiv-update-" + pid + "-install",
                                      "--userns=keep-id:uid=1000,gid=1000", "--security-opt=label=disable", "-v",
                                      (candidate / "pnpm-home").string() + ":/usr/local/pnpm:rw"}));
  EXPECT_EQ(update_volume, update_directory.string() + ":/run/kiv-update:rw");
  EXPECT_TRUE(fs::is_directory(downloads / "pnpm-store"));

  // Run 1 is the verification of the same update. It gets the same watch directory, which is free
  // again because the install has ended by then.
  std::vector<std::string> verify = run_args(1);
  EXPECT_EQ(std::vector<std::string>(verify.begin() + 4, verify.begin() + 8), watch);
  verify.erase(verify.begin() + 4, verify.begin() + 8);
  const std::string script = verify.back();
  EXPECT_TRUE(
      script.starts_with("set -e\nexport DISABLE_AUTOUPDATER=1 OPENCODE_DISABLE_AUTOUPDATE=true\n"
                         "timeout 60 /opt/claude-home/.local/bin/claude --version\n"
                         "timeout 60 /usr/local/pnpm/bin/pi --version\n\nnode <<'KIV_RUNTIME_INVENTORY'\n"))
      << script;
  std::vector<std::string> volumes;
  // Collects the value that follows each -v, stopping one short of the end so that i + 1 stays in
  // range.
  for (std::size_t i = 0; i + 1 < verify.size(); ++i) {
    if (verify[i] == "-v") volumes.push_back(verify[i + 1]);
  }
  ASSERT_EQ(volumes.size(), 7u);
  // The candidate's mounts are read-only, so the verification cannot alter what it checks. The
  // seventh volume, the update directory, is the one it can write to.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(volumes[i].ends_with(":ro")) << volumes[i];
  EXPECT_EQ(volumes[5], (candidate / ".installing").string() + ":/run/kiv-update-candidate/.installing:ro");
  EXPECT_EQ(volumes[6], update_volume);
  EXPECT_EQ(verify[verify.size() - 7], "--network=none");
  EXPECT_EQ(verify[verify.size() - 4], image_id);
  EXPECT_EQ(verify, build_verification_args(mounts, image_id, script, ContainerTerminal::none,
                                            "kiv-update-" + pid + "-verify"));
}

// Calls the two argument builders directly; they only assemble strings, so the made-up paths need
// not exist. With a terminal, -it goes ahead of --name and shifts the later arguments by one.
// Without one, the separate -i and -t forms are ruled out as well.
TEST(UpdateAgentsArgs, ATerminalIsGivenOnlyWhenKivHasOne) {
  const UpdateMounts mounts{"/c", "/s", "/k", "/tmp/kiv-update-7-abcdef"};
  for (const auto& args : {build_install_args(mounts, image_id, "true", ContainerTerminal::attached, "n"),
                           build_verification_args(mounts, image_id, "true", ContainerTerminal::attached, "n")}) {
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
              (std::vector<std::string>{"run", "--rm", "-it", "--name", "n", "--userns=keep-id:uid=1000,gid=1000",
                                        "--security-opt=label=disable"}));
  }
  for (const auto& args : {build_install_args(mounts, image_id, "true", ContainerTerminal::none, "n"),
                           build_verification_args(mounts, image_id, "true", ContainerTerminal::none, "n")}) {
    EXPECT_THAT(args, Not(::testing::Contains("-it")));
    EXPECT_THAT(args, Not(::testing::Contains("-i")));
    EXPECT_THAT(args, Not(::testing::Contains("-t")));
  }
}

TEST_F(UpdateAgentsCommandTest, AFailedInstallReportsTheCleanupAndKeepsTheSelection) {
  ASSERT_EQ(update(), "ok") << err_;
  const fs::path first = generations().front();
  write_text(temp_ / "install-exit", "1");
  EXPECT_EQ(update(), "agent install failed: exited with exit status: 1");
  // The failed update removes its own candidate: the generations are as before.
  EXPECT_EQ(generations(), std::vector<fs::path>{first});
  const std::string building = "Building runtime candidate: ";
  // If the text is missing, find returns npos and the sum wraps around to 27, one less than the 28
  // characters of the label. The check below catches that, while a match at position 0 gives
  // exactly 28 and passes.
  const std::size_t named = out_.find(building) + building.size();
  ASSERT_GE(named, building.size()) << out_;
  const std::string failed = out_.substr(named, out_.find('\n', named) - named);
  EXPECT_THAT(out_, HasSubstr("Checking agent updates in an isolated runtime candidate...\n"));
  // The cleanup line has to name the same candidate that was announced, and nothing may be printed
  // after it.
  EXPECT_TRUE(out_.ends_with("\n  cleaned: " + failed + "\n")) << out_;
  EXPECT_EQ(read_text(store() / "current"), first.filename().string() + "\n");

  // The install has to succeed again, or the verification would not be reached.
  fs::remove(temp_ / "install-exit");
  write_text(temp_ / "verify-exit", "3");
  EXPECT_EQ(update(), "agent install failed: runtime verification exited with exit status: 3");
  fs::remove(temp_ / "verify-exit");
  write_text(temp_ / "install-exit", "1");
  // The section the install script named last is named; anything but plain words is not.
  write_text(temp_ / "install-section", "installing gemini\n");
  EXPECT_EQ(update(), "agent install failed: exited with exit status: 1 while installing gemini");
  // The escape byte makes this more than plain words, so the section is left out of the message
  // and no terminal codes end up in it.
  write_text(temp_ / "install-section", "installing \x1b[31mred\n");
  EXPECT_EQ(update(), "agent install failed: exited with exit status: 1");
  fs::remove(temp_ / "install-section");
}

// Covers the gap between verification and publication: a candidate that differs from what was
// verified must not be selected. The error has its own prefix, "could not publish runtime",
// instead of "agent install failed".
TEST_F(UpdateAgentsCommandTest, AFailedPublicationIsNamedSoAndKeepsTheSelection) {
  ASSERT_EQ(update(), "ok") << err_;
  const std::string published = read_text(store() / "current");
  // New content is needed to get as far as publishing; with the old one the update would end as
  // already up to date.
  write_text(temp_ / "content", "v2\n");
  write_text(temp_ / "change-after-verify", "");
  EXPECT_EQ(update(), "could not publish runtime: verified candidate changed before publication");
  EXPECT_EQ(read_text(store() / "current"), published);
  EXPECT_FALSE(fs::exists(store() / "previous"));
}

TEST_F(UpdateAgentsCommandTest, ASignalBeforeThePublicationPublishesNothingAndRemovesTheCandidate) {
  ASSERT_EQ(update(), "ok") << err_;
  const std::string published = read_text(store() / "current");
  const std::vector<fs::path> before = generations();
  write_text(temp_ / "content", "v2\n");
  // The verification's podman asks this program to end, as kill would, and goes on.
  install_script("if [[ \" $* \" == *\" --network=none \"* ]]; then kill -TERM $PPID; fi\n" +
                 std::string(test_support::update_agents_podman_body()));
  std::string outcome;
  int code = 0;
  // The interruption is reported on the real stderr by run_interruptible, not through the
  // print_error callback, which is why err_ stays empty below.
  const std::string printed = test_support::capture_stderr([&] {
    code = run_interruptible([&] {
      outcome = update();
      return 1;
    });
  });
  // The signal decides the exit code, 128 + 15 = 143, and overrides the 1 returned by the
  // callback.
  EXPECT_EQ(code, 128 + SIGTERM);
  EXPECT_EQ(printed, "error: interrupted by signal 15\n");
  EXPECT_EQ(outcome, "interrupted by signal 15");
  // New content alone would have led to a second generation, so an unchanged list shows that the
  // signal stopped it and that the candidate was removed.
  EXPECT_EQ(generations(), before);
  EXPECT_EQ(read_text(store() / "current"), published);
  EXPECT_FALSE(fs::exists(store() / "previous"));
  EXPECT_THAT(out_, HasSubstr("\n  cleaned: " + (store() / "generation-").string()));
  EXPECT_THAT(out_, Not(HasSubstr("Done.")));
  EXPECT_EQ(err_, "");
}

TEST_F(UpdateAgentsCommandTest, ASecondUpdateFailsAtOnce) {
  // Holds the update lock for as long as `running` lives, so it has to stay in scope until the
  // last check. It also creates a candidate of its own, which is the single generation counted
  // below.
  auto running = begin_runtime_update(config_.cache_dir);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(update(),
            "agent install failed: cannot lock agent updates (another update may be running): "
            "lock acquisition failed because the operation would block");
  EXPECT_EQ(generations().size(), 1u);
  // The lock is taken before anything is printed.
  EXPECT_EQ(out_, "");
}

TEST_F(UpdateAgentsCommandTest, OpenCodeIsPinnedBeforeAnythingRuns) {
  config_.enabled_agents = {AgentKind::opencode};
  UpdateAgentsOptions options;
  // The option wins over the 1440 minutes of the config, both in the resolver call and in the
  // output.
  options.minimum_release_age = 60;
  ASSERT_EQ(update(options), "ok") << err_;
  EXPECT_EQ(resolved_, std::vector<std::string>{"anomalyco/opencode 60"});
  EXPECT_THAT(out_, HasSubstr("  minimum release age: 60 minutes\n  OpenCode release: v1.2.3\n"));
  EXPECT_THAT(run_args(0).back(), HasSubstr("opencode_url='https://example.test/x64.tar.gz'\n"));

  release_.reset();
  EXPECT_EQ(update(), "failed to resolve agent release: anomalyco/opencode: no compatible stable release");

  for (auto& entry : config_.agent_providers) {
    // OpenCode needs a release download as its provider; a pnpm package counts as having none.
    if (entry.agent == AgentKind::opencode) entry.provider = PnpmProvider{"opencode-ai"};
  }
  EXPECT_EQ(update(), "enabled agent 'opencode' has no provider; run `kiv tools` to save the agent catalog");
  // The successful update used runs 0 and 1, so a file for run 2 would mean that one of the two
  // failed updates had started a container.
  EXPECT_FALSE(fs::exists(temp_ / "run-2.args")) << "no container ran";
}

// The first two names used for pi_spec are not taken literally: both give way to the package in
// the provider catalog, and the output then names the original as well. Any other name, such as
// my-own-pi, is used as it stands.
TEST_F(UpdateAgentsCommandTest, PiSpecFollowsTheLockUnlessConfiguredOtherwise) {
  config_.pi_spec = "@brennaquist/pi-coding-agent";
  ASSERT_EQ(update(), "ok") << err_;
  EXPECT_THAT(out_, HasSubstr("  PI spec: @morvaine-works/pi-coding-agent (resolved from "
                              "@brennaquist/pi-coding-agent)\n"));

  config_.pi_spec = "@morvaine-works/pi-coding-agent";
  // Entry 0 of the built-in providers has to be the one for pi; reordering that list would break
  // this test.
  config_.agent_providers[0].provider = PnpmProvider{"@pinned/pi"};
  ASSERT_EQ(update(), "ok") << err_;
  EXPECT_THAT(out_, HasSubstr("  PI spec: @pinned/pi (resolved from @morvaine-works/pi-coding-agent)\n"));

  UpdateAgentsOptions options;
  options.pi_spec = "my-own-pi";
  ASSERT_EQ(update(options), "ok") << err_;
  EXPECT_THAT(out_, HasSubstr("  PI spec: my-own-pi\n"));
  // Three updates with two containers each: runs 0 and 1, 2 and 3, then 4 for this install. The
  // name needs no shell quoting, unlike one that starts with @.
  EXPECT_THAT(run_args(4).back(), HasSubstr("install_pnpm_candidate pi my-own-pi\n"));
}

TEST_F(UpdateAgentsCommandTest, WithoutAgentsAGenerationIsStillBuilt) {
  config_.enabled_agents = {};
  ASSERT_EQ(update(), "ok") << err_;
  EXPECT_THAT(out_, HasSubstr("  enabled: none (shell only)\n"
                              "  omitted from new generation: pi, claude, codex, gemini, opencode\n"));
  // With no agent to try out, this line takes the place of the "Verify with" command.
  EXPECT_TRUE(out_.ends_with("No agent CLIs are enabled; `kiv --agent shell` remains available.\n")) << out_;
  // No verify line after the removals.
  EXPECT_TRUE(run_args(0).back().ends_with("rm -f /usr/local/pnpm/gemini /usr/local/pnpm/bin/gemini\n\n"));
}

TEST_F(UpdateAgentsCommandTest, AnImageThatCannotBeIdentifiedStopsBeforeTheUpdate) {
  // Replaces the whole fake podman, so every call fails and its stderr text ends up in the error.
  // The image is identified before the store is created, hence the check that no store exists.
  install_script("echo 'Error: image not known' >&2\nexit 125\n");
  EXPECT_EQ(update(),
            "agent install failed: cannot identify sandbox image; run kiv update-image: Error: image not known");
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(UpdateAgentsCommandTest, ContainersUsingRuntimesAreListed) {
  ASSERT_EQ(update(), "ok") << err_;
  const fs::path first = generations().front();
  // Answers `podman container ...` with one running container that mounts a directory inside the
  // first generation, and leaves other calls to the usual script. A mount below a generation is
  // enough to count as using it.
  install_script(std::string("if [[ $1 == container ]]; then\n  printf '%s' '[{\"Name\":\"busy-run\",\"State\":"
                             "{\"Status\":\"running\"},\"Mounts\":[{\"Source\":\"") +
                 (first / "pnpm-home").string() + "\"}]}]'\n  exit 0\nfi\n" + std::string(test_support::update_agents_podman_body()));
  // Puts a container ID in the listing; without one there would be nothing to inspect.
  write_text(temp_ / "ps", "abc123\n");
  ASSERT_EQ(update(), "ok") << err_;
  EXPECT_THAT(out_, HasSubstr("  retained: " + first.string() + " \u2014 busy-run (running)\n"));
}

// When podman cannot list the containers, a generation in use cannot be told from an unused one.
// Publishing still goes ahead, but the cleanup keeps everything and warns.
TEST_F(UpdateAgentsCommandTest, AContainerPodmanCannotListStopsNoUpdateAndNothingIsRemovedOnAGuess) {
  ASSERT_EQ(update(), "ok") << err_;
  const fs::path oldest = generations().front();
  write_text(temp_ / "content", "v2\n");
  ASSERT_EQ(update(), "ok") << err_;
  const std::string listing_failed =
      "podman ps --all --quiet --no-trunc failed: Error: cannot open network namespace of container 4f2a: no such "
      "file or directory";
  write_text(temp_ / "ps-error", "Error: cannot open network namespace of container 4f2a: no such file or directory\n");

  // A third generation is published; the oldest, neither current nor previous, would go.
  write_text(temp_ / "content", "v3\n");
  ASSERT_EQ(update(), "ok") << err_;
  EXPECT_THAT(out_, HasSubstr("Shared 0 unchanged files (0 bytes of file content).\n"));
  EXPECT_THAT(out_, Not(HasSubstr("cleaned:")));
  EXPECT_THAT(out_, Not(HasSubstr("No existing containers reference")));
  // The same failure is reported twice: once when usage is first looked up, and once by the
  // cleanup after publishing. The update itself still returns "ok".
  EXPECT_EQ(err_, "warning: cannot inspect runtime usage: " + listing_failed +
                      "\nwarning: runtime update succeeded but cleanup did not complete: cannot tell which containers "
                      "use runtimes, so every generation is kept: " +
                      listing_failed + "\n");
  ASSERT_EQ(generations().size(), 3u);
  const std::string published = read_text(store() / "current");
  EXPECT_TRUE(fs::exists(oldest));

  // A failed update keeps its own error; its cleanup warns and removes nothing either.
  write_text(temp_ / "install-exit", "1");
  EXPECT_EQ(update(), "agent install failed: exited with exit status: 1");
  EXPECT_THAT(err_, HasSubstr("warning: agent update failed and incomplete-runtime cleanup did not complete: cannot "
                              "tell which containers use runtimes, so every generation is kept: " +
                              listing_failed + "\n"));
  // The failed candidate stays too, next to the three earlier generations, because the cleanup
  // cannot rule out that something uses it.
  EXPECT_EQ(generations().size(), 4u);
  EXPECT_EQ(read_text(store() / "current"), published);

  // With the container gone, the next cleanup removes the retired generation.
  fs::remove(temp_ / "ps-error");
  fs::remove(temp_ / "install-exit");
  // The content is still v3, so nothing new is published and `current` keeps its value; the
  // cleanup runs all the same and catches up on the oldest generation.
  ASSERT_EQ(update(), "ok") << err_;
  EXPECT_EQ(err_, "");
  EXPECT_THAT(out_, HasSubstr("  cleaned: " + oldest.string() + "\n"));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_EQ(read_text(store() / "current"), published);
}

TEST(UpdateAgentsFormats, ListsAndCommands) {
  EXPECT_EQ(format_enabled_agent_list({AgentKind::pi, AgentKind::gemini}), "pi, gemini");
  EXPECT_EQ(format_enabled_agent_list({}), "");
  // A path without special characters is printed unquoted, in contrast to the one with a space in
  // the fixture.
  EXPECT_EQ(format_verify_command(AgentKind::codex, "/home/u/.config/kiv/config.toml"),
            "kiv --agent codex --config /home/u/.config/kiv/config.toml -- --version");
  EXPECT_EQ(UpdateAgentsError({UpdateAgentsError::Kind::host_directory, "x"}).display(),
            "failed to create host directory: x");
  EXPECT_EQ(UpdateAgentsError({UpdateAgentsError::Kind::opencode_recovery, "y"}).display(),
            "failed to recover OpenCode update: y");
}

// Each directory is given a file `v` holding the name it was created under, so state() shows where
// a directory came from: ".opencode=.opencode.previous " means that the backup was moved into the
// active place.
class OpenCodeRecovery : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path(); }
  std::string state() const {
    std::string listed;
    for (const char* name : {".opencode", ".opencode.stage", ".opencode.previous", ".opencode.transaction"}) {
      // symlink_status does not follow links, so a dangling symlink would still count as present.
      if (fs::exists(fs::symlink_status(home() / name)))
        listed += std::string(name) + "=" + read_text(home() / name / "v") + " ";
    }
    return listed;
  }
  test_support::TempDir dir_;
};

// The transaction marker decides. While it exists the active directory is not trusted: it is
// replaced by the backup or, without a backup, removed. Without the marker an existing active
// directory is kept and the backup dropped, and a lone backup is moved back. In no case may the
// stage, backup or marker remain.
TEST_F(OpenCodeRecovery, SettlesEachInterruptedState) {
  struct Case {
    const char* description;
    std::vector<const char*> present;
    const char* expected;
  };
  const Case cases[] = {
      {"transaction with backup",
       {".opencode", ".opencode.previous", ".opencode.transaction", ".opencode.stage"},
       ".opencode=.opencode.previous "},
      {"transaction without backup", {".opencode", ".opencode.transaction"}, ""},
      {"backup only", {".opencode.previous", ".opencode.stage"}, ".opencode=.opencode.previous "},
      {"active and backup", {".opencode", ".opencode.previous"}, ".opencode=.opencode "},
      {"active only", {".opencode"}, ".opencode=.opencode "},
  };
  for (const Case& item : cases) {
    // Starts each case from an empty home, so that leftovers of the one before cannot count.
    for (const auto& entry : fs::directory_iterator(home())) fs::remove_all(entry.path());
    for (const char* name : item.present) {
      // The marker is a plain file, while the other names are directories.
      if (std::string_view(name) == ".opencode.transaction") {
        write_text(home() / name, "");
      } else {
        write_text(home() / name / "v", name);
      }
    }
    auto recovered = recover_opencode_transaction(home());
    ASSERT_TRUE(recovered.has_value()) << item.description << ": " << recovered.error().message;
    EXPECT_EQ(state(), item.expected) << item.description;
  }
  // A backup that is not a directory must not be moved into the active place; the recovery stops
  // with an error that names the path.
  write_text(home() / ".opencode.transaction", "");
  write_text(home() / ".opencode.previous", "a file, not a directory");
  auto refused = recover_opencode_transaction(home());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, (home() / ".opencode.previous").string() + " is not a regular directory");
}

}  // namespace
}  // namespace kiv
