/*
 * Exercises what happens before the configuration editor opens: checking that the global file and
 * the repository overlay parse, offering a starter file, and running the recovery menu on a file
 * that does not parse. The scripted tests lay out files in a TempDir, queue answers in a
 * ScriptedConsole, pass its console() to recover_broken_config or prepare_config_files, then
 * compare the recorded output and the bytes on disk. Further tests put real parts back in:
 * standard input through a pipe, real editor processes, and finally the whole program run as a
 * child with its own HOME.
 */
#include "cmd/config_recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/load.h"
#include "config/parse.h"
#include "support/git_repo.h"
#include "support/test_support.h"
#include "util/file_io.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

constexpr const char* BROKEN = "# mine\n[sandbox\nimage = 1\n";
// Valid TOML with bytes unlike BROKEN, so a comparison tells which text a file holds. One test
// pastes it into a single-quoted shell printf format, so a single quote, percent sign or backslash
// in the text would break that script.
constexpr const char* GOOD = "# old but fine\n[sandbox]\nimage = \"x\"\n";

/// A console answering from a script and recording what was written and which editors ran
/// (each editor's command line; the file it is given is the last argument).
struct ScriptedConsole {
  // Consumed from the front, one for each read_line call. An empty queue reads as end of input,
  // and so does a queued nullopt, so a test that lists too few answers ends the menu instead of
  // hanging.
  std::deque<std::optional<std::string>> answers;
  std::string output;
  std::vector<std::vector<std::string>> editors;
  // Looked up when getenv is called, so a test may set it after console() was built. nullopt means
  // EDITOR is unset.
  std::optional<std::string> editor_env;
  // Handed back after each scripted editor run. The tests that leave it at its default count on
  // the menu taking that as success.
  ExitStatus editor_status;
  // Plays the user's edit: it runs after the command line is recorded and gets the last argument
  // as the file. Left empty, the scripted editor changes nothing.
  std::function<void(const std::filesystem::path&)> editor_action;
  // Backs runtime_directory, which names the `kiv` directory below it without creating it. Tests
  // look there for the private copy of an overlay under edit and check that none is left behind.
  TempDir runtime;

  // The callbacks capture `this`, so the ScriptedConsole must outlive the returned console and
  // stay at the same address. State lives in the struct and not in the console, which is why tests
  // can read output and editors after the call.
  ConfigConsole console() {
    ConfigConsole result;
    result.write = [this](std::string_view text) -> Result<void> {
      output += text;
      return {};
    };
    result.read_line = [this]() -> Result<std::optional<std::string>> {
      if (answers.empty()) return std::optional<std::string>();
      auto answer = answers.front();
      answers.pop_front();
      return answer;
    };
    result.run_editor = [this](const std::vector<std::string>& argv) -> Result<ExitStatus> {
      editors.push_back(argv);
      if (editor_action) editor_action(argv.back());
      return editor_status;
    };
    result.getenv = [this](const char* name) -> std::optional<std::string> {
      // Every other variable reads as unset, so nothing from the environment of the test run leaks
      // into the menu.
      if (std::string(name) == "EDITOR") return editor_env;
      return std::nullopt;
    };
    result.runtime_directory = [this]() -> Result<std::filesystem::path> { return runtime / "kiv"; };
    result.process_id = 4242;
    return result;
  }
};

// Lists one level by file name alone, without descending. Comparing the whole set shows an
// unexpected extra file as well as an absent one.
std::set<std::string> names_in(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // Each search restarts one character after the last match, so overlapping matches count: "aa"
  // occurs twice in "aaa". An empty piece still terminates, because find gives npos once the
  // position is past the end; for "ab" it counts 3.
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// An empty or blank reply is a yes, as the capital Y in the [Y/n] prompt promises. Surrounding
// white space and case do not matter, but the whole word must match: "yess" and "nope" are both a
// no.
TEST(AnswerIsYes, EmptyYAndYesInAnyCaseAreYes) {
  for (const char* yes : {"", "  ", "y", "Y", " yes ", "YeS\n"}) EXPECT_TRUE(answer_is_yes(yes)) << yes;
  for (const char* no : {"n", "no", "nope", "x", "yess"}) EXPECT_FALSE(answer_is_yes(no)) << no;
}

// The check covers syntax alone. A number where a string belongs is still well-formed TOML, and
// nullopt is the result for a file that parses.
TEST(CheckConfigParses, ValidTomlWithWrongTypesPasses) {
  TempDir dir;
  write_text(dir / "config.toml", "[sandbox]\nimage = 5\n");
  EXPECT_EQ(check_config_parses(ConfigFile{dir / "config.toml"}), std::nullopt);
}

TEST(CheckConfigParses, SyntaxErrorGivesPathBlankLineAndReport) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  auto failure = check_config_parses(ConfigFile{dir / "config.toml"});
  ASSERT_TRUE(failure);
  // The failure text opens with the path and an empty line, and the parser's report follows. The
  // tests that run the whole program rely on the same layout.
  const std::string prefix = (dir / "config.toml").string() + "\n\n";
  EXPECT_EQ(failure->substr(0, prefix.size()), prefix);
  EXPECT_NE(failure->find("line 2"), std::string::npos) << *failure;
}

TEST(CheckConfigParses, DirectoryAndNonUtf8AreReadFailures) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config.toml");
  EXPECT_EQ(check_config_parses(ConfigFile{dir / "config.toml"}),
            "failed to read " + (dir / "config.toml").string() + ": Is a directory (os error 21)");
  // Opening a FIFO for reading can block until a writer appears, so the check has to turn it away
  // by file type. The newline in the name must come out as a backslash and an n, which keeps the
  // message on one line.
  ASSERT_EQ(mkfifo((dir / "fifo\n.toml").c_str(), 0600), 0);
  EXPECT_EQ(check_config_parses(ConfigFile{dir / "fifo\n.toml"}),
            "failed to read " + dir.path().string() + "/fifo\\n.toml: not a regular file");
  // The byte 0xff never occurs in UTF-8, so the file is refused as unreadable text before any
  // syntax question comes up.
  write_text(dir / "bad.toml", "a = \"\xff\"\n");
  EXPECT_EQ(check_config_parses(ConfigFile{dir / "bad.toml"}),
            "failed to read " + (dir / "bad.toml").string() + ": the file is not valid UTF-8 text");
}

