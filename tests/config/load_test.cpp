/*
 * Tests loading from files: laying an overlay over the global file, resolving lock paths, creating
 * the starter file and deciding whether a repository's overlay may be used. Some tests call the
 * loading functions directly; the KivLoadsItsConfiguration tests run the kiv program in a
 * temporary home and check its exit code and output. An overlay that sets something needs the
 * user's trust, given by a prompt or by a digest stored in the home directory. Without a terminal
 * to ask on, an overlay that lacks it is skipped with a warning.
 */
#include "config/load.h"

#include <gtest/gtest.h>

#include "config/parse.h"
#include "crypto/sha256.h"
#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::run_kiv;
using test_support::TempDir;
using test_support::user_environment;
using test_support::write_text;

// Holds a list, a [[mount]] entry and a partly filled [clipboard] table, so that an overlay has
// something to replace, to extend and to merge with. [sandbox] ends where [[mount]] begins, which
// is why tests insert further sandbox keys just before that header.
constexpr std::string_view GLOBAL = R"([sandbox]
image = "img"
containerfile = "/c/Containerfile"
cache_dir = "/c/cache"
gitconfig_path = "/c/gitconfig"
auth_key = "/k/auth"
sign_key = "/k/sign"
passthrough_env = ["A"]
[[mount]]
host = "/global"
container = "/global"
mode = "ro"
[clipboard]
mode = "read"
approval_seconds = 7
)";

std::string failure(const ConfigResult<Config>& result) {
  return result ? std::string("(loaded)") : result.error().display();
}

// Shows the merge rules on real settings: the list ["A"] is replaced by ["B"], the overlay's mount
// is added after the global one, and the clipboard keeps mode and approval_seconds from the global
// file while taking max_bytes from the overlay.
TEST(LoadLayeredConfig, OverlayExtendsAndReplaces) {
  TempDir temp;
  write_text(temp / "global.toml", std::string(GLOBAL));
  write_text(temp / "repo/.kiv/config.toml",
             "[sandbox]\npassthrough_env = [\"B\"]\nenabled_agents = [\"pi\"]\n[[mount]]\nhost = \"/overlay\"\n"
             "container = \"/overlay\"\nmode = \"rw\"\n[clipboard]\nmax_bytes = 10\n");
  auto config = load_layered_config_files(temp / "global.toml", temp / "repo/.kiv/config.toml");
  ASSERT_TRUE(config.has_value()) << failure(config);
  EXPECT_EQ(config->passthrough_env, std::vector<std::string>{"B"});
  EXPECT_EQ(config->enabled_agents, std::vector<AgentKind>{AgentKind::pi});
  ASSERT_EQ(config->mounts.size(), 2u);
  EXPECT_EQ(config->mounts[1].host, "/overlay");
  EXPECT_EQ(config->clipboard.mode, ClipboardMode::read);
  EXPECT_EQ(config->clipboard.approval_seconds, 7u);
  EXPECT_EQ(config->clipboard.max_bytes, 10u);
}

// A value of the wrong type is reported under the global file's name, even though the overlay
// supplied it here. Broken syntax or a missing file is reported under the overlay's own name.
TEST(LoadLayeredConfig, ErrorsNameTheRightFile) {
  TempDir temp;
  write_text(temp / "global.toml", std::string(GLOBAL));
  write_text(temp / "bad-type.toml", "[clipboard]\nmax_bytes = \"big\"\n");
  auto typed = load_layered_config_files(temp / "global.toml", temp / "bad-type.toml");
  EXPECT_TRUE(failure(typed).starts_with("invalid TOML in " + (temp / "global.toml").string() + ": "))
      << failure(typed);

  write_text(temp / "broken.toml", "[sandbox\n");
  auto broken = load_layered_config_files(temp / "global.toml", temp / "broken.toml");
  EXPECT_TRUE(failure(broken).starts_with("invalid TOML in " + (temp / "broken.toml").string() + ": "));

  auto missing = load_layered_config_files(temp / "global.toml", temp / "missing.toml");
  EXPECT_EQ(failure(missing),
            "failed to read " + (temp / "missing.toml").string() + ": No such file or directory (os error 2)");

  // The single byte e9 is a letter in Latin-1 but an incomplete sequence in UTF-8. The error is a
  // failure to read the file, not a TOML error.
  write_text(temp / "latin1.toml", "x = \"\xe9\"\n");
  EXPECT_EQ(failure(load_layered_config(temp / "latin1.toml", std::nullopt)),
            "failed to read " + (temp / "latin1.toml").string() + ": stream did not contain valid UTF-8");
}

