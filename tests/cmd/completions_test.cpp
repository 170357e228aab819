/*
 * Tests the bash, zsh and fish completion scripts on three levels: their fixed text, the syntax
 * check of their own shell, and the candidates or registration they produce when a real shell
 * loads them. The scripts come from the embedded assets and are written to a temporary directory
 * first, because the shells need a file. All three shells must therefore be installed. The last
 * test ties the source file, the embedded copy and the output of `kiv completions` together.
 */
#include "cmd/completions.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/embedded.h"
#include "process/child_process.h"
#include "support/test_support.h"
#include "util/text.h"

namespace kiv {
namespace {

using kiv::test_support::read_text;
using kiv::test_support::run_kiv;
using kiv::test_support::TempDir;
using kiv::test_support::user_environment;
using kiv::test_support::write_text;

// One row per shell; the tests that treat all scripts alike loop over these rows.
struct ScriptFile {
  ShellKind shell;
  std::string asset;                 // path under assets/
  std::vector<std::string> checker;  // syntax check, the script's path appended
};

// The table is built on the first call and shared afterwards, so the returned reference stays
// valid.
const std::vector<ScriptFile>& script_files() {
  static const std::vector<ScriptFile> files = {
      {ShellKind::bash, "completions/kiv.bash", {"bash", "-n"}},
      {ShellKind::zsh, "completions/_kiv", {"zsh", "-n"}},
      {ShellKind::fish, "completions/kiv.fish", {"fish", "--no-execute"}},
  };
  return files;
}

// Works on its own copy and leaves the caller's list as it was. Comparing sorted lists makes the
// order of candidates irrelevant.
std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

// Dropping empty lines matters for the bash tests: printf '%s\n' with an empty COMPREPLY still
// prints one empty line, which has to count as no candidates.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (auto line : split_lines(text)) {
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

TEST(CompletionScripts, EachPassesItsShellsSyntaxCheck) {
  TempDir dir;
  for (const auto& file : script_files()) {
    auto path = dir / std::filesystem::path(file.asset).filename().string();
    write_text(path, std::string(embedded_asset(file.asset)));
    // A copy, since the script path is appended and the shared table is const. The flags make the
    // shell parse the file without running it.
    auto argv = file.checker;
    argv.push_back(path.string());
    auto result = run_captured(argv);
    ASSERT_TRUE(result.has_value()) << file.asset << ": " << result.error().display();
    EXPECT_TRUE(result->status.success()) << file.asset << ": " << result->stderr_text;
    EXPECT_EQ(result->stderr_text, "") << file.asset;
  }
}

TEST(CompletionScripts, EachEndsWithANewline) {
  for (const auto& file : script_files()) {
    auto script = embedded_asset(file.asset);
    // Must stop here on an empty script, because back() on an empty view is undefined.
    ASSERT_FALSE(script.empty()) << file.asset;
    EXPECT_EQ(script.back(), '\n') << file.asset;
  }
}

// zsh's completion system recognises a completion file by the #compdef tag on its first line.
TEST(CompletionScripts, ZshScriptIsACompletionFunctionFile) {
  auto script = embedded_asset("completions/_kiv");
  EXPECT_TRUE(script.starts_with("#compdef kiv\n"));
}

// The -f option stops fish from offering file names for kiv by default.
TEST(CompletionScripts, FishScriptStartsWithoutFileNames) {
  auto script = embedded_asset("completions/kiv.fish");
  EXPECT_TRUE(script.starts_with("complete -c kiv -f\n"));
}

// lines_of drops empty lines, so this is the last line that has text.
TEST(CompletionScripts, BashScriptRegistersItsFunctionOnTheLastLine) {
  auto lines = lines_of(std::string(embedded_asset("completions/kiv.bash")));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "complete -F _kiv_completion kiv");
}

// Drives the bash completion function the way bash does, with the words of the line and the
// cursor in the last word, inside a directory that holds "notes.txt" and "subdir/".
class BashCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = root_ / "kiv.bash";
    write_text(script_, std::string(embedded_asset("completions/kiv.bash")));
    write_text(root_ / "work" / "notes.txt", "x\n");
    std::filesystem::create_directories(root_ / "work" / "subdir");
  }

  // Returns the sorted candidates for a line whose last word is under the cursor. In the `bash -c`
  // call the second "bash" becomes $0 and the script path $1; after `shift`, "$@" is exactly the
  // words. For {"kiv", "--ag"} that gives COMP_CWORD 1, COMP_LINE "kiv --ag" and COMP_POINT 8.
  std::vector<std::string> complete(const std::vector<std::string>& words) {
    std::vector<std::string> argv = {
        "bash",
        "--norc",
        "--noprofile",
        "-c",
        "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
        "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; _kiv_completion; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        "bash",
        script_.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    CaptureOptions options;
    // The offered file names depend on the current directory, so the shell starts in the prepared
    // one.
    options.working_directory = (root_ / "work").string();
    auto result = run_captured(argv, options);
    // ASSERT macros return without a value and cannot be used in this function, so the failure is
    // recorded by hand and an empty list returned.
    if (!result) {
      ADD_FAILURE() << result.error().display();
      return {};
    }
    EXPECT_TRUE(result->status.success()) << result->stderr_text;
    EXPECT_EQ(result->stderr_text, "");
    return sorted(lines_of(result->stdout_text));
  }

  TempDir root_;
  std::filesystem::path script_;
};

