#include "cmd/config_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/load.h"
#include "config/parse.h"
#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

constexpr const char* BROKEN = "# mine\n[sandbox\nimage = 1\n";
constexpr const char* GOOD = "# old but fine\n[sandbox]\nimage = \"x\"\n";

/// A console answering from a script and recording what was written and which editors ran.
struct ScriptedConsole {
  std::deque<std::optional<std::string>> answers;
  std::string output;
  std::vector<std::pair<std::string, std::filesystem::path>> editors;
  std::optional<std::string> editor_env;
  ExitStatus editor_status;
  std::function<void(const std::filesystem::path&)> editor_action;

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
    result.run_editor = [this](const std::string& program, const std::filesystem::path& file) -> Result<ExitStatus> {
      editors.emplace_back(program, file);
      if (editor_action) editor_action(file);
      return editor_status;
    };
    result.getenv = [this](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "EDITOR") return editor_env;
      return std::nullopt;
    };
    return result;
  }
};

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(AnswerIsYes, EmptyYAndYesInAnyCaseAreYes) {
  for (const char* yes : {"", "  ", "y", "Y", " yes ", "YeS\n"}) EXPECT_TRUE(answer_is_yes(yes)) << yes;
  for (const char* no : {"n", "no", "nope", "x", "yess"}) EXPECT_FALSE(answer_is_yes(no)) << no;
}

TEST(CheckConfigParses, ValidTomlWithWrongTypesPasses) {
  TempDir dir;
  write_text(dir / "config.toml", "[sandbox]\nimage = 5\n");
  EXPECT_EQ(check_config_parses(dir / "config.toml"), std::nullopt);
}

TEST(CheckConfigParses, SyntaxErrorGivesPathBlankLineAndReport) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  auto failure = check_config_parses(dir / "config.toml");
  ASSERT_TRUE(failure);
  const std::string prefix = (dir / "config.toml").string() + "\n\n";
  EXPECT_EQ(failure->substr(0, prefix.size()), prefix);
  EXPECT_NE(failure->find("line 2"), std::string::npos) << *failure;
}

TEST(CheckConfigParses, DirectoryAndNonUtf8AreReadFailures) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config.toml");
  EXPECT_EQ(check_config_parses(dir / "config.toml"),
            "failed to read " + (dir / "config.toml").string() + ": Is a directory (os error 21)");
  ASSERT_EQ(mkfifo((dir / "fifo\n.toml").c_str(), 0600), 0);
  EXPECT_EQ(check_config_parses(dir / "fifo\n.toml"),
            "failed to read " + dir.path().string() + "/fifo\\n.toml: not a regular file");
  write_text(dir / "bad.toml", "a = \"\xff\"\n");
  EXPECT_EQ(check_config_parses(dir / "bad.toml"),
            "failed to read " + (dir / "bad.toml").string() + ": the file is not valid UTF-8 text");
}

TEST(RepoLocalConfigPath, InsideAndOutsideARepository) {
  TempDir dir;
  const RepoLocalConfig nowhere = repo_local_config_path(std::nullopt);
  EXPECT_EQ(nowhere.path, ".kiv/config.toml");
  EXPECT_FALSE(nowhere.in_repository);
  EXPECT_FALSE(nowhere.root);
  const RepoLocalConfig outside = repo_local_config_path(dir.path());
  EXPECT_EQ(outside.path, dir.path() / ".kiv/config.toml");
  EXPECT_FALSE(outside.in_repository);
  EXPECT_FALSE(outside.root);
  EXPECT_EQ(overlay_refusal(outside), std::nullopt);

  test_support::make_repository(dir / "repo");
  std::filesystem::create_directories(dir / "repo/sub");
  const RepoLocalConfig inside = repo_local_config_path(dir / "repo/sub");
  EXPECT_EQ(inside.path, std::filesystem::canonical(dir / "repo") / ".kiv/config.toml");
  EXPECT_TRUE(inside.in_repository);
  // The top level is held open: the very directory git named.
  ASSERT_TRUE(inside.root && *inside.root);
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
  std::filesystem::remove(dir / "repo/.kiv");
  std::filesystem::create_directories(dir / "repo/.kiv");
  std::filesystem::create_symlink(dir / "elsewhere/config.toml", dir / "repo/.kiv/config.toml");
  EXPECT_EQ(overlay_refusal(repo_local_config_path(dir / "repo")), ".kiv/config.toml is a symbolic link");
}

struct MenuCase {
  const char* name;
  ConfigFileRole role;
  bool backup;
  std::vector<std::optional<std::string>> answers;
  RecoveryOutcome outcome;
  std::string expected_file;       // "<starter>" for the starter text
  std::vector<std::string> lines;  // pieces the output holds
};

TEST(RecoveryMenu, EachAnswerLeavesTheExpectedFile) {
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

    auto outcome = recover_broken_config(path, "FAILURE", c.role, console);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome);
    const std::string expected = c.expected_file == "<starter>" ? std::string(starter_config_text()) : c.expected_file;
    EXPECT_EQ(read_text(path), expected);
    for (const std::string& line : c.lines) {
      EXPECT_NE(script.output.find(line), std::string::npos) << line << "\n" << script.output;
    }
  }
}