TEST(LoadLayeredConfig, LockPathsResolveAgainstTheFileThatNamedThem) {
  TempDir temp;
  std::string global(GLOBAL);
  // Inserted before [[mount]] so that the key still belongs to [sandbox]. The file it names is
  // never created.
  global.insert(global.find("[[mount]]"), "agent_provider_lock = \"nope.json\"\n");
  write_text(temp / "global/config.toml", global);
  write_text(temp / "repo/.kiv/config.toml", "[sandbox]\ntool_download_lock = \"tools.json\"\n");
  auto config = load_layered_config_files(temp / "global/config.toml", temp / "repo/.kiv/config.toml");
  // Both locks are missing at this point, and the tool lock is reported first. Its path starts at
  // repo/.kiv because the overlay named it.
  EXPECT_EQ(failure(config), "[sandbox].tool_download_lock could not read '" +
                                 (temp / "repo/.kiv/tools.json").string() +
                                 "': No such file or directory (os error 2)");
  // With a valid tool lock in place, loading gets as far as the agent lock. That path starts at
  // global/, although both keys end up in one merged table.
  write_text(temp / "repo/.kiv/tools.json", std::string(default_tool_download_lock_text()));
  config = load_layered_config_files(temp / "global/config.toml", temp / "repo/.kiv/config.toml");
  EXPECT_EQ(failure(config), "[sandbox].agent_provider_lock could not read '" + (temp / "global/nope.json").string() +
                                 "': No such file or directory (os error 2)");
}

TEST(LoadConfig, ReturnsItsNotesAndErrorsInsteadOfPrintingThem) {
  TempDir home;
  const std::filesystem::path created = home / "kiv/config.toml";
  ConfigLoad loaded;
  // Facts left at their defaults stand for a run outside a repository, so no overlay takes part.
  GitRepositoryQuery outside(GitRepositoryFacts{});
  std::string printed =
      test_support::capture_stderr([&] { loaded = load_config(created, never_ask_trust_prompt(), outside); });
  // load_config hands its notes back in `warnings` and leaves the printing to its caller, so
  // nothing may reach stderr here.
  EXPECT_EQ(printed, "");
  ASSERT_TRUE(loaded.config.has_value()) << loaded.config.error();
  EXPECT_EQ(loaded.warnings.lines,
            (std::vector<std::string>{"Created default config: " + created.string(),
                                      "Every agent is enabled in it: pi, claude, codex, gemini, opencode. Take the "
                                      "ones you do not use out of [sandbox].enabled_agents with `kiv config`."}));
  // What the note says of the starter holds: it enables every agent.
  EXPECT_EQ(loaded.config->enabled_agents, (std::vector<AgentKind>{AgentKind::pi, AgentKind::claude, AgentKind::codex,
                                                                   AgentKind::gemini, AgentKind::opencode}));

  // The same `loaded` object is assigned again. The empty warnings checked below show that the
  // notes of the first load do not carry over.
  write_text(home / "broken.toml", "[sandbox\n");
  printed = test_support::capture_stderr(
      [&] { loaded = load_config(home / "broken.toml", never_ask_trust_prompt(), outside); });
  EXPECT_EQ(printed, "");
  ASSERT_FALSE(loaded.config.has_value());
  EXPECT_NE(loaded.config.error().find((home / "broken.toml").string()), std::string::npos) << loaded.config.error();
  EXPECT_TRUE(loaded.warnings.empty());
}

