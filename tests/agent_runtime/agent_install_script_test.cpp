/*
 * Checks the Bash script that build_agent_install_script makes from AgentInstallInputs, first as
 * text and then by running it. The plain tests compare the script with the embedded pieces and the
 * expected section lines, pass it to bash -n, or read the builder's error messages. The
 * InstallScriptRun tests execute a whole script, or single library functions, in private mounts
 * where directories under dir_ stand at the paths the script uses and a fake pnpm and curl take
 * the place of the real ones. They then look at the output and at the files left in dir_. Most
 * tests start from inputs_for and change only what they are about.
 */
#include "agent_runtime/agent_install_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/embedded.h"
#include "support/fake_agents.h"
#include "support/private_mounts.h"
#include "support/sample_locks.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Enough for comparing script text. A run that is to unpack an archive must first set both sha256
// fields to that archive's digest, because the script checks it. The member and the installed name
// are both "opencode", as the builder demands.
ToolDownloadSource opencode_download(std::string version = "1.2.3") {
  ToolDownloadSource download;
  download.version = std::move(version);
  download.archive = ToolArchiveKind::tar_gz;
  download.member = "opencode";
  download.install_as = "opencode";
  download.artifacts["x86_64"] = {"https://example.test/opencode-x64.tar.gz", std::string(64, 'a')};
  download.artifacts["aarch64"] = {"https://example.test/opencode-arm64.tar.gz", std::string(64, 'b')};
  return download;
}

// Fills in the pi package and the OpenCode release whether or not `agents` asks for them, so any
// selection builds. A test that wants them absent has to reset them itself.
AgentInstallInputs inputs_for(std::vector<AgentKind> agents) {
  AgentInstallInputs inputs;
  inputs.pi_package = "@morvaine-works/pi-coding-agent";
  inputs.minimum_release_age = 1440;
  inputs.enabled_agents = std::move(agents);
  inputs.providers = test_support::built_in_agent_providers();
  inputs.opencode_download = opencode_download();
  return inputs;
}

// A failed build throws, which GoogleTest reports as a failure with the builder's message. Tests
// that expect a failure call build_agent_install_script directly instead.
std::string script_for(const AgentInstallInputs& inputs) {
  auto script = build_agent_install_script(inputs);
  if (!script) throw std::runtime_error(script.error().message);
  return *script;
}

// Reads the same embedded asset the program carries, so expected texts built from it follow any
// edit of a shell piece.
std::string piece(std::string_view name) {
  return std::string(embedded_asset("agent_runtime/install/" + std::string(name)));
}

/// The script's lines after the fixed library: the per-agent section lines.
std::string sections_of(const std::string& script) {
  // The library is found by its whole text. If it is not in the script the result is empty, which
  // cannot equal the non-empty sections the callers expect.
  const std::string library = piece("pnpm_agent_library.sh");
  auto at = script.find(library);
  if (at == std::string::npos) return {};
  return script.substr(at + library.size());
}

/// `script` without the sweeps of pi and gemini packages, which only cost time (node starts)
/// in tests of the other sections.
std::string without_pnpm_sweeps(std::string script) {
  for (const std::string line :
       {"remove_pnpm_agents_for_bin_except pi\n", "remove_pnpm_agents_for_bin_except gemini\n"}) {
    // A script that enables pi or gemini may lack that agent's sweep; a line that is not found is
    // passed over. Only the first occurrence is erased.
    auto at = script.find(line);
    if (at != std::string::npos) script.erase(at, line.size());
  }
  return script;
}

// Parses the script without executing it. Gives -1 when bash could not be run or did not exit by
// itself, so a caller comparing with 0 never takes that for valid syntax.
int bash_syntax_status(const std::string& script) {
  TempDir dir;
  write_text(dir / "script.sh", script);
  auto result = run_captured({"bash", "-n", (dir / "script.sh").string()});
  return result && result->status.exited ? result->status.code : -1;
}