TEST(RepoLocalConfigPath, InsideAndOutsideARepository) {
  TempDir dir;
  // With no working directory known, the overlay path stays relative and no repository or open
  // directory is reported. A directory outside a repository gives a full path but is otherwise the
  // same.
  const RepoLocalConfig nowhere = repo_local_config_path(std::nullopt);
  EXPECT_EQ(nowhere.path, ".kiv/config.toml");
  EXPECT_FALSE(nowhere.in_repository);
  EXPECT_FALSE(nowhere.root);
  const RepoLocalConfig outside = repo_local_config_path(dir.path());
  EXPECT_EQ(outside.path, dir.path() / ".kiv/config.toml");
  EXPECT_FALSE(outside.in_repository);
  EXPECT_FALSE(outside.root);
  // Without an open repository root there is still no refusal: an overlay outside a repository is
  // not a linked one.
  EXPECT_EQ(overlay_refusal(outside), std::nullopt);

  test_support::make_repository(dir / "repo");
  std::filesystem::create_directories(dir / "repo/sub");
  const RepoLocalConfig inside = repo_local_config_path(dir / "repo/sub");
  // The lookup starts in a subdirectory yet must name the top of the repository. The expected path
  // is made canonical so that the comparison also holds where the temporary directory is reached
  // through a link.
  EXPECT_EQ(inside.path, std::filesystem::canonical(dir / "repo") / ".kiv/config.toml");
  EXPECT_TRUE(inside.in_repository);
  // The top level is held open: the very directory git named.
  ASSERT_TRUE(inside.root && *inside.root);
  // Device and inode number together identify a directory whatever path leads to it, so equal
  // pairs prove that the held descriptor refers to the repository itself.
  struct stat held {};
  struct stat named {};
  ASSERT_EQ(fstat(inside.root->get(), &held), 0);
  ASSERT_EQ(stat((dir / "repo").c_str(), &named), 0);
  EXPECT_EQ(std::make_pair(held.st_dev, held.st_ino), std::make_pair(named.st_dev, named.st_ino));
  EXPECT_EQ(inside.root_refusal, std::nullopt);
  EXPECT_EQ(overlay_refusal(inside), std::nullopt);
}

TEST(RepoLocalConfigPath, ALinkedOverlayIsRefusedAndSaysWhich) {
  TempDir dir;
  test_support::make_repository(dir / "repo");
  write_text(dir / "elsewhere/config.toml", GOOD);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "repo/.kiv");
  EXPECT_EQ(overlay_refusal(repo_local_config_path(dir / "repo")), ".kiv is a symbolic link");
  // This removes the link and leaves its target alone. It has to go before a real `.kiv` can be
  // made, so that the second check meets a link at the file and not at the directory.
  std::filesystem::remove(dir / "repo/.kiv");
  std::filesystem::create_directories(dir / "repo/.kiv");
  std::filesystem::create_symlink(dir / "elsewhere/config.toml", dir / "repo/.kiv/config.toml");
  EXPECT_EQ(overlay_refusal(repo_local_config_path(dir / "repo")), ".kiv/config.toml is a symbolic link");
}

// One run of the menu: the file at the role's path starts as BROKEN, the answers are played, then
// the outcome, the final bytes and pieces of the output are checked.
struct MenuCase {
  const char* name;
  ConfigFileRole role;
  // Whether a config.toml.bak holding GOOD lies beside the file. The menu lists [R]estore only
  // when it does.
  bool backup;
  // An empty list makes the first prompt see end of input, which the menu treats as a quit.
  std::vector<std::optional<std::string>> answers;
  RecoveryOutcome outcome;
  std::string expected_file;       // "<starter>" for the starter text
  std::vector<std::string> lines;  // pieces the output holds
};

TEST(RecoveryMenu, EachAnswerLeavesTheExpectedFile) {
  // Answers work as a letter or a word, in any case and with blanks around them. The same "d"
  // action differs by role: it writes the starter text to the global file but an empty file for
  // the overlay. In the last case "r" counts as unknown because no backup exists, and a quit
  // leaves BROKEN in place.
  const std::vector<MenuCase> cases = {
      MenuCase{"restore",
               ConfigFileRole::Global,
               true,
               {"r"},
               RecoveryOutcome::Fixed,
               GOOD,
               {"Recovery: [E]dit  [R]estore backup  [D]efault config  [Q]uit\nChoose recovery action: ",
                "[kiv] Restored backup for "}},
      MenuCase{"restore_word", ConfigFileRole::Global, true, {" Restore "}, RecoveryOutcome::Fixed, GOOD, {}},
      MenuCase{"recreate_global",
               ConfigFileRole::Global,
               false,
               {"D"},
               RecoveryOutcome::Fixed,
               "<starter>",
               {"Recovery: [E]dit  [D]efault config  [Q]uit\n", "[kiv] Recreated default config at "}},
      MenuCase{"recreate_overlay",
               ConfigFileRole::Overlay,
               true,
               {"delete"},
               RecoveryOutcome::Fixed,
               "",
               {"Recovery: [E]dit  [R]estore backup  [D]elete and recreate empty local overlay  [Q]uit\n",
                "[kiv] Recreated empty local overlay at "}},
      MenuCase{"quit", ConfigFileRole::Global, true, {"quit"}, RecoveryOutcome::Quit, BROKEN, {}},
      MenuCase{"end_of_input_quits", ConfigFileRole::Global, true, {}, RecoveryOutcome::Quit, BROKEN, {}},
      MenuCase{"unknown_then_quit",
               ConfigFileRole::Global,
               false,
               {"x", "", "r", "q"},
               RecoveryOutcome::Quit,
               BROKEN,
               {"[kiv] Unknown choice. Please pick E, R, D, or Q.\n"}}};
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path path =
        c.role == ConfigFileRole::Global ? dir / "kiv/config.toml" : dir / "repo/.kiv/config.toml";
    write_text(path, BROKEN);
    if (c.backup) write_text(path.parent_path() / "config.toml.bak", GOOD);
    ScriptedConsole script;
    script.answers.assign(c.answers.begin(), c.answers.end());
    ConfigConsole console = script.console();

    auto outcome = recover_broken_config(ConfigFile{path, c.role}, "FAILURE", console);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome);
    // The marker is resolved here from starter_config_text(), so the table does not need changing
    // when the starter text does.
    const std::string expected = c.expected_file == "<starter>" ? std::string(starter_config_text()) : c.expected_file;
    EXPECT_EQ(read_text(path), expected);
    for (const std::string& line : c.lines) {
      EXPECT_NE(script.output.find(line), std::string::npos) << line << "\n" << script.output;
    }
  }
}