// An empty last word means that the cursor stands after a space with nothing typed yet.
struct BashCase {
  std::string name;
  std::vector<std::string> words;  // the line from "kiv" to the word under the cursor
  std::vector<std::string> offered;
};

// Covers words with '=' in two forms. Unsplit, the candidate repeats the option: "--agent=c"
// offers "--agent=claude". Bash can also split a line at '=', giving "--mode", "=", "w", and then
// only the value is offered: "wrappers". After a complete `--` nothing is offered, but a `--`
// still under the cursor counts as the start of a flag.
TEST_F(BashCompletion, OffersWhatTheLineAllows) {
  const std::vector<std::string> agents = {"pi", "claude", "codex", "gemini", "opencode", "shell"};
  const std::vector<std::string> shells = {"fish", "zsh", "bash"};
  // clang-format off
  std::vector<std::string> first_words = {
      "setup", "doctor", "update-image", "update-agents", "install", "uninstall", "create-aliases",
      "completions", "tools", "node", "runtime", "runtimes",
      "--agent", "--browser", "--tmux", "--psp", "--psp-keep", "--yolo", "--root", "--lockdown",
      "--wayland-compositor-passthrough", "--stop-when-done", "--defaults", "-D", "--config",
      "--add-dir", "-d", "--env", "--op-secret-set", "-1", "-h", "--help"};
  // clang-format on

  const std::vector<BashCase> cases = {
      {"run flag prefix", {"kiv", "--ag"}, {"--agent"}},
      {"first word", {"kiv", ""}, first_words},
      {"agent value", {"kiv", "--agent", ""}, agents},
      {"agent value after prefix", {"kiv", "--tmux", "--agent=c"}, {"--agent=claude", "--agent=codex"}},
      {"completions shell", {"kiv", "completions", "--shell", ""}, shells},
      {"completions shell after prefix", {"kiv", "completions", "--shell=z"}, {"--shell=zsh"}},
      {"alias mode after prefix", {"kiv", "create-aliases", "--mode=w"}, {"--mode=wrappers"}},
      {"alias mode split at '='", {"kiv", "create-aliases", "--mode", "=", "w"}, {"wrappers"}},
      {"alias shell right after '='", {"kiv", "create-aliases", "--shell", "="}, shells},
      {"nothing after --", {"kiv", "--agent", "claude", "--", ""}, {}},
      {"nothing after -- even for a flag", {"kiv", "--agent", "claude", "--", "--ag"}, {}},
      {"-- being typed is not the separator",
       {"kiv", "install", "--"},
       {"--link-self", "--force", "--add-agent-mounts", "--help"}},
      {"env value", {"kiv", "--agent", "claude", "--env", ""}, {}},
      {"run config value is a directory", {"kiv", "--agent", "claude", "--config", ""}, {"subdir"}},
      {"run config= is a file name",
       {"kiv", "--agent", "claude", "--config="},
       {"--config=notes.txt", "--config=subdir"}},
      {"add-dir value", {"kiv", "--agent", "claude", "-d", ""}, {"subdir"}},
      {"add-dir= after prefix", {"kiv", "--agent", "claude", "--add-dir=s"}, {"--add-dir=subdir"}},
      {"update-image options", {"kiv", "update-image", "-"}, {"--keep-existing", "--config", "-h", "--help"}},
      {"update-agents config= file", {"kiv", "update-agents", "--config=n"}, {"--config=notes.txt"}},
      {"node words", {"kiv", "runtimes", ""}, {"install", "list", "--config", "-h", "--help"}},
      {"tools catalog word", {"kiv", "tools", ""}, {"notes.txt", "subdir", "--packages", "--config", "-h", "--help"}},
      {"tools packages= file", {"kiv", "tools", "--packages=no"}, {"--packages=notes.txt"}},
      {"doctor", {"kiv", "doctor", ""}, {"-h", "--help"}},
      {"update is run mode", {"kiv", "update", "--t"}, {"--tmux"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(complete(c.words), sorted(c.offered)) << c.name;
  }
}

// fish resolves completions itself with `complete -C`, so the whole script can be exercised.
TEST(FishCompletion, OffersWhatTheLineAllows) {
  TempDir dir;
  auto script = dir / "kiv.fish";
  write_text(script, std::string(embedded_asset("completions/kiv.fish")));
  struct FishCase {
    std::string line;
    std::vector<std::string> offered;  // candidates without their descriptions
  };
  // The trailing space matters: "kiv --agent " asks for a new word, while "kiv comp" asks to
  // finish the current one.
  const std::vector<FishCase> cases = {
      {"kiv --agent ", {"pi", "claude", "codex", "gemini", "opencode", "shell"}},
      {"kiv --agent claude --tm", {"--tmux"}},
      {"kiv --agent claude -- --tm", {}},
      {"kiv completions --shell ", {"fish", "zsh", "bash"}},
      {"kiv create-aliases --mode=w", {"--mode=wrappers"}},
      {"kiv doctor -", {"-h", "--help"}},
      {"kiv node ", {"install", "list"}},
      {"kiv comp", {"completions"}},
  };
  for (const auto& c : cases) {
    // --no-config keeps the user's fish settings out. The script path and the line travel as
    // arguments, so neither needs quoting inside the command text.
    auto result =
        run_captured({"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", script.string(), c.line});
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_TRUE(result->status.success()) << c.line << ": " << result->stderr_text;
    std::vector<std::string> offered;
    // fish prints a candidate, a tab and its description. Without a tab, find returns npos and
    // substr keeps the whole line.
    for (const auto& line : lines_of(result->stdout_text)) offered.push_back(line.substr(0, line.find('\t')));
    EXPECT_EQ(sorted(offered), sorted(c.offered)) << c.line;
  }
}

// Sourced where the completion system is loaded (here a stand-in `compdef` that reports its
// call), the file registers its function for kiv; sourced without it, it loads quietly.
TEST(ZshCompletion, RegistersItsFunctionForKiv) {
  TempDir dir;
  auto script = dir / "_kiv";
  write_text(script, std::string(embedded_asset("completions/_kiv")));
  CaptureOptions options;
  // Only these two variables are passed, with HOME in the temporary directory, and -f skips the
  // user's zsh startup files, so personal settings cannot affect the result.
  options.environment = std::vector<std::string>{"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
  auto registered = run_captured(
      {"zsh", "-f", "-c", "compdef() { print -r -- \"$*\"; }; source \"$1\"", "zsh", script.string()}, options);
  ASSERT_TRUE(registered.has_value()) << registered.error().display();
  EXPECT_TRUE(registered->status.success()) << registered->stderr_text;
  EXPECT_EQ(registered->stdout_text, "_kiv kiv\n");
  EXPECT_EQ(registered->stderr_text, "");

  // No compdef is defined this time; a call to it would leave a "command not found" message on
  // standard error.
  auto plain = run_captured({"zsh", "-f", "-c", "source \"$1\"", "zsh", script.string()}, options);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_TRUE(plain->status.success()) << plain->stderr_text;
  EXPECT_EQ(plain->stderr_text, "");
}

// Follows each script along its whole way: the file in the source tree, the embedded copy, the
// result of completion_script, and what the program prints. Equality at every stage means that
// nothing is added, such as an extra newline.
TEST(CompletionsCommand, PrintsEachStoredScriptByteForByte) {
  TempDir home;
  for (const auto& file : script_files()) {
    auto stored = read_text(std::filesystem::path(KIV_SOURCE_DIR) / "assets" / file.asset);
    // An ASSERT, because the later comparisons tell little once the embedded copy differs from the
    // source file.
    ASSERT_EQ(std::string(embedded_asset(file.asset)), stored) << file.asset;
    EXPECT_EQ(completion_script(file.shell), stored) << file.asset;

    auto output =
        run_kiv({"completions", "--shell", std::string(format_shell_kind(file.shell))}, user_environment(home.path()));
    EXPECT_TRUE(output.status.success()) << output.status.display();
    EXPECT_EQ(output.stdout_text, stored) << file.asset;
    EXPECT_EQ(output.stderr_text, "") << file.asset;
  }
}

}  // namespace
}  // namespace kiv