TEST(AgentInstallScript, EveryPieceAndEveryCombinationIsValidBash) {
  for (const char* name :
       {"prelude.sh", "environment.sh", "pnpm_agent_library.sh", "codex_install.sh", "codex_remove.sh",
        "opencode_install.sh", "opencode_remove.sh", "claude_install.sh", "claude_remove.sh"}) {
    // The pieces are parsed as they are stored, with tokens such as __X86_URL__ still in them, so
    // a token may stand only where a plain word is valid Bash.
    EXPECT_EQ(bash_syntax_status(piece(name)), 0) << name;
  }
  // No agent, all five, and two pairs that each join a pnpm agent with one installed another way.
  const std::vector<std::vector<AgentKind>> combinations = {
      {},
      {AgentKind::pi, AgentKind::claude, AgentKind::codex, AgentKind::gemini, AgentKind::opencode},
      {AgentKind::gemini, AgentKind::opencode},
      {AgentKind::pi, AgentKind::codex}};
  for (const auto& agents : combinations) {
    const std::string script = script_for(inputs_for(agents));
    EXPECT_EQ(bash_syntax_status(script), 0) << script;
    // This rejects any double underscore, not just known tokens, so the shell pieces cannot use
    // one in a name or comment either.
    EXPECT_THAT(script, Not(HasSubstr("__"))) << "a template token was left";
  }
}

TEST(AgentInstallScript, AllAgentsGiveTheFixedPiecesThenOneSectionPerAgent) {
  const std::string script = script_for(
      inputs_for({AgentKind::pi, AgentKind::claude, AgentKind::codex, AgentKind::gemini, AgentKind::opencode}));
  // 1440 is the minimum_release_age from inputs_for. The doubled backslash leaves \n for the
  // shell's printf to expand, which puts each setting on a line of its own.
  const std::string config_line =
      "printf '%s\\n' 'minimumReleaseAge: 1440' 'ignoreScripts: true' 'storeDir: /var/cache/kiv/agent-pnpm-store' "
      "'cacheDir: /var/cache/kiv/agent-pnpm-cache' 'globalBinDir: /usr/local/pnpm/bin' "
      "'packageImportMethod: clone-or-copy' 'virtualStoreType: project' 'enableGlobalVirtualStore: false' "
      "'verifyStoreIntegrity: true' 'sideEffectsCache: false' 'updateNotifier: false' >\"$HOME/.config/pnpm/config.yaml\"\n";
  // Everything before the library must be exactly these three parts. Without the library find
  // returns npos, the whole script is compared, and the test fails.
  EXPECT_EQ(script.substr(0, script.find(piece("pnpm_agent_library.sh"))),
            piece("prelude.sh") + config_line + piece("environment.sh"));
  const std::string pi = "'@morvaine-works/pi-coding-agent'";
  const std::string gemini = "'@google/gemini-cli'";
  // The expected section is made by filling in the tokens here, apart from the builder's own code.
  // URLs are put in shell quotes; digests, member and version go in bare, so the piece itself has
  // to suit them.
  std::string opencode = piece("opencode_install.sh");
  for (const auto& [token, value] :
       std::vector<std::pair<std::string, std::string>>{{"__X86_URL__", "'https://example.test/opencode-x64.tar.gz'"},
                                                        {"__X86_SHA__", std::string(64, 'a')},
                                                        {"__ARM_URL__", "'https://example.test/opencode-arm64.tar.gz'"},
                                                        {"__ARM_SHA__", std::string(64, 'b')},
                                                        {"__MEMBER__", "opencode"},
                                                        {"__VERSION__", "1.2.3"}}) {
    // Searches from the start again after each replacement, since a token may occur more than
    // once. This ends only because no value contains its own token.
    for (auto at = opencode.find(token); at != std::string::npos; at = opencode.find(token)) {
      opencode.replace(at, token.size(), value);
    }
  }
  std::string codex = piece("codex_install.sh");
  // 23 is the length of the token, and 24 that of the claude one below; renaming a token means
  // changing the number. One occurrence is replaced, and a missing token makes replace throw.
  codex.replace(codex.find("__CODEX_INSTALLER_URL__"), 23, "'" + std::string(codex_installer_url) + "'");
  std::string claude = piece("claude_install.sh");
  claude.replace(claude.find("__CLAUDE_INSTALLER_URL__"), 24, "'" + std::string(claude_installer_url) + "'");
  // Both candidates are installed before either is committed, and verification comes last, after
  // the other agents. Each commit line names the command, its package, and then both enabled
  // packages. The sections keep their own order: codex comes before claude here although the
  // inputs list claude first.
  EXPECT_EQ(sections_of(script), "install_pnpm_candidate pi " + pi + "\n" + "install_pnpm_candidate gemini " + gemini +
                                     "\n" + "commit_pnpm_agent pi " + pi + " " + pi + " " + gemini + "\n" +
                                     "commit_pnpm_agent gemini " + gemini + " " + pi + " " + gemini + "\n" + codex +
                                     opencode + claude + "\n" + "verify_pnpm_agent " + pi + " pi\n" +
                                     "verify_pnpm_agent " + gemini + " gemini\n");
}