// The file a restore replaces may hold hand edits made since the last save: it is kept as
// "<name>.broken-<n>", as a recreation keeps it, for the global file and the overlay alike,
// never over a copy kept before.
TEST(RecoveryMenu, RestoreKeepsTheReplacedBytesAsBroken) {
  for (const ConfigFileRole role : {ConfigFileRole::Global, ConfigFileRole::Overlay}) {
    SCOPED_TRACE(role == ConfigFileRole::Global ? "global" : "overlay");
    TempDir dir;
    const std::filesystem::path path =
        role == ConfigFileRole::Global ? dir / "kiv/config.toml" : dir / "repo/.kiv/config.toml";
    // The extra line makes these bytes differ from plain BROKEN, so finding them in the kept copy
    // proves that the file as it stood was saved.
    const std::string hand_edited = std::string(BROKEN) + "# an hour of hand edits\n";
    write_text(path, hand_edited);
    write_text(path.parent_path() / "config.toml.bak", GOOD);
    // Both the unnumbered name and number 1 are taken, so the new copy must become ".broken-2".
    // The unnumbered file does not use up a number, and neither older copy may change.
    write_text(path.parent_path() / "config.toml.broken", "# kept by an earlier kiv\n");
    write_text(path.parent_path() / "config.toml.broken-1", "# kept before\n");
    ScriptedConsole script;
    script.answers = {"r"};
    ConfigConsole console = script.console();
    ASSERT_EQ(recover_broken_config(ConfigFile{path, role}, "WHY", console), RecoveryOutcome::Fixed);
    EXPECT_EQ(read_text(path), GOOD);
    EXPECT_EQ(read_text(path.parent_path() / "config.toml.broken-2"), hand_edited);
    EXPECT_EQ(read_text(path.parent_path() / "config.toml.broken-1"), "# kept before\n");
    EXPECT_EQ(read_text(path.parent_path() / "config.toml.broken"), "# kept by an earlier kiv\n");
    // A restore copies the backup and does not use it up, so the same backup can be restored
    // again.
    EXPECT_EQ(read_text(path.parent_path() / "config.toml.bak"), GOOD);
    EXPECT_TRUE(script.output.ends_with("[kiv] Restored backup for " + path.string() +
                                        " (the previous file is kept as " + path.string() + ".broken-2)\n"))
        << script.output;
  }
}

TEST(RecoveryMenu, PrintsPathAndFailureAndRepeatsTheMenuAfterUnknownChoices) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  ScriptedConsole script;
  script.answers = {"r", "", "q"};
  ConfigConsole console = script.console();
  // A ConfigFile built without a role is handled as the global file, as the [D]efault config entry
  // in the expected menu shows.
  ASSERT_EQ(recover_broken_config(ConfigFile{dir / "config.toml"}, "WHY", console), RecoveryOutcome::Quit);
  const std::string menu = "[kiv] Failed to parse " + (dir / "config.toml").string() +
                           "\nWHY\nRecovery: [E]dit  [D]efault config  [Q]uit\nChoose recovery action: ";
  const std::string unknown = "[kiv] Unknown choice. Please pick E, R, D, or Q.\n";
  // Comparing the whole output fixes the order and shows that a quit prints nothing more. Both "r"
  // without a backup and an empty line are unknown here, unlike the yes-or-no question, where an
  // empty line means yes. Each unknown answer brings back the full menu, giving three menus for
  // three answers.
  EXPECT_EQ(script.output, menu + unknown + menu + unknown + menu);
}

// A symbolic link named config.toml.bak gets no [R]estore entry, and "r" is then an unknown
// choice. GOOD behind the link is valid text, so the config file still holding BROKEN shows that
// the link was not used.
TEST(RecoveryMenu, ALinkedBackupIsTreatedAsAbsent) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  write_text(dir / "elsewhere.toml", GOOD);
  ASSERT_EQ(symlink((dir / "elsewhere.toml").c_str(), (dir / "config.toml.bak").c_str()), 0);
  ScriptedConsole script;
  script.answers = {"r", "q"};
  ConfigConsole console = script.console();
  ASSERT_EQ(recover_broken_config(ConfigFile{dir / "config.toml"}, "WHY", console), RecoveryOutcome::Quit);
  EXPECT_EQ(script.output.find("[R]estore"), std::string::npos);
  EXPECT_NE(script.output.find("Unknown choice"), std::string::npos);
  EXPECT_EQ(read_text(dir / "config.toml"), BROKEN);
}

TEST(RecoveryMenu, RestoreWritesALinkedGlobalFileIntoItsTarget) {
  TempDir dir;
  // The user's own file, linked into a dotfiles checkout: the link stays, its target is restored.
  write_text(dir / "dots/kiv.toml", BROKEN);
  ASSERT_EQ(symlink((dir / "dots/kiv.toml").c_str(), (dir / "config.toml").c_str()), 0);
  write_text(dir / "config.toml.bak", GOOD);
  ScriptedConsole script;
  script.answers = {"r"};
  ConfigConsole console = script.console();
  ASSERT_EQ(recover_broken_config(ConfigFile{dir / "config.toml"}, "WHY", console), RecoveryOutcome::Fixed);
  // The restored bytes must go through the link. Replacing the link with a plain file would give
  // the right content at this path but cut the user's configuration off from the file it points
  // to.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.toml"));
  EXPECT_EQ(read_text(dir / "dots/kiv.toml"), GOOD);
}