TEST(RecoveryMenu, PrintsPathAndFailureAndRepeatsTheMenuAfterUnknownChoices) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  ScriptedConsole script;
  script.answers = {"r", "", "q"};
  ConfigConsole console = script.console();
  ASSERT_EQ(recover_broken_config(dir / "config.toml", "WHY", ConfigFileRole::Global, console), RecoveryOutcome::Quit);
  const std::string menu = "[kiv] Failed to parse " + (dir / "config.toml").string() +
                           "\nWHY\nRecovery: [E]dit  [D]efault config  [Q]uit\nChoose recovery action: ";
  const std::string unknown = "[kiv] Unknown choice. Please pick E, R, D, or Q.\n";
  EXPECT_EQ(script.output, menu + unknown + menu + unknown + menu);
}

TEST(RecoveryMenu, ALinkedBackupIsTreatedAsAbsent) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  write_text(dir / "elsewhere.toml", GOOD);
  ASSERT_EQ(symlink((dir / "elsewhere.toml").c_str(), (dir / "config.toml.bak").c_str()), 0);
  ScriptedConsole script;
  script.answers = {"r", "q"};
  ConfigConsole console = script.console();
  ASSERT_EQ(recover_broken_config(dir / "config.toml", "WHY", ConfigFileRole::Global, console), RecoveryOutcome::Quit);
  EXPECT_EQ(script.output.find("[R]estore"), std::string::npos);
  EXPECT_NE(script.output.find("Unknown choice"), std::string::npos);
  EXPECT_EQ(read_text(dir / "config.toml"), BROKEN);
}

TEST(RecoveryMenu, RestoreWritesALinkedGlobalFileIntoItsTargetButRefusesALinkedOverlay) {
  TempDir dir;
  // The user's own file, linked into a dotfiles checkout: the link stays, its target is restored.
  write_text(dir / "dots/kiv.toml", BROKEN);
  ASSERT_EQ(symlink((dir / "dots/kiv.toml").c_str(), (dir / "config.toml").c_str()), 0);
  write_text(dir / "config.toml.bak", GOOD);
  ScriptedConsole script;
  script.answers = {"r"};
  ConfigConsole console = script.console();
  ASSERT_EQ(recover_broken_config(dir / "config.toml", "WHY", ConfigFileRole::Global, console), RecoveryOutcome::Fixed);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config.toml"));
  EXPECT_EQ(read_text(dir / "dots/kiv.toml"), GOOD);

  // The overlay lies where the sandbox writes: a link there is never written through.
  write_text(dir / "victim.toml", BROKEN);
  std::filesystem::create_directories(dir / "repo/.kiv");
  ASSERT_EQ(symlink((dir / "victim.toml").c_str(), (dir / "repo/.kiv/config.toml").c_str()), 0);
  write_text(dir / "repo/.kiv/config.toml.bak", GOOD);
  ScriptedConsole overlay_script;
  overlay_script.answers = {"r", "d"};
  ConfigConsole overlay_console = overlay_script.console();
  auto outcome = recover_broken_config(dir / "repo/.kiv/config.toml", "WHY", ConfigFileRole::Overlay, overlay_console);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("is a symbolic link"), std::string::npos) << outcome.error().message;
  EXPECT_EQ(read_text(dir / "victim.toml"), BROKEN);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "repo/.kiv/config.toml"));
}

TEST(RecoveryMenu, AnOverlayDirectoryReplacedByALinkIsNeverWrittenThrough) {
  TempDir dir;
  write_text(dir / "global/config.toml", "precious = true\n");
  write_text(dir / "global/config.toml.bak", GOOD);
  std::filesystem::create_directories(dir / "repo");
  ASSERT_EQ(symlink((dir / "global").c_str(), (dir / "repo/.kiv").c_str()), 0);
  ScriptedConsole script;
  script.answers = {"d"};
  ConfigConsole console = script.console();
  auto outcome = recover_broken_config(dir / "repo/.kiv/config.toml", "WHY", ConfigFileRole::Overlay, console);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message.find("is a symbolic link"), std::string::npos) << outcome.error().message;
  EXPECT_EQ(script.output.find("[R]estore"), std::string::npos);
  EXPECT_EQ(read_text(dir / "global/config.toml"), "precious = true\n");
}

TEST(RecoveryMenu, EditRunsEditorFromEnvironmentOrViAndShowsTheMenuAgain) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  for (std::optional<std::string> env : {std::optional<std::string>(), std::optional<std::string>("nano -w")}) {
    ScriptedConsole script;
    script.editor_env = env;
    script.answers = {"E", "q"};
    script.editor_action = [](const std::filesystem::path& file) { write_text(file, GOOD); };
    ConfigConsole console = script.console();
    ASSERT_EQ(recover_broken_config(dir / "config.toml", "WHY", ConfigFileRole::Global, console),
              RecoveryOutcome::Quit);
    ASSERT_EQ(script.editors.size(), 1u);
    EXPECT_EQ(script.editors[0].first, env.value_or("vi"));
    EXPECT_EQ(script.editors[0].second, dir / "config.toml");
    EXPECT_EQ(count_of(script.output, "\nWHY\n"), 2u);
  }
}