TEST(AgentInstallScript, NoAgentsRemoveEverythingAndVerifyNothing) {
  // The shell agent is enabled but gets no section. Dropping the release and the pi package shows
  // that the builder needs neither while their agents are off.
  AgentInstallInputs inputs = inputs_for({AgentKind::shell});
  inputs.opencode_download.reset();
  inputs.pi_package.reset();
  const std::string script = script_for(inputs);
  // The sweeps name a command and no package after it, and there is no install, commit or verify
  // line. The order is sweeps, removal pieces, then launcher files; the blank lines are part of
  // the compared text.
  EXPECT_EQ(sections_of(script),
            "\n\nremove_pnpm_agents_for_bin_except pi\nremove_pnpm_agents_for_bin_except gemini\n" +
                piece("codex_remove.sh") + piece("opencode_remove.sh") + piece("claude_remove.sh") +
                "rm -f /usr/local/pnpm/pi /usr/local/pnpm/bin/pi\n"
                "rm -f /usr/local/pnpm/gemini /usr/local/pnpm/bin/gemini\n\n");
  // The check for pnpm is in the script even when no agent is enabled, since the removals use it
  // too.
  EXPECT_THAT(script, HasSubstr("sandbox pnpm is unavailable; run 'kiv update-image'"));
}

TEST(AgentInstallScript, TheLegacyPiPackageIsReplacedAndValuesAreQuoted) {
  AgentInstallInputs inputs = inputs_for({AgentKind::pi, AgentKind::opencode});
  inputs.pi_package = "@brennaquist/pi-coding-agent";
  // A single quote inside a quoted word becomes '\'' (close, escaped quote, open again), so a'b is
  // written 'a'\''b'. The semicolon and $(reboot) stay inside the quotes and are plain text to the
  // shell.
  inputs.opencode_download->artifacts["x86_64"].url = "https://example.test/a'b;$(reboot).tar.gz";
  inputs.opencode_download->version = "1.2.3 $(id)";
  const std::string script = script_for(inputs);
  EXPECT_THAT(script, HasSubstr("install_pnpm_candidate pi '@morvaine-works/pi-coding-agent'\n"));
  // The closing quote in the pattern limits this to the old name as a quoted argument; the script
  // may still mention it in another form.
  EXPECT_THAT(script, Not(HasSubstr("brennaquist/pi-coding-agent'")));
  EXPECT_THAT(script, HasSubstr("opencode_url='https://example.test/a'\\''b;$(reboot).tar.gz'\n"));
  EXPECT_THAT(script, HasSubstr("!= '1.2.3 $(id)' ]; then"));
  // Template tokens in a value are not expanded again.
  inputs.opencode_download->artifacts["x86_64"].url = "https://example.test/__VERSION__";
  // Filling the tokens one after another would put the version into this URL; the values have to
  // go in during a single pass over the template.
  EXPECT_THAT(script_for(inputs), HasSubstr("opencode_url='https://example.test/__VERSION__'\n"));
}