// The overlay lies where the sandbox writes: with a link at `.kiv` or at the file, the menu
// offers only to replace it with a real, empty overlay or to quit, says why, and never reads,
// restores or writes anything through the link.
TEST(RecoveryMenu, ALinkedOverlayOffersOnlyRecreateOrQuitAndNeverWritesThroughTheLink) {
  struct Case {
    const char* name;
    bool directory_link;  // `.kiv` itself, else the file in a real `.kiv`
  };
  for (const Case& c : {Case{"linked .kiv", true}, Case{"linked config.toml", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "global/config.toml", "precious = true\n");
    write_text(dir / "global/config.toml.bak", GOOD);
    const std::filesystem::path overlay = dir / "repo/.kiv/config.toml";
    std::filesystem::create_directories(dir / "repo");
    if (c.directory_link) {
      std::filesystem::create_symlink(dir / "global", dir / "repo/.kiv");
    } else {
      std::filesystem::create_directories(dir / "repo/.kiv");
      // A real backup lies beside the linked file, so the refusal to restore comes from the link
      // and not from the lack of a backup. In the other case the backup is visible only through
      // the linked `.kiv`.
      write_text(dir / "repo/.kiv/config.toml.bak", GOOD);
      std::filesystem::create_symlink(dir / "global/config.toml", overlay);
    }
    // The message must name the link itself: the directory in one case, the file in the other.
    const std::filesystem::path link = c.directory_link ? dir / "repo/.kiv" : overlay;
    ScriptedConsole script;
    // "e" and "r" must both be rejected as unknown, each followed by the whole menu again, before
    // "d" is accepted.
    script.answers = {"e", "r", "d"};
    ConfigConsole console = script.console();
    auto outcome = recover_broken_config(ConfigFile{overlay, ConfigFileRole::Overlay}, "WHY", console);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, RecoveryOutcome::Fixed);
    const std::string menu = "[kiv] Failed to parse " + overlay.string() + "\nWHY\n[kiv] Edit and restore are not " +
                             "offered: " + link.string() +
                             " is a symbolic link, and the repository overlay is never read or written through "
                             "one.\nRecovery: [D]elete and recreate empty local overlay  [Q]uit\nChoose recovery "
                             "action: ";
    const std::string unknown = "[kiv] Unknown choice. Please pick D or Q.\n";
    EXPECT_EQ(script.output, menu + unknown + menu + unknown + menu + "[kiv] Recreated empty local overlay at " +
                                 overlay.string() + " (the symbolic link " + link.string() +
                                 " was removed; its target was not touched)\n");
    EXPECT_TRUE(script.editors.empty());
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_text(overlay), "");
    // The link is removed rather than kept under a numbered name, so no ".broken-1" appears. A
    // copy there would mean that the target had been read as if it were the overlay.
    EXPECT_FALSE(std::filesystem::exists(dir / "repo/.kiv/config.toml.broken-1"));
    EXPECT_EQ(read_text(dir / "global/config.toml"), "precious = true\n");
    // The directory behind the link must hold exactly its two first files: a leftover temporary
    // file or a kept copy would show that something had been written through the link.
    EXPECT_EQ(names_in(dir / "global"), (std::set<std::string>{"config.toml", "config.toml.bak"}));
  }
}