TEST(KivLoadsItsConfiguration, CreatesTheStarterFileOnFirstUse) {
  TempDir home;
  // No --config is given, so the file is looked for under the temporary home. The exit code of the
  // doctor is not checked; the created file and the start of stderr are.
  auto result = run_kiv({"doctor"}, user_environment(home.path()));
  std::filesystem::path created = home / ".config/kiv/config.toml";
  EXPECT_EQ(read_text(created), std::string(starter_config_text()));
  EXPECT_TRUE(result.stderr_text.starts_with("Created default config: " + created.string() + "\nEvery agent is "
                                             "enabled in it: "))
      << result.stderr_text;
}

TEST(KivLoadsItsConfiguration, BrokenConfigurationExitsTwoWithTheMessage) {
  TempDir home;
  write_text(home / "broken.toml", "[sandbox]\nimage = 3\n");
  // Code 2 means that the configuration did not load. The complete stderr is compared, so for
  // `update` this also shows that no deprecation warning is printed when loading fails.
  for (std::string command : {"update-image", "update-agents", "update"}) {
    auto result = run_kiv({command, "--config", (home / "broken.toml").string()}, user_environment(home.path()));
    EXPECT_EQ(result.status.code, 2) << command;
    EXPECT_EQ(result.stderr_text, "error: invalid TOML in " + (home / "broken.toml").string() +
                                      ": invalid type: integer `3`, expected a string\nin `sandbox.image`\n\n");
  }
  auto node = run_kiv({"node", "list", "--config", (home / "broken.toml").string()}, user_environment(home.path()));
  EXPECT_EQ(node.status.code, 2);
}

TEST(KivLoadsItsConfiguration, UnusablePaths) {
  TempDir home;
  // An ordinary file stands where the configuration's directory would have to be, so the starter
  // file cannot be created.
  write_text(home / "file", "");
  auto blocked =
      run_kiv({"update-image", "--config", (home / "file/config.toml").string()}, user_environment(home.path()));
  EXPECT_EQ(blocked.status.code, 2);
  EXPECT_TRUE(blocked.stderr_text.starts_with("error: could not create default config: ")) << blocked.stderr_text;

  // A directory with the name of the configuration file does exist, so no starter is created and
  // the failure comes from reading it.
  std::filesystem::create_directories(home / "dir.toml");
  auto directory = run_kiv({"update-image", "--config", (home / "dir.toml").string()}, user_environment(home.path()));
  EXPECT_EQ(directory.status.code, 2);
  EXPECT_EQ(directory.stderr_text,
            "error: failed to read " + (home / "dir.toml").string() + ": Is a directory (os error 21)\n");
}