// Each case takes valid inputs for all five agents, breaks one thing, and expects the exact
// message for it.
TEST(AgentInstallScript, BuilderFailuresComeInTheOrderOfTheChecks) {
  struct Case {
    const char* description;
    std::function<void(AgentInstallInputs&)> change;
    const char* message;
  };
  auto without = [](AgentKind agent) {
    // Both lambdas copy `agent`, because the returned one is called after `without` has ended.
    return [agent](AgentInstallInputs& inputs) {
      std::erase_if(inputs.providers, [agent](const LockedAgentProvider& entry) { return entry.agent == agent; });
    };
  };
  // The installer case changes providers[0] and expects an error about pi, so
  // built_in_agent_providers must keep pi as its first entry.
  const Case cases[] = {
      {"no pi provider", without(AgentKind::pi), "enabled agent 'pi' has no provider"},
      {"no claude provider", without(AgentKind::claude), "enabled agent 'claude' has no provider"},
      {"an installer for pi",
       [](AgentInstallInputs& inputs) { inputs.providers[0].provider = BuiltinInstallerProvider{}; },
       "agent provider.provider is incompatible with agent 'pi'"},
      {"a versioned pi package", [](AgentInstallInputs& inputs) { inputs.pi_package = "pi@1.0.0"; },
       "[update].pi_spec must be an unversioned npm package name"},
      {"no OpenCode release", [](AgentInstallInputs& inputs) { inputs.opencode_download.reset(); },
       "enabled OpenCode agent has no resolved release"},
      {"unique basename matching",
       [](AgentInstallInputs& inputs) { inputs.opencode_download->member_match = ToolMemberMatch::unique_basename; },
       "OpenCode release source must install an exact member named 'opencode' from tar.gz"},
      {"installed as another name", [](AgentInstallInputs& inputs) { inputs.opencode_download->install_as = "oc"; },
       "OpenCode release source must install an exact member named 'opencode' from tar.gz"},
      {"only x86_64", [](AgentInstallInputs& inputs) { inputs.opencode_download->artifacts.erase("aarch64"); },
       "OpenCode release aarch64 artifact is missing"},
      {"only aarch64", [](AgentInstallInputs& inputs) { inputs.opencode_download->artifacts.erase("x86_64"); },
       "OpenCode release x86_64 artifact is missing"},
  };
  for (const Case& item : cases) {
    AgentInstallInputs inputs =
        inputs_for({AgentKind::pi, AgentKind::claude, AgentKind::codex, AgentKind::gemini, AgentKind::opencode});
    item.change(inputs);
    auto script = build_agent_install_script(inputs);
    // Stops at a build that succeeds, since there is then no error to read on the next line.
    ASSERT_FALSE(script.has_value()) << item.description;
    EXPECT_EQ(script.error().message, item.message) << item.description;
  }
}

TEST(AgentInstallScript, FormatsItsLines) {
  // The package is passed already quoted and is copied as it is; quoting it is the caller's part.
  EXPECT_EQ(format_verify_pnpm_agent_line("'@a/b'", "pi"), "verify_pnpm_agent '@a/b' pi");
  // Lines are joined by a newline with none after the last, so the caller adds the final one. No
  // names give an empty string.
  EXPECT_EQ(format_remove_launcher_lines({"pi", "gemini"}),
            "rm -f /usr/local/pnpm/pi /usr/local/pnpm/bin/pi\nrm -f /usr/local/pnpm/gemini /usr/local/pnpm/bin/gemini");
  EXPECT_EQ(format_remove_launcher_lines({}), "");
}

// --- running the script and its pieces ---------------------------------------------------------