// What the menu does with each choice, up to whether the full-screen editor then opens: the
// checks run as the config command runs them, on a broken global file or a broken overlay.
TEST(RecoveryMenu, EachChoiceEndsInTheEditorOrTheMenuAgain) {
  // Each case starts with one broken file and one that is fine or absent, so just one menu is in
  // play. editor_opens refers to the full-screen editor that follows, not to the program named by
  // EDITOR.
  struct Case {
    const char* name;
    bool overlay;                           // else the global file
    std::optional<std::string> editor_env;  // EDITOR; "<prog>" for the recording program below
    std::vector<std::optional<std::string>> answers;
    std::optional<std::string> edit_to;  // what the stand-in editor writes
    bool editor_opens;
    std::string file_after;                   // "<starter>" for the starter text
    std::optional<std::string> broken_after;  // "<name>.broken-1" beside the file
    std::vector<std::string> pieces;          // in the output, in this order
  };
  const std::string starter(starter_config_text());
  const std::vector<Case> cases = {
      {"an editor that fixes the file", false, std::nullopt, {"e"}, GOOD, true, GOOD, std::nullopt, {}},
      {"an editor that leaves it broken",
       false,
       std::nullopt,
       {"e", "q"},
       "[still broken\n",
       false,
       "[still broken\n",
       std::nullopt,
       {"Choose recovery action: ", "config.toml\n\n", "line 1", "Choose recovery"}},
      {"d keeps the replaced bytes",
       false,
       std::nullopt,
       {"d"},
       std::nullopt,
       true,
       "<starter>",
       BROKEN,
       {"[kiv] Recreated default config at ", "config.toml (the previous file is kept as ", "config.toml.broken-1)\n"}},
      {"EDITOR with an option", false, "<prog> -x", {"e"}, std::nullopt, true, GOOD, std::nullopt, {}},
      {"the overlay edited through a private copy", true, std::nullopt, {"e"}, GOOD, true, GOOD, std::nullopt, {}},
      {"an overlay edit that leaves it broken",
       true,
       std::nullopt,
       {"edit", "q"},
       "[still broken\n",
       false,
       "[still broken\n",
       std::nullopt,
       {"line 1", "Choose recovery"}},
      {"d on the overlay keeps the replaced bytes",
       true,
       std::nullopt,
       {"d"},
       std::nullopt,
       true,
       "",
       BROKEN,
       {"[kiv] Recreated empty local overlay at ", ".kiv/config.toml (the previous file is kept as ",
        ".kiv/config.toml.broken-1)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path global = dir / "home/kiv/config.toml";
    test_support::make_repository(dir / "repo");
    const std::filesystem::path overlay = std::filesystem::canonical(dir / "repo") / ".kiv/config.toml";
    // For an overlay case the global file is valid, so its check passes without a question and the
    // scripted answers all go to the overlay's menu.
    write_text(global, c.overlay ? GOOD : BROKEN);
    if (c.overlay) write_text(overlay, BROKEN);
    const std::filesystem::path file = c.overlay ? overlay : global;
    const std::filesystem::path older = file.string() + ".broken";
    const std::filesystem::path broken = file.string() + ".broken-1";
    // A copy an earlier kiv kept under the unnumbered name stays beside the new one.
    if (c.broken_after) write_text(older, "# an older broken file\n");

    ScriptedConsole script;
    script.answers.assign(c.answers.begin(), c.answers.end());
    script.editor_env = c.editor_env;
    std::vector<std::filesystem::path> edited;
    script.editor_action = [&](const std::filesystem::path& path) {
      edited.push_back(path);
      // What the editor is given to edit: the file itself, or a private copy of the overlay.
      EXPECT_EQ(read_text(path), BROKEN);
      if (c.overlay) {
        // The overlay is edited as a private copy in the runtime directory, readable and writable
        // by its owner alone. The global file is edited in place, which the check on edited[0]
        // below confirms.
        EXPECT_EQ(path.parent_path(), script.runtime / "kiv");
        EXPECT_EQ(test_support::mode_of(path), 0600u);
      }
      if (c.edit_to) write_text(path, *c.edit_to);
    };
    ConfigConsole console = script.console();
    const std::filesystem::path recorded = dir / "prog-arguments";
    // The program gets "-x" as $1 and the file as $2. It writes all its arguments to the record,
    // one on each line, and then writes GOOD to the file.
    if (c.editor_env && c.editor_env->starts_with("<prog>")) {
      // A real program started as the shell starts it: it notes its arguments and fixes the file.
      write_text(dir / "bin/prog",
                 "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded.string() + "'\nprintf '" + GOOD + "' > \"$2\"\n",
                 0755);
      // The marker "<prog>" is 6 characters long, so substr(6) keeps " -x" and EDITOR becomes the
      // program's path followed by that option. The blank in the value is what sends the command
      // through the shell.
      script.editor_env = (dir / "bin/prog").string() + c.editor_env->substr(6);
      console = script.console();
      // Only the editor runner is the real one; answers, output and EDITOR stay scripted. The
      // scripted editor_action is not called then, so `edited` stays empty and edit_to is nullopt
      // in this case.
      console.run_editor = ConfigConsole::real().run_editor;
    }
    auto start = prepare_config_files(global, repo_local_config_path(dir / "repo"), console);
    ASSERT_TRUE(start) << start.error().message;
    // There are three possible results: an error, a value holding nothing when the user quit, and
    // a value holding a start when the editor should open. The first was ruled out above, and this
    // tells the other two apart.
    EXPECT_EQ(start->has_value(), c.editor_opens) << script.output;
    const std::string expected = c.file_after == "<starter>" ? starter : c.file_after;
    EXPECT_EQ(read_text(file), expected);
    if (c.broken_after) {
      EXPECT_EQ(read_text(broken), *c.broken_after);
      EXPECT_EQ(read_text(older), "# an older broken file\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(broken));
    }
    // Each search begins where the last match ended, so the pieces must appear in the listed order
    // and cannot overlap.
    std::size_t at = 0;
    for (const std::string& piece : c.pieces) {
      const std::size_t found = script.output.find(piece, at);
      ASSERT_NE(found, std::string::npos) << piece << "\n" << script.output;
      at = found + piece.size();
    }
    if (c.edit_to) {
      ASSERT_EQ(edited.size(), 1u);
      if (!c.overlay) {
        EXPECT_EQ(edited[0], global);
      }
      // The menu was shown once before the edit, and again only when the edit did not fix it.
      EXPECT_EQ(count_of(script.output, "Choose recovery action: "), c.editor_opens ? 1u : 2u);
    }
    if (c.overlay) {
      // A run that edits nothing need not create the directory at all, so its absence is as good
      // as its being empty.
      EXPECT_TRUE(!std::filesystem::exists(script.runtime / "kiv") || std::filesystem::is_empty(script.runtime / "kiv"))
          << "the private copy stays";
    }
    if (c.editor_env && c.editor_env->find(" -x") != std::string::npos) {
      EXPECT_EQ(read_text(recorded), "-x\n" + global.string() + "\n");
    }
  }
}

/// Every file under `directory` with its bytes.
std::map<std::string, std::string> files_in(const std::filesystem::path& directory) {
  // Keys are paths relative to the directory, so two snapshots of it compare equal when names and
  // bytes agree. Empty directories leave no trace in the map. A link to a regular file counts with
  // the bytes of its target.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(directory)] = read_text(entry.path());
  }
  return files;
}

// The attack on the overlay's edit: while the user edits, the sandbox replaces `.kiv` with a
// link to the directory of the user's global configuration (the sentinel). The edit reaches the
// overlay or is refused with a clear message; the sentinel stays byte for byte.
TEST(RecoveryMenu, AnOverlayEditNeverFollowsAKivSwappedWhileTheEditorRuns) {
  // What another process does to the repository while the scripted editor runs: nothing, one
  // exchange of `.kiv` with the link, a write to the overlay file, or exchanges that go on after
  // the editor has returned.
  enum class During { nothing, swap_for_link, another_program_writes, keeps_exchanging };
  struct Case {
    const char* name;
    During during;
  };
  for (const Case& c : {Case{"nothing happens", During::nothing}, Case{"swapped for a link", During::swap_for_link},
                        Case{"another program writes", During::another_program_writes},
                        Case{"exchanged again and again", During::keeps_exchanging}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path sentinel = dir / "home/.config/kiv";
    const std::filesystem::path global = sentinel / "config.toml";
    write_text(global, GOOD);
    write_text(sentinel / "config.toml.bak", "# the user's backup\n");
    const std::map<std::string, std::string> sentinel_before = files_in(sentinel);
    test_support::make_repository(dir / "repo");
    const std::filesystem::path repo = std::filesystem::canonical(dir / "repo");
    std::filesystem::create_directories(repo / ".kiv");
    // The link waits beside the real directory under another name, so one exchange can swap the
    // two at once, and `.kiv` exists at every moment.
    std::filesystem::create_symlink(sentinel, repo / ".kiv-swap");
    // Where the real `.kiv` is, whatever its name becomes.
    const UniqueFd real_kiv(open((repo / ".kiv").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(real_kiv);
    // Where an exchange lands relative to the write differs from run to run, so the continuous
    // case is repeated to meet different interleavings. The other cases are deterministic and need
    // one round.
    const int rounds = c.during == During::keeps_exchanging ? 30 : 1;
    for (int round = 0; round < rounds; ++round) {
      // Each round starts from the real `.kiv` under its name, holding the broken overlay.
      if (std::filesystem::is_symlink(repo / ".kiv")) {
        // An odd number of exchanges leaves the link named `.kiv`. It must be swapped back first,
        // or the write below would go through the link into the user's global file.
        ASSERT_EQ(renameat2(AT_FDCWD, (repo / ".kiv").c_str(), AT_FDCWD, (repo / ".kiv-swap").c_str(), RENAME_EXCHANGE),
                  0);
      }
      write_text(repo / ".kiv/config.toml", BROKEN);
      const RepoLocalConfig local = repo_local_config_path(repo);

      ScriptedConsole script;
      // "q" is needed only when the menu returns after a refused or useless edit; a successful
      // write leaves it unread.
      script.answers = {"e", "q"};
      std::jthread exchanger;
      script.editor_action = [&](const std::filesystem::path& copy) {
        write_text(copy, "# edited\n" + std::string(GOOD));
        switch (c.during) {
          case During::nothing: break;
          case During::swap_for_link:
            ASSERT_EQ(
                renameat2(AT_FDCWD, (repo / ".kiv").c_str(), AT_FDCWD, (repo / ".kiv-swap").c_str(), RENAME_EXCHANGE),
                0);
            break;
          case During::another_program_writes: write_text(repo / ".kiv/config.toml", "# theirs\n[sandbox\n"); break;
          case During::keeps_exchanging:
            // The thread starts inside the editor callback but keeps running after it returns, so
            // the exchanges overlap with the checks and the write that follow the edit.
            exchanger = std::jthread([&repo](std::stop_token stop) {
              while (!stop.stop_requested()) {
                renameat2(AT_FDCWD, (repo / ".kiv").c_str(), AT_FDCWD, (repo / ".kiv-swap").c_str(), RENAME_EXCHANGE);
              }
            });
            break;
        }
      };
      ConfigConsole console = script.console();
      auto start = prepare_config_files(global, local, console);
      // Assigning an empty jthread asks the running one to stop and joins it. The names have to
      // stand still before the checks below and before the next round puts `.kiv` back.
      exchanger = std::jthread();

      EXPECT_EQ(files_in(sentinel), sentinel_before);
      // Reads through the descriptor opened at the start, because the name `.kiv` may now lead to
      // the user's directory. The size limit is 1 MiB.
      auto overlay = read_regular_file_at(real_kiv.get(), "config.toml", 1 << 20);
      ASSERT_TRUE(overlay) << overlay.error().display();
      const bool written = *overlay == "# edited\n" + std::string(GOOD);
      switch (c.during) {
        case During::nothing:
          ASSERT_TRUE(start) << start.error().message;
          EXPECT_TRUE(*start);
          EXPECT_TRUE(written);
          break;
        case During::swap_for_link:
          ASSERT_TRUE(start) << start.error().message;
          // The edit was valid, yet it did not reach the overlay, so the menu came back and the
          // queued "q" ended it. The real overlay keeps its old bytes.
          EXPECT_FALSE(*start);
          EXPECT_EQ(*overlay, BROKEN);
          EXPECT_NE(script.output.find("[kiv] Your edit was not written: " + (repo / ".kiv").string() +
                                       ": is a symbolic link"),
                    std::string::npos)
              << script.output;
          // The menu after it offers only to recreate or to quit.
          EXPECT_TRUE(script.output.ends_with(
              "Recovery: [D]elete and recreate empty local overlay  [Q]uit\nChoose recovery action: "))
              << script.output;
          break;
        case During::another_program_writes:
          ASSERT_TRUE(start) << start.error().message;
          // A valid edit does not win over bytes that changed after the overlay was read: the
          // other program's text stays, although it does not parse either.
          EXPECT_EQ(*overlay, "# theirs\n[sandbox\n");
          EXPECT_NE(script.output.find("[kiv] Your edit was not written: " + (repo / ".kiv/config.toml").string() +
                                       ": changed by another program since it was read\n"),
                    std::string::npos)
              << script.output;
          break;
        case During::keeps_exchanging:
          // Either the edit reached the real overlay, or the user was told it did not.
          EXPECT_TRUE(written || *overlay == BROKEN) << *overlay;
          // The refusal can come at different points of the write, so it may appear in the menu's
          // output or as the error of the whole call. Either way the message must give the link as
          // the reason.
          if (!written) {
            const std::string said = start ? script.output : start.error().message;
            EXPECT_NE(said.find("is a symbolic link"), std::string::npos) << said;
          }
          break;
      }
      // The private copy is removed on each of these paths, after a successful write as well as
      // after a refused one.
      EXPECT_TRUE(std::filesystem::is_empty(script.runtime / "kiv"));
    }
  }
}

TEST(EditorCommand, AValueWithWhiteSpaceRunsAsAShellCommand) {
  // Without white space the value is run directly, with the file as its one argument. With a blank
  // or a tab it goes to /bin/sh -c with "$@" appended, so the options are split by the shell while
  // a file such as "/c/a b.toml" stays one argument. The value is passed once more as the shell's
  // $0, ahead of the file.
  EXPECT_EQ(editor_command("vi", "/c/config.toml"), (std::vector<std::string>{"vi", "/c/config.toml"}));
  EXPECT_EQ(
      editor_command("my-editor --wait", "/c/config.toml"),
      (std::vector<std::string>{"/bin/sh", "-c", "my-editor --wait \"$@\"", "my-editor --wait", "/c/config.toml"}));
  EXPECT_EQ(editor_command("ed-tool\t-n", "/c/a b.toml"),
            (std::vector<std::string>{"/bin/sh", "-c", "ed-tool\t-n \"$@\"", "ed-tool\t-n", "/c/a b.toml"}));
}

TEST(RecoveryMenu, EditRunsViWithoutEditorAndTheEditorFromTheEnvironment) {
  // The first round leaves EDITOR unset and expects vi; the second expects the named editor.
  // Neither value holds white space, so the command is just the program and the file.
  for (std::optional<std::string> env : {std::optional<std::string>(), std::optional<std::string>("my-editor")}) {
    TempDir dir;
    write_text(dir / "config.toml", BROKEN);
    ScriptedConsole script;
    script.editor_env = env;
    script.answers = {"E"};
    script.editor_action = [](const std::filesystem::path& file) { write_text(file, GOOD); };
    ConfigConsole console = script.console();
    ASSERT_EQ(recover_broken_config(ConfigFile{dir / "config.toml"}, "WHY", console), RecoveryOutcome::Fixed);
    ASSERT_EQ(script.editors.size(), 1u);
    EXPECT_EQ(script.editors[0], (std::vector<std::string>{env.value_or("vi"), (dir / "config.toml").string()}));
  }
}

// A failing editor is said once and the menu comes back; what it left in an overlay's copy is
// not written back.
TEST(RecoveryMenu, AFailingEditorReturnsToTheMenu) {
  for (const ConfigFileRole role : {ConfigFileRole::Global, ConfigFileRole::Overlay}) {
    SCOPED_TRACE(role == ConfigFileRole::Global ? "global" : "overlay");
    TempDir dir;
    const std::filesystem::path path =
        role == ConfigFileRole::Global ? dir / "kiv/config.toml" : dir / "repo/.kiv/config.toml";
    write_text(path, BROKEN);
    ScriptedConsole script;
    // An ordinary exit with code 3, which the menu reports as status 3.
    script.editor_status = ExitStatus{true, 3, 0, false};
    script.editor_action = [&](const std::filesystem::path& file) {
      // The overlay's copy is given valid text, so a write back despite the failed status would
      // show as GOOD in the overlay. The global file is edited in place, where such a write would
      // land at once, so it is left alone here.
      if (role == ConfigFileRole::Overlay) write_text(file, GOOD);
    };
    script.answers = {"edit", "q"};
    ConfigConsole console = script.console();
    auto outcome = recover_broken_config(ConfigFile{path, role}, "WHY", console);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, RecoveryOutcome::Quit);
    EXPECT_EQ(count_of(script.output, "[kiv] the editor exited with status 3\n"), 1u) << script.output;
    EXPECT_EQ(count_of(script.output, "Choose recovery action: "), 2u);
    EXPECT_EQ(read_text(path), BROKEN);
  }
}

TEST(PrepareConfigFiles, StarterOfferCreatesOrDeclines) {
  struct Case {
    std::optional<std::string> answer;
    bool created;
  };
  // End of input at this question counts as yes, just like an empty line, while in the recovery
  // menu it means quit. A word that is not a yes, such as "nope", declines.
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true}, Case{" yes ", true}, Case{"Y", true},
                        Case{"n", false}, Case{"nope", false}}) {
    TempDir dir;
    const std::filesystem::path global = dir / "cfg/kiv/config.toml";
    ScriptedConsole script;
    script.answers = {c.answer};
    ConfigConsole console = script.console();
    auto start = prepare_config_files(global, repo_local_config_path(dir.path()), console);
    ASSERT_TRUE(start) << start.error().message;
    const std::string question =
        "[kiv] No config found at " + global.string() + "\nCreate a starter config now? [Y/n] ";
    if (c.created) {
      ASSERT_TRUE(*start);
      EXPECT_TRUE((*start)->created_starter);
      EXPECT_EQ(read_text(global), starter_config_text());
      EXPECT_EQ(script.output, question + "[kiv] Created starter config at " + global.string() + "\n");
    } else {
      // Declining is not an error: the call succeeds but holds no start, so the full-screen editor
      // does not open.
      EXPECT_FALSE(*start);
      EXPECT_FALSE(std::filesystem::exists(global));
      EXPECT_EQ(script.output,
                question + "[kiv] No config created. See config/config.example.toml for a starting point.\n");
    }
  }
}

TEST(PrepareConfigFiles, BrokenGlobalThenBrokenOverlayAreRecoveredInOrder) {
  TempDir dir;
  const std::filesystem::path global = dir / "kiv/config.toml";
  write_text(global, BROKEN);
  write_text(dir / "kiv/config.toml.bak", GOOD);
  test_support::make_repository(dir / "repo");
  const std::filesystem::path overlay = std::filesystem::canonical(dir / "repo") / ".kiv/config.toml";
  write_text(overlay, BROKEN);
  ScriptedConsole script;
  // The answers are taken in order, so "r" must meet the global menu and "d" the overlay's. The
  // other way round, "r" would be unknown, since the overlay has no backup.
  script.answers = {"r", "d"};
  ConfigConsole console = script.console();
  auto start = prepare_config_files(global, repo_local_config_path(dir / "repo"), console);
  ASSERT_TRUE(start) << start.error().message;
  ASSERT_TRUE(*start);
  // A restored file is not a newly made starter, so the flag stays false even though the menu
  // wrote the global file.
  EXPECT_FALSE((*start)->created_starter);
  EXPECT_EQ(read_text(global), GOOD);
  EXPECT_EQ(read_text(overlay), "");
  const auto global_menu = script.output.find("[kiv] Failed to parse " + global.string());
  const auto overlay_menu = script.output.find("[kiv] Failed to parse " + overlay.string());
  ASSERT_NE(global_menu, std::string::npos);
  ASSERT_NE(overlay_menu, std::string::npos);
  EXPECT_LT(global_menu, overlay_menu);
}

TEST(PrepareConfigFiles, OutsideARepositoryABrokenOverlayIsNotChecked) {
  TempDir dir;
  const std::filesystem::path global = dir / "kiv/config.toml";
  write_text(global, GOOD);
  // This overlay would fail the check, but `work` is not inside a repository, so it is passed
  // over. The empty output below proves that no menu was shown.
  write_text(dir / "work/.kiv/config.toml", BROKEN);
  ScriptedConsole script;
  ConfigConsole console = script.console();
  auto start = prepare_config_files(global, repo_local_config_path(dir / "work"), console);
  ASSERT_TRUE(start);
  EXPECT_TRUE(*start);
  EXPECT_EQ(script.output, "");
}

TEST(PrepareConfigFiles, ALinkedOverlayIsLeftAloneAndTheEditorOpensOnTheGlobalFile) {
  TempDir dir;
  const std::filesystem::path global = dir / "kiv/config.toml";
  write_text(global, GOOD);
  test_support::make_repository(dir / "repo");
  // The text behind the link does not parse, so a check that followed the link would bring up the
  // menu. The empty output shows that the overlay was skipped, and the final comparison shows that
  // its target was left as it was.
  write_text(dir / "elsewhere/config.toml", BROKEN);
  std::filesystem::create_symlink(dir / "elsewhere", dir / "repo/.kiv");
  ScriptedConsole script;
  ConfigConsole console = script.console();
  auto start = prepare_config_files(global, repo_local_config_path(dir / "repo"), console);
  ASSERT_TRUE(start) << start.error().message;
  EXPECT_TRUE(*start);
  EXPECT_EQ(script.output, "");
  EXPECT_EQ(read_text(dir / "elsewhere/config.toml"), BROKEN);
}

TEST(PrepareConfigFiles, QuittingTheMenuEndsWithoutTheEditor) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  ScriptedConsole script;
  script.answers = {"q"};
  ConfigConsole console = script.console();
  auto start = prepare_config_files(dir / "config.toml", repo_local_config_path(dir.path()), console);
  ASSERT_TRUE(start);
  // Quitting is a success without a start, which is what tells the caller not to open the editor.
  EXPECT_FALSE(*start);
  EXPECT_EQ(read_text(dir / "config.toml"), BROKEN);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST(ConfigConsole, RealReadLineTakesOneLineAtATimeFromStandardInput) {
  // Standard input is replaced for the whole test process, so the old descriptor is kept to be put
  // back afterwards.
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "r\nlast without newline";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The write end has to be closed, or the third read would wait for more input instead of seeing
  // the end.
  close(fds[1]);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  ConfigConsole console = ConfigConsole::real();
  auto first = console.read_line();
  auto second = console.read_line();
  auto third = console.read_line();
  // Standard input is put back before any result is asserted: a failing ASSERT returns from the
  // test at once and would leave the pipe in place for the tests that follow.
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(first && second && third);
  // The newline is not part of the answer. Text after the last newline still counts as a line, and
  // only the read after it reports the end as nullopt.
  EXPECT_EQ(*first, std::optional<std::string>("r"));
  EXPECT_EQ(*second, std::optional<std::string>("last without newline"));
  EXPECT_EQ(*third, std::nullopt);
}

TEST(RecoveryMenu, RealEditorsExitStatusDecides) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  const std::string hint =
      "holds white space, so it runs as a shell command: put quotes around a path with blanks in it, as in "
      "EDITOR='\"/opt/my editor/edit\" --wait'\n";
  struct Case {
    std::string editor;
    std::string said;  ///< what the menu says after the editor, "" for nothing
  };
  // "true" succeeds without changing the file, so the menu returns with no message. The path with
  // a blank goes through the shell, which splits it, finds no program and exits with 127; that
  // brings the hint about quotes. The last path has no blank in its file name and runs directly,
  // so starting it fails and there is no exit status to report.
  const std::vector<Case> cases = {
      {"true", ""},
      {"false", "[kiv] the editor exited with status 1\n"},
      // An unquoted path with a blank: the shell finds no program.
      {(dir / "my editor/ed").string(),
       "[kiv] the editor exited with status 127\n[kiv] EDITOR=\"" + (dir / "my editor/ed").string() + "\" " + hint},
      {(dir / "no-such-editor").string(),
       "[kiv] failed to start editor \"" + (dir / "no-such-editor").string() + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    const std::string editor = c.editor;
    std::vector<std::string> answers = {"e", "q"};
    std::string output;
    // The editor runner stays real while the environment, output and answers are replaced, so
    // actual processes decide what the menu says.
    ConfigConsole console = ConfigConsole::real();
    console.getenv = [&](const char*) -> std::optional<std::string> { return std::string(editor); };
    console.write = [&](std::string_view text) -> Result<void> {
      output += text;
      return {};
    };
    console.read_line = [&]() -> Result<std::optional<std::string>> {
      if (answers.empty()) return std::optional<std::string>();
      std::string answer = answers.front();
      answers.erase(answers.begin());
      return std::optional<std::string>(answer);
    };
    auto outcome = recover_broken_config(ConfigFile{dir / "config.toml"}, "WHY", console);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, RecoveryOutcome::Quit);
    EXPECT_EQ(count_of(output, "Choose recovery action: "), 2u);
    // The prompt "Choose recovery action: " is 24 characters long, so this is the position just
    // after it. The text from there to the next menu's heading is what was said about the editor.
    const std::size_t after_editor = output.find("Choose recovery action: ") + 24;
    const std::string said =
        output.substr(after_editor, output.find("[kiv] Failed to parse", after_editor) - after_editor);
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_TRUE(said.starts_with(c.said)) << said;
      // The word may appear once at most, so a failed run is not reported twice, and not at all
      // when the program did not start.
      EXPECT_EQ(count_of(said, "status"), c.said.find("status") == std::string::npos ? 0u : 1u) << said;
    }
    EXPECT_EQ(read_text(dir / "config.toml"), BROKEN);
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

/// `kiv config` with a temporary HOME, its answers from `stdin_text`, run from a directory
/// outside any repository.
CapturedOutput run_config(const TempDir& home, const std::string& stdin_text) {
  // Pointing HOME at the temporary directory keeps the run away from the configuration of whoever
  // runs the tests.
  std::vector<std::string> environment = test_support::user_environment(home.path());
  return test_support::run_kiv({"config"}, environment, stdin_text);
}

TEST(ConfigCommandRecovery, EachAnswerThroughTheProgramLeavesTheExpectedFile) {
  struct Case {
    const char* name;
    const char* answer;
    bool backup;
    // Quitting or end of input gives 0. After a restore or a recreation the program goes on to
    // open the editor, which fails with 1 because standard input is not a terminal here. The 1
    // therefore shows that recovery got past the menu.
    int exit_code;
    std::string expected_file;  // "<starter>" for the starter text
  };
  const std::string no_terminal = "config error: failed to initialize terminal: standard input is not a terminal\n";
  for (const Case& c : {
           Case{"quit", "q\n", true, 0, BROKEN},
           Case{"end_of_input", "", true, 0, BROKEN},
           Case{"restore", "restore\n", true, 1, GOOD},
           Case{"recreate", "d\n", false, 1, "<starter>"},
       }) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::filesystem::path global = home / ".config/kiv/config.toml";
    write_text(global, BROKEN);
    if (c.backup) write_text(home / ".config/kiv/config.toml.bak", GOOD);
    CapturedOutput output = run_config(home, c.answer);
    EXPECT_TRUE(output.status.exited);
    EXPECT_EQ(output.status.code, c.exit_code) << output.stderr_text;
    EXPECT_EQ(read_text(global), c.expected_file == "<starter>" ? std::string(starter_config_text()) : c.expected_file);
    if (c.expected_file == "<starter>") {
      EXPECT_EQ(read_text(home / ".config/kiv/config.toml.broken-1"), BROKEN);
    }
    // The path appears twice: once in the menu's heading and once as the first line of the failure
    // text, which is followed by an empty line.
    EXPECT_TRUE(
        output.stderr_text.starts_with("[kiv] Failed to parse " + global.string() + "\n" + global.string() + "\n\n"))
        << output.stderr_text;
    // Once the file parses the editor needs a terminal, which the test does not give it.
    if (c.exit_code == 1) {
      EXPECT_TRUE(output.stderr_text.ends_with(no_terminal)) << output.stderr_text;
    }
  }
}