TEST(RecoveryMenu, AFailingEditorEndsTheMenuWithItsStatus) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  ScriptedConsole script;
  script.editor_status = ExitStatus{true, 3, 0, false};
  script.answers = {"edit"};
  ConfigConsole console = script.console();
  auto outcome = recover_broken_config(dir / "config.toml", "WHY", ConfigFileRole::Global, console);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "editor exited with status exit status: 3");
}

TEST(RecoveryMenu, AnEditorNameWithBlanksIsOneProgramThatFailsToStart) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  ConfigConsole console = ConfigConsole::real();
  console.getenv = [](const char*) -> std::optional<std::string> { return "true --flag"; };
  console.write = [](std::string_view) -> Result<void> { return {}; };
  console.read_line = []() -> Result<std::optional<std::string>> { return std::optional<std::string>("e"); };
  auto outcome = recover_broken_config(dir / "config.toml", "WHY", ConfigFileRole::Global, console);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "failed to start editor \"true --flag\": No such file or directory (os error 2)");
}

TEST(PrepareConfigFiles, StarterOfferCreatesOrDeclines) {
  struct Case {
    std::optional<std::string> answer;
    bool created;
  };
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
  script.answers = {"r", "d"};
  ConfigConsole console = script.console();
  auto start = prepare_config_files(global, repo_local_config_path(dir / "repo"), console);
  ASSERT_TRUE(start) << start.error().message;
  ASSERT_TRUE(*start);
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
  write_text(dir / "work/.kiv/config.toml", BROKEN);
  ScriptedConsole script;
  ConfigConsole console = script.console();
  auto start = prepare_config_files(global, repo_local_config_path(dir / "work"), console);
  ASSERT_TRUE(start);
  EXPECT_TRUE(*start);
  EXPECT_EQ(script.output, "");
}

TEST(PrepareConfigFiles, QuittingTheMenuEndsWithoutTheEditor) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  ScriptedConsole script;
  script.answers = {"q"};
  ConfigConsole console = script.console();
  auto start = prepare_config_files(dir / "config.toml", repo_local_config_path(dir.path()), console);
  ASSERT_TRUE(start);
  EXPECT_FALSE(*start);
  EXPECT_EQ(read_text(dir / "config.toml"), BROKEN);
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

TEST(ConfigConsole, RealReadLineTakesOneLineAtATimeFromStandardInput) {
  int saved = dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "r\nlast without newline";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  ConfigConsole console = ConfigConsole::real();
  auto first = console.read_line();
  auto second = console.read_line();
  auto third = console.read_line();
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, std::optional<std::string>("r"));
  EXPECT_EQ(*second, std::optional<std::string>("last without newline"));
  EXPECT_EQ(*third, std::nullopt);
}

TEST(RecoveryMenu, RealEditorsExitStatusDecides) {
  TempDir dir;
  write_text(dir / "config.toml", BROKEN);
  for (const char* editor : {"true", "false"}) {
    std::vector<std::string> answers = {"e", "q"};
    std::string output;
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
    auto outcome = recover_broken_config(dir / "config.toml", "WHY", ConfigFileRole::Global, console);
    if (std::string(editor) == "true") {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, RecoveryOutcome::Quit);
      EXPECT_EQ(count_of(output, "Choose recovery action: "), 2u);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message, "editor exited with status exit status: 1");
    }
  }
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

/// `kiv config` with a temporary HOME, its answers from `stdin_text`, run from a directory
/// outside any repository.
CapturedOutput run_config(const TempDir& home, const std::string& stdin_text) {
  std::vector<std::string> environment = test_support::user_environment(home.path());
  return test_support::run_kiv({"config"}, environment, stdin_text);
}

TEST(ConfigCommandRecovery, EachAnswerThroughTheProgramLeavesTheExpectedFile) {
  struct Case {
    const char* name;
    const char* answer;
    bool backup;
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
    EXPECT_TRUE(
        output.stderr_text.starts_with("[kiv] Failed to parse " + global.string() + "\n" + global.string() + "\n\n"))
        << output.stderr_text;
    // Once the file parses the editor needs a terminal, which the test does not give it.
    if (c.exit_code == 1) {
      EXPECT_TRUE(output.stderr_text.ends_with(no_terminal)) << output.stderr_text;
    }
  }
}

TEST(ConfigCommandRecovery, DecliningTheStarterEndsWithoutAFile) {
  TempDir home;
  CapturedOutput output = run_config(home, "n\n");
  EXPECT_EQ(output.status.code, 0) << output.stderr_text;
  const std::filesystem::path global = home / ".config/kiv/config.toml";
  EXPECT_FALSE(std::filesystem::exists(global));
  EXPECT_EQ(output.stderr_text, "[kiv] No config found at " + global.string() +
                                    "\nCreate a starter config now? [Y/n] [kiv] No config created. See "
                                    "config/config.example.toml for a starting point.\n");
}

}  // namespace
}  // namespace kiv