/// An install container's world on the host: the candidate's runtime directories, a package
/// registry, download files, and a fake pnpm and curl, mounted where the script expects them.
class InstallScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running at all on a host that cannot make private
    // mounts.
    if (auto reason = test_support::private_mounts_unavailable()) GTEST_SKIP() << *reason;
    // The directories must exist before the helpers below write into them and before a run binds
    // them.
    for (const char* name : {"pnpm-home", "codex-install", "opencode-install", "claude-install", "npm-global",
                             "registry", "downloads", "store", "cache", "bin"}) {
      fs::create_directories(dir_ / name);
    }
    test_support::write_fake_registry(dir_ / "registry");
    test_support::write_fake_installers(dir_ / "downloads");
    test_support::write_fake_curl(dir_ / "bin" / "curl");
  }

  // Builds the run anew from the members at each call, so environment_ has to be set before
  // run_script. The left path of a pair is on the host, the right one is what the script sees.
  test_support::PrivateMountRun world(const std::string& script) const {
    test_support::PrivateMountRun run;
    run.binds = {{dir_ / "pnpm-home", "/usr/local/pnpm"},
                 {dir_ / "codex-install", "/opt/codex-home"},
                 {dir_ / "opencode-install", "/opt/opencode-home"},
                 {dir_ / "claude-install", "/opt/claude-home"},
                 {dir_ / "npm-global", "/home/dev/.npm-global"},
                 {dir_ / "store", "/var/cache/kiv/agent-pnpm-store"},
                 {dir_ / "cache", "/var/cache/kiv/agent-pnpm-cache"},
                 {dir_ / "registry", "/opt/fake-registry"},
                 {dir_ / "downloads", "/opt/fake-downloads"}};
    run.files = {{test_support::fake_pnpm_program(), "/usr/local/bin/pnpm"}, {dir_ / "bin" / "curl", "/usr/local/bin/curl"}};
    run.environment = environment_;
    run.script = script;
    return run;
  }

  CapturedOutput run_script(const std::string& script) const { return test_support::run_in_private_mounts(world(script)); }

  /// The environment piece and the library, then `commands`.
  CapturedOutput run_library(const std::string& commands) const {
    // With set -e a failing command ends the run, so a test that expects a failure must follow the
    // command with ||. The prelude and the pnpm settings line are left out.
    return run_script("set -e\n" + piece("environment.sh") + piece("pnpm_agent_library.sh") + commands);
  }

  // Holds the host side of the mounts. What one run installs is still there for the next run of
  // the same test, while each test starts with a new directory.
  TempDir dir_;
  // NAME=value entries for every following run, until a test clears them.
  std::vector<std::string> environment_;
};

std::string describe(const CapturedOutput& output) {
  return "status " + output.status.display() + "\nstdout:\n" + output.stdout_text + "\nstderr:\n" + output.stderr_text;
}

TEST_F(InstallScriptRun, PnpmAgentsAreInstalledCommittedAndVerified) {
  const std::string script = script_for(inputs_for({AgentKind::pi, AgentKind::gemini}));
  // The launchers are called after the script, which shows that they work and not just that they
  // exist.
  auto run = run_script(script + "/usr/local/pnpm/bin/pi\n/usr/local/pnpm/bin/gemini\n");
  ASSERT_TRUE(run.status.success()) << describe(run);
  // 22 is the length of the expected text: 9 for the pi line and 13 for the gemini line. Earlier
  // output is ignored; an output shorter than that makes substr throw.
  EXPECT_EQ(run.stdout_text.substr(run.stdout_text.size() - 22), "pi 0.9.0\ngemini 0.5.0\n");
  EXPECT_THAT(run.stderr_text, HasSubstr("[kiv] updating pi...\n"));
  EXPECT_THAT(run.stderr_text, HasSubstr("[kiv] removing codex data...\n"));
  EXPECT_FALSE(fs::exists(dir_ / "pnpm-home" / "bin" / "pi.kiv-update-backup"));
  // The removal sections of the disabled agents ran too.
  EXPECT_THAT(run.stderr_text, HasSubstr("[kiv] removing claude...\n"));
}