// After a `kiv tools` save the lock pins only the agents chosen there. A misspelt
// `enabled_agents` leaves the five defaults enabled, which that lock then refuses: the doctor
// names the misspelling before the error, which says the ways on.
TEST(KivLoadsItsConfiguration, TheDoctorNamesUnknownKeysAndTablesBeforeTheErrorTheyMayCause) {
  TempDir home;
  // The lock's name contains the digest of its contents, so this text and the one written below
  // must stay the same. An empty list pins no agent.
  const std::string lock_name = "agent-providers." + sha256_hex("[]\n") + ".lock.json";
  write_text(home / lock_name, "[]\n");
  const std::filesystem::path file = home / "config.toml";
  std::string text(GLOBAL);
  // The first two keys still fall into [sandbox]; the [sandbx] header then opens a table that kiv
  // does not know. Because enabled_agent is misspelt, its empty list has no effect and the
  // defaults remain enabled.
  text.insert(text.find("[[mount]]"),
              "agent_provider_lock = \"" + lock_name + "\"\nenabled_agent = []\n[sandbx]\nimage = \"other\"\n");
  write_text(file, text);
  auto result = run_kiv({"doctor", "--config", file.string()}, user_environment(home.path()));
  EXPECT_EQ(result.status.code, 2);
  // Loading failed, so there is no report on stdout, and the warnings go to stderr ahead of the
  // error. The error names pi because it is the first of the default agents.
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_EQ(result.stderr_text,
            "warning: unknown key [sandbox].enabled_agent in " + file.string() +
                " (nearest known: [sandbox].enabled_agents); kiv ignores it\n"
                "warning: unknown table [sandbx] in " +
                file.string() +
                " (nearest known: [sandbox]); kiv ignores it\n"
                "error: [sandbox].enabled_agents includes 'pi' but the agent provider lock does not; choose pi in "
                "`kiv tools <catalog.json>`, or remove [sandbox].agent_provider_lock to use the built-in providers\n");

  // Other commands load the same file without a word about them.
  auto update = run_kiv({"update-image", "--config", file.string()}, user_environment(home.path()));
  EXPECT_EQ(update.status.code, 2);
  EXPECT_EQ(update.stderr_text.find("unknown"), std::string::npos) << update.stderr_text;

  // Loaded, the configuration's report begins its Config section with them. The doctor
  // writes the image build files: every path lies in the test's directory.
  const std::string h = home.path().string();
  // The correctly spelt enabled_agents is now present next to the misspelt key and no lock is
  // named, so this file loads.
  write_text(file, "[sandbox]\nimage = \"img\"\ncontainerfile = \"" + h + "/build/Containerfile\"\ncache_dir = \"" +
                       h + "/cache\"\ngitconfig_path = \"" + h + "/gitconfig\"\nauth_key = \"" + h +
                       "/auth\"\nsign_key = \"" + h + "/sign\"\nenabled_agents = []\nenabled_agent = []\n"
                       "[sandbx]\nimage = \"other\"\n");
  auto loaded = run_kiv({"doctor", "--config", file.string()}, user_environment(home.path()));
  // After a successful load the same findings move to stdout, directly below the Config heading
  // and marked [WARN]. stderr must not repeat them.
  EXPECT_NE(loaded.stdout_text.find("\n== Config ==\n[WARN] unknown key [sandbox].enabled_agent in " + file.string() +
                                    " (nearest known: [sandbox].enabled_agents); kiv ignores it\n"
                                    "[WARN] unknown table [sandbx] in " +
                                    file.string() + " (nearest known: [sandbox]); kiv ignores it\n"),
            std::string::npos)
      << loaded.stdout_text;
  EXPECT_EQ(loaded.stderr_text.find("unknown"), std::string::npos) << loaded.stderr_text;
}

// An overlay that sets nothing changes nothing: there is nothing to trust, and the run asks
// nothing and warns of nothing. One that sets anything at all is still asked about.
TEST(ResolveTrustedRepoOverlay, AnOverlayThatSetsNothingIsNeverAskedAbout) {
  struct Case {
    std::string text;
    bool asked;
  };
  // Comments and empty tables set nothing, even when nested. `mount = []` does set a value, though
  // an empty one, so it is asked about. Text that does not parse cannot be shown to set nothing
  // and is asked about as well.
  const std::vector<Case> cases = {
      {"", false},
      {"# my notes\n\n", false},
      {"[sandbox]\n# image = \"x\"\n", false},
      {"[sandbox.inner]\n[browser]\n", false},
      {"[sandbox]\nimage = \"x\"\n", true},
      {"mount = []\n", true},
      {"[sandbox\n", true},
  };
  for (const Case& c : cases) {
    TempDir home;
    std::filesystem::path repo = std::filesystem::canonical(home.path()) / "repo";
    test_support::make_repository(repo);
    write_text(repo / ".kiv/config.toml", c.text);
    write_text(home / "config.toml", std::string(GLOBAL));
    GitRepositoryFacts git;
    git.inside_work_tree = true;
    git.top_level = repo;
    bool asked = false;
    // Records that it was called and returns a default answer. For the cases that do ask, the test
    // looks at the question alone and not at what follows from the answer.
    TrustPrompt prompt = [&asked](const TrustQuestion&, Warnings&) {
      asked = true;
      return TrustAnswer{};
    };
    Warnings warnings;
    auto overlay =
        resolve_trusted_repo_overlay(git, home / "config.toml", home / "trusted.txt", prompt, warnings);
    ASSERT_TRUE(overlay.has_value()) << c.text;
    EXPECT_EQ(asked, c.asked) << c.text;
    if (!c.asked) {
      EXPECT_TRUE(warnings.empty()) << c.text;
      // The outer result tells whether resolving failed, the inner one whether there is an overlay
      // to use. An overlay that sets nothing is still handed back, with its text exactly as
      // written, comments included.
      ASSERT_TRUE(overlay->has_value()) << c.text;
      EXPECT_EQ((*overlay)->text, c.text);
    }
  }
}

