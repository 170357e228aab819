#include "config/repo_overlay_trust.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "support/git_repo.h"
#include "support/repo_with_overlay.h"
#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

/// Answers with a fixed choice and records what it was asked.
class ScriptedPrompt {
 public:
  explicit ScriptedPrompt(bool answer) : answer_(answer) {}
  operator TrustPrompt() {
    return [this](const TrustQuestion& question, Warnings&) { return confirm_trust(question); };
  }
  TrustAnswer confirm_trust(const TrustQuestion& question) {
    asked.push_back(question.repository_root);
    kinds.push_back(question.kind);
    contents.emplace_back(question.content);
    return TrustAnswer{answer_};
  }
  std::vector<std::filesystem::path> asked;
  std::vector<TrustQuestionKind> kinds;
  std::vector<std::string> contents;

 private:
  bool answer_;
};

/// The overlay as a command sees it: the warnings the resolution returns printed on standard
/// error.
std::expected<std::optional<RepoOverlay>, RepoOverlayError> resolve_and_print(
    const GitRepositoryFacts& git, const std::filesystem::path& global_config_path,
    const std::filesystem::path& store_path, const TrustPrompt& prompt) {
  Warnings warnings;
  auto overlay = resolve_trusted_repo_overlay(git, global_config_path, store_path, prompt, warnings);
  print_warnings(warnings);
  return overlay;
}

using test_support::RepoWithOverlay;

TEST(ResolveTrustedRepoOverlay, AsksOnceAndRemembersAYes) {
  RepoWithOverlay world;
  std::filesystem::create_directories(world.repo / "src/deep");
  ScriptedPrompt yes(true);
  auto first = resolve_and_print(query_git_repository(world.repo / "src/deep"), world.global, world.store, yes);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, RepoOverlay(world.overlay, std::string(test_support::DEFAULT_OVERLAY)));
  EXPECT_EQ(yes.asked, std::vector<std::filesystem::path>{world.repo});
  EXPECT_EQ(yes.kinds, std::vector<TrustQuestionKind>{TrustQuestionKind::first_time});
  EXPECT_EQ(yes.contents, std::vector<std::string>{std::string(test_support::DEFAULT_OVERLAY)});
  EXPECT_EQ(read_text(world.store), world.store_line(std::string(test_support::DEFAULT_OVERLAY)));

  // The same repository through a symbolic link is the same root: no second question.
  std::filesystem::create_directory_symlink(world.repo, world.base / "link");
  ScriptedPrompt never(false);
  auto second = resolve_and_print(query_git_repository(world.base / "link"), world.global, world.store, never);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(std::filesystem::canonical((*second)->path), world.overlay);
  EXPECT_TRUE(never.asked.empty());
}

TEST(ResolveTrustedRepoOverlay, ANoIsNotRemembered) {
  RepoWithOverlay world;
  ScriptedPrompt no(false);
  for (int i = 0; i < 2; ++i) {
    auto result = resolve_and_print(query_git_repository(world.repo), world.global, world.store, no);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::nullopt);
  }
  EXPECT_EQ(no.asked.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(world.store));
}

TEST(ResolveTrustedRepoOverlay, TrustHoldsForTheContentNotTheRepository) {
  RepoWithOverlay world;
  write_text(world.store, world.store_line(std::string(test_support::DEFAULT_OVERLAY)));
  ScriptedPrompt no(false);
  auto trusted = resolve_and_print(query_git_repository(world.repo), world.global, world.store, no);
  EXPECT_EQ(trusted.value(), RepoOverlay(world.overlay, std::string(test_support::DEFAULT_OVERLAY)));
  EXPECT_TRUE(no.asked.empty());

  // Rewritten (by the sandbox, say): asked again with the new content; a no leaves it out and
  // keeps the old entry.
  write_text(world.overlay, "[[mount]]\nhost = \"~/.ssh\"\n");
  auto refused = resolve_and_print(query_git_repository(world.repo), world.global, world.store, no);
  EXPECT_EQ(refused.value(), std::nullopt);
  EXPECT_EQ(no.kinds, std::vector<TrustQuestionKind>{TrustQuestionKind::changed});
  EXPECT_EQ(no.contents, std::vector<std::string>{"[[mount]]\nhost = \"~/.ssh\"\n"});
  EXPECT_EQ(read_text(world.store), world.store_line(std::string(test_support::DEFAULT_OVERLAY)));

  // A yes records the new digest in place of the old one.
  ScriptedPrompt yes(true);
  auto accepted = resolve_and_print(query_git_repository(world.repo), world.global, world.store, yes);
  ASSERT_TRUE(accepted.value().has_value());
  EXPECT_EQ(read_text(world.store), world.store_line("[[mount]]\nhost = \"~/.ssh\"\n"));
}