TEST_F(InstallScriptRun, VendorInstallersAreDownloadedToAFileAndRun) {
  const std::string script = without_pnpm_sweeps(script_for(inputs_for({AgentKind::claude, AgentKind::codex})));
  // Prints whatever remains in /tmp, so the exact stdout comparison at the end fails on any
  // leftover file there.
  auto run = run_script(script + "ls /tmp\n");
  ASSERT_TRUE(run.status.success()) << describe(run);
  // The claude launcher is a small script that puts its own bin directory first in PATH and passes
  // all arguments on, whereas the codex launcher below is a link.
  EXPECT_EQ(read_text(dir_ / "pnpm-home" / "claude"),
            "#!/usr/bin/env bash\nexport PATH=/opt/claude-home/.local/bin:$PATH\n"
            "exec /opt/claude-home/.local/bin/claude \"$@\"\n");
  EXPECT_EQ(test_support::mode_of(dir_ / "pnpm-home" / "claude"), 0755u);
  // is_symlink looks at the link itself, so it holds even where the target path exists only inside
  // the mounts.
  EXPECT_TRUE(fs::is_symlink(dir_ / "claude-install" / ".local/bin/claude"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "pnpm-home" / "codex"));
  // The fake curl's record shows one download per installer, codex first, although the inputs name
  // claude first.
  EXPECT_EQ(read_text(dir_ / "downloads" / "requests"),
            std::string(codex_installer_url) + "\n" + std::string(claude_installer_url) + "\n");
  // The downloaded installers are gone once they ran.
  EXPECT_EQ(run.stdout_text, "claude-installer-ran\n");
}

TEST_F(InstallScriptRun, AFailedOrPartialInstallerDownloadNeverRuns) {
  const std::string script = without_pnpm_sweeps(script_for(inputs_for({AgentKind::claude})));
  // Makes the fake curl fail partway. Running the installer would create .local, so its absence
  // shows that the script stopped before that.
  environment_ = {"FAKE_CURL_PARTIAL=1"};
  auto partial = run_script(script);
  EXPECT_FALSE(partial.status.success());
  EXPECT_THAT(partial.stderr_text, HasSubstr("[kiv] could not download the claude installer\n"));
  EXPECT_FALSE(fs::exists(dir_ / "claude-install" / ".local")) << "a partial installer ran";

  // Without this the second run would fail for the first run's reason and not for the missing
  // file.
  environment_.clear();
  fs::remove(dir_ / "downloads" / test_support::fake_download_name(claude_installer_url));
  auto missing = run_script(script);
  EXPECT_FALSE(missing.status.success());
  // 22 is curl's exit code for an HTTP error under --fail. curl's own message has to reach the
  // user beside the script's.
  EXPECT_THAT(missing.stderr_text, HasSubstr("curl: (22)"));
  EXPECT_THAT(missing.stderr_text, HasSubstr("[kiv] could not download the claude installer\n"));
}

TEST_F(InstallScriptRun, OpenCodeIsInstalledOnlyFromAnArchiveWithTheRightDigest) {
  ToolDownloadSource download = opencode_download("1.4.0");
  // The same archive is served under both URLs with the same digest, so the test works on an
  // x86_64 and on an aarch64 host.
  const std::string digest = test_support::write_fake_opencode_archive(dir_ / "downloads" / "archive.tar.gz", "1.4.0");
  fs::rename(dir_ / "downloads" / "archive.tar.gz",
             dir_ / "downloads" / test_support::fake_download_name(download.artifacts["x86_64"].url));
  fs::copy_file(dir_ / "downloads" / test_support::fake_download_name(download.artifacts["x86_64"].url),
                dir_ / "downloads" / test_support::fake_download_name(download.artifacts["aarch64"].url));
  download.artifacts["x86_64"].sha256 = digest;
  download.artifacts["aarch64"].sha256 = digest;
  AgentInstallInputs inputs = inputs_for({AgentKind::opencode});
  inputs.opencode_download = download;

  auto installed =
      run_script(without_pnpm_sweeps(script_for(inputs)) + "/opt/opencode-home/.opencode/bin/opencode --version\n");
  ASSERT_TRUE(installed.status.success()) << describe(installed);
  // The program reports "v1.4.0" while the configured version is "1.4.0", so the script's version
  // check has to accept the leading v.
  EXPECT_THAT(installed.stdout_text, HasSubstr("v1.4.0\n"));
  for (const char* leftover : {".opencode.stage", ".opencode.previous", ".opencode.transaction"}) {
    EXPECT_FALSE(fs::exists(dir_ / "opencode-install" / leftover)) << leftover;
  }

  // A digest that does not match keeps the installed release and leaves nothing staged.
  inputs.opencode_download->artifacts["x86_64"].sha256 = std::string(64, '0');
  // Both digests are changed because the script uses the one for the machine it runs on.
  inputs.opencode_download->artifacts["aarch64"].sha256 = std::string(64, '0');
  auto refused = run_script(without_pnpm_sweeps(script_for(inputs)));
  EXPECT_FALSE(refused.status.success()) << describe(refused);
  // Both streams are searched, since it does not matter on which one the checksum failure is
  // printed.
  EXPECT_THAT(refused.stdout_text + refused.stderr_text, HasSubstr("FAILED"));
  EXPECT_TRUE(fs::exists(dir_ / "opencode-install" / ".opencode/bin/opencode"));
  EXPECT_FALSE(fs::exists(dir_ / "opencode-install" / ".opencode.stage"));

  // A release reporting another version is refused after staging; the old one stays.
  inputs.opencode_download = download;
  // Only the expected version changes. The archive and its digest still match, so the run gets
  // past the digest check and fails on the reported version.
  inputs.opencode_download->version = "1.5.0";
  auto mismatched = run_script(without_pnpm_sweeps(script_for(inputs)));
  EXPECT_FALSE(mismatched.status.success());
  EXPECT_THAT(mismatched.stderr_text,
              HasSubstr("[kiv] the downloaded OpenCode reports version v1.4.0, expected 1.5.0\n"));
  EXPECT_EQ(read_text(dir_ / "opencode-install" / ".opencode/bin/opencode"), "#!/bin/sh\necho v1.4.0\n");
}