TEST(KivLoadsItsConfiguration, UpdateWarnsOnlyAfterASuccessfulLoad) {
  TempDir home;
  // The home is empty, so the starter file is created and loads, and the deprecation warning
  // follows. The test with the broken configuration covers the other half of the name.
  auto result = run_kiv({"update"}, user_environment(home.path()));
  EXPECT_NE(result.stderr_text.find("warning: `kiv update` is deprecated; use `kiv update-image` instead.\n"),
            std::string::npos);
}

TEST(KivLoadsItsConfiguration, UntrustedOverlayWithoutATerminalIsSkipped) {
  TempDir home;
  // The warning shows the repository with links in its path resolved, so the expected path has to
  // be resolved as well, in case the temporary directory is reached through a link.
  std::filesystem::path repo = std::filesystem::canonical(home.path()) / "repo";
  test_support::make_repository(repo);
  // An empty image would stop the load with code 2 if this overlay were used. Code 1 at the end
  // therefore shows that it was left out.
  write_text(repo / ".kiv/config.toml", "[sandbox]\nimage = \"\"\n");
  CaptureOptions options;
  options.environment = user_environment(home.path());
  // The overlay is found from the directory in which kiv starts, so the program is run inside the
  // repository through run_captured.
  options.working_directory = repo.string();
  auto result = run_captured({KIV_BINARY, "doctor"}, options);
  ASSERT_TRUE(result.has_value());
  EXPECT_NE(
      result->stderr_text.find("warning: repo-local KIV config present at " + (repo / ".kiv/config.toml").string() +
                               ", but no interactive terminal is available to confirm trust; skipping it\n"),
      std::string::npos);
  EXPECT_EQ(result->status.code, 1);  // loaded without the (broken) overlay; the handler ran
}

TEST(KivLoadsItsConfiguration, ATrustedOverlayThatChangedIsSkippedWithoutATerminal) {
  TempDir home;
  std::filesystem::path repo = std::filesystem::canonical(home.path()) / "repo";
  test_support::make_repository(repo);
  write_text(repo / ".kiv/config.toml", "[sandbox]\n");
  // Each line of the trust file holds the digest of an overlay's bytes and the repository it
  // belongs to. The digest here is that of the text written just above, so both must change
  // together.
  write_text(home / ".config/kiv/trusted-repo-overlays.txt",
             "sha256:" + sha256_hex("[sandbox]\n") + " " + repo.string() + "\n");
  CaptureOptions options;
  options.environment = user_environment(home.path());
  options.working_directory = repo.string();
  auto trusted = run_captured({KIV_BINARY, "doctor"}, options);
  ASSERT_TRUE(trusted.has_value());
  // With unchanged content the run says nothing about the overlay. The second run uses the same
  // home, so it meets the same trust file.
  EXPECT_EQ(trusted->stderr_text.find("repo-local"), std::string::npos) << trusted->stderr_text;

  // The sandbox can write the repository: a changed overlay is not the one the user trusted.
  write_text(repo / ".kiv/config.toml", "[sandbox]\nimage = \"\"\n");
  auto changed = run_captured({KIV_BINARY, "doctor"}, options);
  ASSERT_TRUE(changed.has_value());
  // The repository is listed but with another digest, so the wording differs from that for an
  // overlay never trusted before. The new content has an empty image, which would be an error if
  // it were used.
  EXPECT_NE(changed->stderr_text.find("warning: repo-local KIV config at " + (repo / ".kiv/config.toml").string() +
                                      " is not the content you trusted, and no interactive terminal is available to "
                                      "confirm trust again; skipping it\n"),
            std::string::npos)
      << changed->stderr_text;
  // A second warning follows, which says that the overlay is skipped.
  EXPECT_NE(changed->stderr_text.find("warning: skipping untrusted repo-local KIV config: "), std::string::npos);
}

}  // namespace
}  // namespace kiv