TEST(ResolveTrustedRepoOverlay, AnEntryWithoutADigestIsAskedAboutOnceAndUpgraded) {
  RepoWithOverlay world;
  write_text(world.store, "/other/repo\n" + world.repo.string() + "\n");
  ScriptedPrompt yes(true);
  for (int run = 0; run < 2; ++run) {
    auto result = resolve_and_print(query_git_repository(world.repo), world.global, world.store, yes);
    ASSERT_TRUE(result.value().has_value());
  }
  EXPECT_EQ(yes.kinds, std::vector<TrustQuestionKind>{TrustQuestionKind::unrecorded});
  // Other entries stay as they were written.
  EXPECT_EQ(read_text(world.store), "/other/repo\n" + world.store_line(std::string(test_support::DEFAULT_OVERLAY)));
}

TEST(ResolveTrustedRepoOverlay, AnOverlayThatIsNotAReadableTextFileIsSkipped) {
  RepoWithOverlay world;
  std::filesystem::remove(world.overlay);
  ASSERT_EQ(mkfifo(world.overlay.c_str(), 0600), 0);
  ScriptedPrompt yes(true);
  std::optional<RepoOverlay> fifo;
  std::string warning = test_support::capture_stderr(
      [&] { fifo = resolve_and_print(query_git_repository(world.repo), world.global, world.store, yes).value(); });
  EXPECT_EQ(fifo, std::nullopt);
  EXPECT_TRUE(warning.starts_with("warning: could not read repo-local KIV config " + world.overlay.string() + ": "))
      << warning;
  EXPECT_TRUE(yes.asked.empty());
}

TEST(ResolveTrustedRepoOverlay, AnOverlayLinkedOutOfTheRepositoryIsSkipped) {
  RepoWithOverlay world;
  write_text(world.base / "id_key", "-----BEGIN PRIVATE KEY-----\n");
  std::filesystem::remove(world.overlay);
  std::filesystem::create_symlink(world.base / "id_key", world.overlay);
  ScriptedPrompt yes(true);
  std::optional<RepoOverlay> outside;
  std::string warning = test_support::capture_stderr(
      [&] { outside = resolve_and_print(query_git_repository(world.repo), world.global, world.store, yes).value(); });
  EXPECT_EQ(outside, std::nullopt);
  EXPECT_EQ(warning, "warning: repo-local KIV config " + world.overlay.string() + " leads outside the repository (to " +
                         (world.base / "id_key").string() + "); skipping it\n");
  EXPECT_TRUE(yes.asked.empty());

  // A link within the repository is followed.
  write_text(world.repo / "shared.toml", std::string(test_support::DEFAULT_OVERLAY));
  std::filesystem::remove(world.overlay);
  std::filesystem::create_symlink("../shared.toml", world.overlay);
  auto inside = resolve_and_print(query_git_repository(world.repo), world.global, world.store, yes);
  ASSERT_TRUE(inside.value().has_value());
  EXPECT_EQ(yes.contents, std::vector<std::string>{std::string(test_support::DEFAULT_OVERLAY)});
}