TEST_F(InstallScriptRun, AnInterruptedOpenCodeSwapIsRolledBackFirst) {
  const fs::path home = dir_ / "opencode-install";
  // Sets up a swap cut off in the middle: the marker file, a damaged current release, the previous
  // one kept aside, and a staged one. The marker is empty, so its presence is what counts.
  write_text(home / ".opencode.transaction", "");
  write_text(home / ".opencode/bin/opencode", "half written");
  write_text(home / ".opencode.previous/bin/opencode", "previous release");
  write_text(home / ".opencode.stage/bin/opencode", "staged");
  // The prelude alone must repair this, so that the rollback comes before any agent's section
  // touches the directory.
  auto run = run_script(piece("prelude.sh"));
  ASSERT_TRUE(run.status.success()) << describe(run);
  EXPECT_EQ(read_text(home / ".opencode/bin/opencode"), "previous release");
  for (const char* leftover : {".opencode.stage", ".opencode.previous", ".opencode.transaction"}) {
    EXPECT_FALSE(fs::exists(home / leftover)) << leftover;
  }
}

TEST_F(InstallScriptRun, ACandidateWhoseLauncherBelongsToAnotherPackageIsUndone) {
  // The fake pnpm then adds the package without writing its launcher, so the older pi file stays
  // in place and does not belong to the new package.
  environment_ = {"FAKE_PNPM_NO_LAUNCHERS=1"};
  write_text(dir_ / "pnpm-home" / "bin" / "pi", "#!/bin/sh\n# an older launcher\n", 0755);
  // The || keeps set -e from ending the run at the expected failure, so that the package list can
  // still be printed.
  auto run = run_library(
      "install_pnpm_candidate pi @morvaine-works/pi-coding-agent || echo \"status $?\"\n"
      "pnpm list -g --depth=0 --json\n");
  ASSERT_TRUE(run.status.success()) << describe(run);
  EXPECT_THAT(run.stdout_text, HasSubstr("status 1\n"));
  EXPECT_THAT(run.stderr_text,
              HasSubstr("pnpm dependency @morvaine-works/pi-coding-agent does not own the pi launcher\n"));
  // The package name does appear in the error message, but that goes to stderr; on stdout it could
  // only come from the list.
  EXPECT_THAT(run.stdout_text, Not(HasSubstr("pi-coding-agent"))) << "the new package was not removed again";
  // The older launcher must have its former content again, with no backup file left beside it.
  EXPECT_EQ(read_text(dir_ / "pnpm-home" / "bin" / "pi"), "#!/bin/sh\n# an older launcher\n");
  EXPECT_FALSE(fs::exists(dir_ / "pnpm-home" / "bin" / "pi.kiv-update-backup"));
}