TEST(ConfigCommandRecovery, TheConfigOptionNamesTheFileWorkedOn) {
  TempDir home;
  const std::filesystem::path named = home / "elsewhere/kiv.toml";
  write_text(named, BROKEN);
  std::vector<std::string> environment = test_support::user_environment(home.path());
  CapturedOutput output = test_support::run_kiv({"config", "--config", named.string()}, environment, "d\n");
  // The file was recreated and the program went on to the editor, which has no terminal here, so 1
  // is the expected code.
  EXPECT_EQ(output.status.code, 1) << output.stderr_text;
  EXPECT_TRUE(output.stderr_text.starts_with("[kiv] Failed to parse " + named.string() + "\n")) << output.stderr_text;
  EXPECT_EQ(read_text(named), starter_config_text());
  // The kept copy takes its name from the file given, kiv.toml, and not from the usual
  // config.toml. The default directory must not even be created.
  EXPECT_EQ(read_text(home / "elsewhere/kiv.toml.broken-1"), BROKEN);
  EXPECT_FALSE(std::filesystem::exists(home / ".config/kiv"));
}

TEST(ConfigCommandRecovery, DecliningTheStarterEndsWithoutAFile) {
  TempDir home;
  CapturedOutput output = run_config(home, "n\n");
  EXPECT_EQ(output.status.code, 0) << output.stderr_text;
  const std::filesystem::path global = home / ".config/kiv/config.toml";
  EXPECT_FALSE(std::filesystem::exists(global));
  // The next message follows the question on the same line because input from a pipe is not
  // echoed, so no newline separates them.
  EXPECT_EQ(output.stderr_text, "[kiv] No config found at " + global.string() +
                                    "\nCreate a starter config now? [Y/n] [kiv] No config created. See "
                                    "config/config.example.toml for a starting point.\n");
}

}  // namespace
}  // namespace kiv