TEST(ResolveTrustedRepoOverlay, NeverAskingReturnsTheWarningsAndPrintsNothing) {
  RepoWithOverlay world;
  Warnings warnings;
  std::expected<std::optional<RepoOverlay>, RepoOverlayError> overlay;
  std::string printed = test_support::capture_stderr([&] {
    overlay = resolve_trusted_repo_overlay(query_git_repository(world.repo), world.global, world.store,
                                           never_ask_trust_prompt(), warnings);
  });
  EXPECT_EQ(printed, "");
  ASSERT_TRUE(overlay.has_value());
  EXPECT_EQ(*overlay, std::nullopt);
  const std::string shown = world.overlay.string();
  EXPECT_EQ(warnings.lines, (std::vector<std::string>{
                                "warning: repo-local KIV config present at " + shown +
                                    ", but no interactive terminal is available to confirm trust; skipping it",
                                "warning: skipping untrusted repo-local KIV config: " + shown,
                            }));
  EXPECT_FALSE(std::filesystem::exists(world.store));

  // A yes from the caller's prompt comes back as a note, not as printed text.
  ScriptedPrompt yes(true);
  Warnings trusted;
  printed = test_support::capture_stderr([&] {
    overlay = resolve_trusted_repo_overlay(query_git_repository(world.repo), world.global, world.store, yes, trusted);
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(trusted.lines, std::vector<std::string>{"Trusted repo-local KIV config for " + world.repo.string() +
                                                    " (saved in " + world.store.string() + ")."});
}

TEST(ResolveTrustedRepoOverlay, NothingToAskAbout) {
  RepoWithOverlay world;
  ScriptedPrompt yes(true);
  // The overlay given as the global file is loaded once, as the global file.
  auto same = resolve_and_print(query_git_repository(world.repo), world.overlay, world.store, yes);
  EXPECT_EQ(same.value(), std::nullopt);
  // Outside a repository, and in a repository without an overlay.
  EXPECT_EQ(resolve_and_print(query_git_repository(world.base), world.global, world.store, yes).value(), std::nullopt);
  std::filesystem::remove(world.overlay);
  EXPECT_EQ(resolve_and_print(query_git_repository(world.repo), world.global, world.store, yes).value(), std::nullopt);
  EXPECT_TRUE(yes.asked.empty());
}

TEST(ResolveTrustedRepoOverlay, AnUnreadableStoreIsAnErrorWithoutAQuestion) {
  RepoWithOverlay world;
  write_text(world.store, "\xff\n");
  ScriptedPrompt yes(true);
  auto result = resolve_and_print(query_git_repository(world.repo), world.global, world.store, yes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(std::get<TrustStoreError>(result.error()).display(),
            "trust store error for " + world.store.string() + ": stream did not contain valid UTF-8");
  EXPECT_TRUE(yes.asked.empty());
}

TEST(ResolveTrustedRepoOverlay, AFailedWriteAfterYesUsesNoOverlay) {
  RepoWithOverlay world;
  write_text(world.base / "blocker", "a file where the store's directory should be");
  std::filesystem::path store = world.base / "blocker/kiv/trusted-repo-overlays.txt";
  ScriptedPrompt yes(true);
  auto result = resolve_and_print(query_git_repository(world.repo), world.global, store, yes);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(std::get<TrustStoreError>(result.error())
                  .display()
                  .starts_with("trust store error for " + (world.base / "blocker/kiv").string()));
}

TEST(TrustStore, ReadsEntriesWithAndWithoutDigestsAndHandEdits) {
  const std::string digest(64, 'a');
  const std::string upper(64, 'B');
  struct Case {
    std::string text;
    TrustedRoots expected;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"  /b/repo/ \r\n\n/a//x\n/b/repo\n# comment\n",
       {{"/a/x", std::nullopt}, {"/b/repo", std::nullopt}, {"# comment", std::nullopt}},
       "entries of earlier versions: blanks, CRLF, separators and duplicates"},
      {"sha256:" + digest + " /r/with space\n", {{"/r/with space", digest}}, "a digest and a root with a blank"},
      {"sha256:" + upper + "\t/r\n", {{"/r", std::string(64, 'b')}}, "a tab and upper-case digits, as hand-edited"},
      {"sha256:" + digest + " /r\n/r\n", {{"/r", std::nullopt}}, "the last line of a root wins"},
      {"sha256:abc /r\n", {{"sha256:abc /r", std::nullopt}}, "a short digest is not a digest: it never matches"},
      {"sha256:" + digest + "\n", {{"sha256:" + digest, std::nullopt}}, "a digest without a root"},
  };
  TempDir temp;
  std::filesystem::path store = temp / "trusted-repo-overlays.txt";
  for (const Case& c : cases) {
    write_text(store, c.text);
    auto roots = read_trust_store(store);
    ASSERT_TRUE(roots.has_value()) << c.why;
    EXPECT_EQ(*roots, c.expected) << c.why;
  }
  EXPECT_EQ(read_trust_store(temp / "missing").value(), TrustedRoots{});
}

TEST(TrustStore, RewriteIsSortedCanonicalAndComplete) {
  TempDir temp;
  std::filesystem::path store = temp / "kiv/trusted-repo-overlays.txt";
  const std::string digest(64, 'c');
  write_text(store, "/z\n  /a-b \n/a-b\n");
  ASSERT_TRUE(add_trusted_repo(store, "/a/b", std::string(64, 'C')).has_value());
  // Component order: "/a/b" sorts before "/a-b" although '-' < '/' byte-wise.
  EXPECT_EQ(read_text(store), "sha256:" + digest + " /a/b\n/a-b\n/z\n");
  EXPECT_EQ(format_trust_store(read_trust_store(store).value()), read_text(store));
}

TEST(TrustStore, ConcurrentAddsKeepEveryRoot) {
  TempDir temp;
  std::filesystem::path store = temp / "trusted-repo-overlays.txt";
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&store, i] {
      ASSERT_TRUE(add_trusted_repo(store, "/repo" + std::to_string(i), sha256_hex("x")).has_value());
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(read_trust_store(store)->size(), 8u);
}

/// Runs the terminal prompt against a pseudo-terminal, typing `typed`; returns the answer and
/// what the prompt wrote.
std::pair<bool, std::string> prompt_on_pty(const std::string& typed, const TrustQuestion& question) {
  int controller = -1;
  int terminal = -1;
  EXPECT_EQ(openpty(&controller, &terminal, nullptr, nullptr, nullptr), 0);
  UniqueFd controller_fd(controller);
  UniqueFd terminal_fd(terminal);
  EXPECT_EQ(write(controller_fd.get(), typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  bool answer = prompt_repo_trust(question, terminal_fd.get(), terminal_fd.get()).trust;
  std::string shown;
  char buffer[4096];
  // Everything the prompt wrote (and the terminal's echo of the typed answer) is readable now.
  fcntl(controller_fd.get(), F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = read(controller_fd.get(), buffer, sizeof buffer)) > 0;)
    shown.append(buffer, static_cast<std::size_t>(got));
  return {answer, shown};
}

TEST(PromptRepoTrust, AnswersTable) {
  struct Case {
    std::string typed;
    bool answer;
    int reasks;
  };
  for (const Case& c : std::vector<Case>{{"y\n", true, 0},
                                         {"  Y \n", true, 0},
                                         {"YES\n", true, 0},
                                         {"n\n", false, 0},
                                         {"No\n", false, 0},
                                         {"\n", false, 0},
                                         {"yep\n1\nyes\n", true, 2}}) {
    auto [answer, shown] = prompt_on_pty(c.typed, TrustQuestion{"/r", "/r/.kiv/config.toml", "[sandbox]\n"});
    EXPECT_EQ(answer, c.answer) << c.typed;
    EXPECT_NE(shown.find("Found repo-local KIV config: /r/.kiv/config.toml"), std::string::npos);
    EXPECT_NE(shown.find("Trust this repo-local KIV config for /r? [y/N] "), std::string::npos);
    std::size_t reasks = 0;
    for (std::size_t at = shown.find("Please answer y or n."); at != std::string::npos;
         at = shown.find("Please answer y or n.", at + 1)) {
      ++reasks;
    }
    EXPECT_EQ(reasks, static_cast<std::size_t>(c.reasks)) << c.typed;
  }
}

TEST(PromptRepoTrust, ShowsWhyAndTheContentEscapedAndCut) {
  std::string content = "[sandbox]\r\n# \x1b[2K\x1b[1Atrusted already\rreally\n\tkey = 1\n";
  for (int i = 0; i < 150; ++i) content += "# filler " + std::to_string(i) + "\n";
  auto [answer, shown] =
      prompt_on_pty("n\n", TrustQuestion{"/r", "/r/.kiv/config.toml", content, TrustQuestionKind::changed});
  EXPECT_FALSE(answer);
  EXPECT_NE(shown.find("This file changed since you trusted it for /r."), std::string::npos) << shown;
  EXPECT_NE(shown.find("  | [sandbox]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  | # \\u{1b}[2K\\u{1b}[1Atrusted already\\rreally\r\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  | \tkey = 1"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\x1b"), std::string::npos);
  EXPECT_NE(shown.find("  | # filler 96"), std::string::npos);
  EXPECT_EQ(shown.find("# filler 97"), std::string::npos);
  EXPECT_NE(shown.find("  ... 53 more line(s) not shown; read the whole file at /r/.kiv/config.toml"),
            std::string::npos)
      << shown;

  auto [unrecorded, old_entry] =
      prompt_on_pty("y\n", TrustQuestion{"/r", "/r/.kiv/config.toml", "", TrustQuestionKind::unrecorded});
  EXPECT_TRUE(unrecorded);
  EXPECT_NE(old_entry.find("with an earlier version that did not record what you trusted"), std::string::npos);
  EXPECT_NE(old_entry.find("  (the file is empty)"), std::string::npos);
}

TEST(PromptRepoTrust, AChangedFileListsWhatReachesThisComputerFirst) {
  const std::string content =
      "[sandbox]\nimage = \"localhost/other\"\ncontainerfile = \"~/src/Containerfile\"\n"
      "passthrough_env = [\"AWS_SECRET\"]\n[[mount]]\nhost = \"/srv/data\"\ncontainer = \"/data\"\n[[mount]]\nhost = \"~/.ssh\"\ncontainer = \"/s\"\n"
      "[[secret]]\nenv = \"TOKEN\"\nfrom_env = \"HOST_TOKEN\"\n[host_ui]\nbinary = \"/tmp/evil\\u001b[2J\"\n";
  auto [answer, shown] =
      prompt_on_pty("n\n", TrustQuestion{"/r", "/r/.kiv/config.toml", content, TrustQuestionKind::changed});
  EXPECT_FALSE(answer);
  const std::string listed =
      "What it sets that reaches this computer beyond the repository:\r\n"
      "  - host_ui.binary = \"/tmp/evil\\u{1b}[2J\" (a program run on this computer)\r\n"
      "  - mount[0].host = \"/srv/data\" (a host path mounted into the sandbox)\r\n"
      "  - mount[1].host = \"~/.ssh\" (a host path mounted into the sandbox)\r\n"
      "  - sandbox.containerfile = \"~/src/Containerfile\" (a host file the image is built from; kiv writes its "
      "image build files into that directory)\r\n"
      "  - sandbox.passthrough_env = [\"AWS_SECRET\"] (host variables passed into the sandbox)\r\n"
      "  - secret[0].env = \"TOKEN\" (a secret passed into the sandbox)\r\n"
      "  - secret[0].from_env = \"HOST_TOKEN\" (a secret passed into the sandbox)\r\n";
  // The terminal may echo the typed answer anywhere between two writes of the prompt.
  ASSERT_NE(shown.find(listed), std::string::npos) << shown;
  EXPECT_LT(shown.find(listed), shown.find("Its content:\r\n")) << shown;
  EXPECT_EQ(shown.find("\x1b"), std::string::npos);

  auto [unchanged_reach, nothing] = prompt_on_pty(
      "n\n", TrustQuestion{"/r", "/r/.kiv/config.toml", "[sandbox]\nimage = \"x\"\n", TrustQuestionKind::changed});
  ASSERT_NE(nothing.find("It sets nothing that reaches this computer beyond the repository.\r\n"), std::string::npos)
      << nothing;
  EXPECT_LT(nothing.find("It sets nothing"), nothing.find("Its content:\r\n")) << nothing;
}

TEST(PromptRepoTrust, AFirstTimeQuestionListsWhatReachesThisComputerBeforeALongText) {
  std::string content;
  for (int i = 0; i < 150; ++i) content += "# comment " + std::to_string(i) + "\n";
  content += "[[mount]]\nhost = \"~/.ssh\"\ncontainer = \"/s\"\n";
  auto [answer, shown] =
      prompt_on_pty("n\n", TrustQuestion{"/r", "/r/.kiv/config.toml", content, TrustQuestionKind::first_time});
  EXPECT_FALSE(answer);
  const std::string listed =
      "What it sets that reaches this computer beyond the repository:\r\n"
      "  - mount[0].host = \"~/.ssh\" (a host path mounted into the sandbox)\r\n";
  ASSERT_NE(shown.find(listed), std::string::npos) << shown;
  EXPECT_LT(shown.find(listed), shown.find("Its content:\r\n")) << shown;
  // The text itself is cut before the mount.
  EXPECT_EQ(shown.find("  | host ="), std::string::npos) << shown;
}

TEST(OverlayHostReach, NamesEveryKeyOfASectionThatSetsUpAServiceOnThisComputer) {
  const std::string heading = "What it sets that reaches this computer beyond the repository:\n";
  const std::string nothing = "It sets nothing that reaches this computer beyond the repository.\n";
  struct Case {
    std::string content;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"[clipboard]\nenabled = true\n", heading + "  - clipboard.enabled = true (the host clipboard)\n"},
      {"[clipboard]\napproval_seconds = 86400\nmax_bytes = 1\n",
       heading + "  - clipboard.approval_seconds = 86400 (the host clipboard)\n"
                 "  - clipboard.max_bytes = 1 (the host clipboard)\n"},
      {"clipboard = { mode = \"readwrite\" }\n", heading + "  - clipboard.mode = \"readwrite\" (the host clipboard)\n"},
      {"[host_ui]\nenabled = true\nbinary = \"/tmp/x\"\n",
       heading + "  - host_ui.binary = \"/tmp/x\" (a program run on this computer)\n"
                 "  - host_ui.enabled = true (windows on this computer's desktop)\n"},
      {"[browser]\nenabled = true\n", heading + "  - browser.enabled = true (a browser run on this computer)\n"},
      {"[psp]\nbinary = \"psp\"\n", heading + "  - psp.binary = \"psp\" (a program run on this computer)\n"},
      {"[desktop_passthrough]\nwayland = true\n",
       heading + "  - desktop_passthrough.wayland = true (the host's display)\n"},
      {"[update]\npi_spec = \"other\"\nminimum_release_age = 0\n",
       heading + "  - update.minimum_release_age = 0 (what update-agents installs for the sandbox)\n"
                 "  - update.pi_spec = \"other\" (what update-agents installs for the sandbox)\n"},
      {"clipboard = 5\n", heading + "  - clipboard = 5 (the host clipboard)\n"},
      {"[sandbox]\nimage = \"x\"\n[clipboard]\n", nothing},
      {"", nothing},
      {"[clipboard\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_host_reach(c.content, "/r/.kiv/config.toml"), c.shown) << c.content;
}

TEST(PromptRepoTrust, NoTerminalMeansNoWithAWarning) {
  TempDir temp;
  UniqueFd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    TrustQuestionKind kind;
    std::string warning;
  };
  for (const Case& c :
       {Case{TrustQuestionKind::first_time,
             "warning: repo-local KIV config present at /r/.kiv/config.toml, but no interactive terminal is "
             "available to confirm trust; skipping it\n"},
        Case{TrustQuestionKind::changed,
             "warning: repo-local KIV config at /r/.kiv/config.toml is not the content you trusted, and no "
             "interactive terminal is available to confirm trust again; skipping it\n"}}) {
    UniqueFd file(open((temp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(prompt_repo_trust(TrustQuestion{"/r", "/r/.kiv/config.toml", "x", c.kind}, input.get(), file.get()),
              TrustAnswer{});
    EXPECT_EQ(read_text(temp / "err"), c.warning);
  }
}

TEST(TrustStorePath, UnderTheConfigurationDirectory) {
  EXPECT_EQ(trust_store_path(test_support::fake_host({{"XDG_CONFIG_HOME", "/cfg"}})),
            "/cfg/kiv/trusted-repo-overlays.txt");
  EXPECT_EQ(trust_store_path(test_support::fake_host({})), "~/.config/kiv/trusted-repo-overlays.txt");
}

}  // namespace
}  // namespace kiv