TEST_F(InstallScriptRun, CommittingKeepsOnlyTheChosenProviderOfACommand) {
  // Two packages provide pi until the commit, whose arguments are the command, the chosen package
  // and the packages to keep. The lookup of tool runs without ||, so it must succeed with no
  // output when nothing provides the command.
  auto run = run_library(
      "pnpm add -g other-pi >/dev/null\n"
      "install_pnpm_candidate pi @morvaine-works/pi-coding-agent\n"
      "pnpm_dependency_keys_for_bin pi\n"
      "echo ---\n"
      "commit_pnpm_agent pi @morvaine-works/pi-coding-agent @morvaine-works/pi-coding-agent\n"
      "pnpm_dependency_keys_for_bin pi\n"
      "pnpm_dependency_keys_for_bin tool; echo \"tool: $?\"\n"
      "pnpm add -g @x/tool >/dev/null\n"
      "pnpm_dependency_keys_for_bin tool\n");
  ASSERT_TRUE(run.status.success()) << describe(run);
  // Compares from the first provider list onward and drops what the installs printed before it. If
  // that list is missing, find gives npos and substr throws, which fails the test.
  EXPECT_EQ(run.stdout_text.substr(run.stdout_text.find("@morvaine-works/pi-coding-agent\nother-pi\n---\n")),
            "@morvaine-works/pi-coding-agent\nother-pi\n---\n@morvaine-works/pi-coding-agent\ntool: 0\n@x/tool\n");
  EXPECT_THAT(run.stderr_text, HasSubstr("[kiv] removing other-pi...\n"));
}

TEST_F(InstallScriptRun, LookupsTellAbsentFromFailure) {
  // The launcher is overwritten with a script whose target the library cannot tell. The link made
  // at the end points at that same file, and asking for the link's target gives the file's path: a
  // symbolic link is answered from the link, whatever the file holds.
  auto run = run_library(
      "pnpm add -g @google/gemini-cli >/dev/null\n"
      "printf '#!/bin/sh\\nexec node /somewhere\\n' > /usr/local/pnpm/bin/gemini\n"
      "pnpm_dependency_path nothing-here || echo \"absent: $?\"\n"
      "pnpm_launcher_target /usr/local/pnpm/bin/gemini || echo \"unknown target: $?\"\n"
      "verify_pnpm_agent @google/gemini-cli gemini || echo \"verify: $?\"\n"
      "ln -s /usr/local/pnpm/bin/gemini /usr/local/pnpm/gemini-link\n"
      "pnpm_launcher_target /usr/local/pnpm/gemini-link\n");
  ASSERT_TRUE(run.status.success()) << describe(run);
  // Status 3 means "not found" or "cannot tell", apart from the 1 that a launcher of another
  // package gives. verify_pnpm_agent passes the 3 on.
  EXPECT_EQ(run.stdout_text, "absent: 3\nunknown target: 3\nverify: 3\n/usr/local/pnpm/bin/gemini\n");
  EXPECT_THAT(run.stderr_text, Not(HasSubstr("does not own")));
}

TEST_F(InstallScriptRun, RemovingAnObsoletePackageKeepsALauncherAnotherInstallerWrote) {
  // The package's own launcher is in /usr/local/pnpm/bin, while the file written by hand is one
  // level up at /usr/local/pnpm/pi. Removing the package may take the first and must leave the
  // second.
  auto run = run_library(
      "pnpm add -g other-pi >/dev/null\n"
      "printf '#!/bin/sh\\necho new pi\\n' > /usr/local/pnpm/pi\nchmod 755 /usr/local/pnpm/pi\n"
      "remove_legacy_pnpm_agent other-pi pi\n"
      "pnpm_dependency_path other-pi || echo \"gone: $?\"\n"
      "/usr/local/pnpm/pi\n"
      "ls /usr/local/pnpm/bin\n");
  ASSERT_TRUE(run.status.success()) << describe(run);
  // Nothing follows "new pi", so the final ls found the bin directory empty.
  EXPECT_EQ(run.stdout_text, "gone: 3\nnew pi\n");
}

}  // namespace
}  // namespace kiv
