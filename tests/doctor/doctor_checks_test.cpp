/*
 * Runs the doctor's checks on a small real installation and compares the printed report, mostly
 * section by section, with exact text. The fixture fills a temporary directory with keys, a git
 * config and a shell script in podman's place, which takes its exit codes and image ID from files
 * there, so a test changes podman's answers by rewriting them between runs. The script also logs
 * its arguments, which shows what was asked and what was not. Reports are fresh for each run while
 * the directory stays, so a second run in a test finds what the first one repaired or remembered.
 */
#include "doctor/doctor_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/runtime_store.h"
#include "assets/guard_assets.h"
#include "cmd/doctor.h"
#include "config/load.h"
#include "podman/facts_cache.h"
#include "support/test_support.h"
#include "util/text.h"

namespace kiv {
namespace {

using test_support::capture_stderr;
using test_support::capture_stdout;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

/// The shell command of the doctor's probe inside the image: one bit of the exit code for each
/// command missing.
const std::string probe_script =
    "missing=0; command -v dcg >/dev/null 2>&1 || missing=$((missing | 1)); command -v git >/dev/null 2>&1 || "
    "missing=$((missing | 2)); command -v ssh-keygen >/dev/null 2>&1 || missing=$((missing | 4)); exit $missing";

/// The lines of one section of a printed report, heading excluded.
std::string section(const std::string& report, const std::string& title) {
  // The leading newline ties the heading to the start of a line, so a title quoted inside a
  // finding does not match. Since the text is cut at the newline right before the next heading,
  // the blank line between two sections is left out, and a section reads as its lines, each with
  // its own line end.
  const std::string heading = "\n== " + title + " ==\n";
  auto start = report.find(heading);
  // A missing section gives a text that names it and not an exception, so a comparison that fails
  // shows at once which heading was not printed.
  if (start == std::string::npos) return "(no section " + title + ")";
  start += heading.size();
  auto end = report.find("\n== ", start);
  // The last section has no heading after it and ends at the summary; without this step the totals
  // would count as findings of that section.
  if (end == std::string::npos) end = report.find("\nSummary:", start);
  return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

/// A small installation in a temporary directory: real keys, git and ssh tools, and a
/// stand-in podman (podman's error paths cannot be had from the real one) that is noisy on
/// both of its outputs and answers as the test says.
class DoctorChecksTest : public ::testing::Test {
 protected:
  // The files must all be in place before the test body runs, since config() names the keys, the
  // gitconfig and the pi directory by path. A failed assertion here makes gtest skip the body, so
  // a machine without a working ssh-keygen is reported as that and not as a wrong report.
  void SetUp() override {
    for (const char* name : {"auth", "sign"}) {
      auto made =
          run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", (dir_ / name).string()});
      ASSERT_TRUE(made && made->status.success());
    }
    // The format is written in capitals on purpose for the tests of the Config section: they
    // expect a warning that the signing format is not SSH next to an OK for commit signing.
    // Changing the value to lower case would change both expected reports.
    write_text(dir_ / "gitconfig", "[gpg]\n\tformat = SSH\n[commit]\n\tgpgsign = true\n");
    // config() mounts the pi directory as an agent home, so it has to exist for the Integrations
    // section to call its source present.
    std::filesystem::create_directories(dir_ / "pi/agent/sessions");
    // Like podman, it fails to inspect a missing image and a store it cannot read alike.
    write_text(dir_ / "podman",
               "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "podman-calls").string() +
                   "'\nif [ \"$1 $2\" = 'image inspect' ]; then\n"
                   "  echo podman noise >&2\n"
                   "  [ $(cat '" +
                   (dir_ / "exists-code").string() +
                   "') = 0 ] || exit 125\n"
                   "  cat '" +
                   (dir_ / "image-id").string() +
                   "'; exit 0\n"
                   "fi\n"
                   "echo podman noise; echo podman noise >&2\n"
                   "case \"$1\" in\n"
                   "  image) cat '" +
                   (dir_ / "exists-message").string() +
                   "' >&2 2>/dev/null;"
                   " exit $(cat '" +
                   (dir_ / "exists-code").string() +
                   "') ;;\n"
                   "  run) exit $(cat '" +
                   (dir_ / "run-code").string() +
                   "') ;;\n"
                   "esac\nexit 3\n",
               0755);
    // The script reads its answers with cat on every call, so the four files must exist before the
    // first run. By default the image is there, its ID is first_id and the probe finds every
    // command.
    answer_podman(0, 0);
    podman_.program = (dir_ / "podman").string();
    // With no cache directory nothing is remembered between runs, so the probe is asked every
    // time. The two tests about remembered facts set a directory of their own.
    podman_.cache_directory.reset();
  }

  // The first code steers two podman commands. With 0, image inspect prints the ID; with anything
  // else it exits with 125, whatever the code, and only image exists returns the code itself. So 1
  // plays a missing image (inspect 125, exists 1) and 125 a broken store (both 125). The ID is
  // written as given, line end included, so that a test can leave the line end out.
  void answer_podman(int exists_code, int run_code, const std::string& exists_message = "",
                     const std::string& id_answer = first_id + "\n") {
    write_text(dir_ / "exists-code", std::to_string(exists_code));
    write_text(dir_ / "run-code", std::to_string(run_code));
    write_text(dir_ / "exists-message", exists_message);
    write_text(dir_ / "image-id", id_answer);
  }

  /// The podman calls since the last look, in order.
  std::vector<std::string> podman_calls() {
    std::vector<std::string> calls;
    const std::string logged = read_text(dir_ / "podman-calls");
    for (std::string_view line : split_lines(logged)) calls.emplace_back(line);
    // Removing the log starts a new one, as the script appends and creates the file at its next
    // call. Without it the calls of earlier runs would be counted again.
    std::filesystem::remove(dir_ / "podman-calls");
    return calls;
  }

  // Both IDs are 64 hexadecimal digits, the form that counts as well formed once a line end
  // follows. The default argument above may name first_id before its declaration, because default
  // arguments are compiled as if the class were already complete.
  static inline const std::string first_id = std::string(64, 'a');
  static inline const std::string second_id = std::string(63, 'b') + "0";

  // The extra text lands between the [sandbox] keys and [clipboard]: a bare key at its start would
  // still belong to [sandbox], while a table header opens a table of its own. It must not contain
  // [sandbox] or [clipboard] again, as TOML forbids defining a table twice. The agents are the
  // inside of a TOML array, quotes included.
  Config config(const std::string& more = "", const std::string& agents = "\"pi\", \"claude\"") {
    const std::string d = dir_.path().string();
    std::string text = "[sandbox]\nimage = \"localhost/doctor-test:latest\"\ncontainerfile = \"" + d +
                       "/build/Containerfile\"\ncache_dir = \"" + d + "/cache\"\ngitconfig_path = \"" + d +
                       "/gitconfig\"\nauth_key = \"" + d + "/auth\"\nsign_key = \"" + d +
                       "/sign\"\nenabled_agents = [" + agents + "]\n" + more +
                       "\n[clipboard]\nenabled = false\n[[agent_mount]]\nhost = \"" + d +
                       "/pi\"\ncontainer = \"/home/dev/.pi\"\n";
    auto parsed = parse_config_text(text, dir_ / "config.toml");
    // A default configuration would point the checks at the current directory.
    if (!parsed) throw std::runtime_error("the test's configuration is invalid: " + parsed.error().display());
    return *parsed;
  }

  /// The report as the doctor command prints it, podman's own messages included.
  std::string printed(const Config& config, DoctorReport& report) {
    // Only standard output is captured here. A test that cares about podman's messages on standard
    // error has to wrap this call in capture_stderr, as the image tests do.
    report.sink = printing_doctor_sink(false);
    report.podman_messages_shown = true;
    return capture_stdout([&] { run_doctor_checks(report, config, podman_); });
  }

  // gtest builds a new fixture for each test, so files, logs and remembered facts pass from run to
  // run within one test but never from one test to another.
  TempDir dir_;
  PodmanHost podman_;
};

// The printed run comes first and serves as the measure: the silent run must reach equal findings
// and counts on the same configuration, and must still write the files and start podman.
TEST_F(DoctorChecksTest, WithoutASinkNothingIsWrittenYetTheFindingsAreTheSameAndRepairsAndProbesHappen) {
  // A failing secret helper and a missing tool as well: their findings are written nowhere.
  Config loaded = config(
      "[[secret]]\nenv = \"TOKEN\"\ncommand = [\"/bin/false\"]\n"
      "[[tool]]\nname = \"gone\"\npath = \"/nonexistent/gone\"\ncontainer_path = \"/usr/bin/gone\"\n");
  DoctorReport loud;
  std::string report = printed(loaded, loud);
  EXPECT_THAT(report, HasSubstr("podman noise")) << "the dcg probe shares our streams when printing";
  EXPECT_THAT(report, HasSubstr("[WARN] TOKEN command lookup failed: /bin/false (helper exited with status 1)\n"));
  EXPECT_THAT(report, HasSubstr("[FAIL] required tool 'gone' missing: /nonexistent/gone\n"));

  // The first run created these files, so they are removed to prove that the silent run writes
  // them again by itself. The log goes too, or the calls of the printed run would be mixed into
  // the comparison below.
  std::filesystem::remove(dir_ / "build/Containerfile");
  std::filesystem::remove(dir_ / "cache/kiv-hooks/guard.sh");
  std::filesystem::remove(dir_ / "podman-calls");
  DoctorReport silent;
  std::string out;
  // Both streams are captured, one inside the other, because the script is noisy on both: a child
  // that inherited either stream would be seen here.
  std::string err = capture_stderr([&] { out = capture_stdout([&] { run_doctor_checks(silent, loaded, podman_); }); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(silent.findings, loud.findings);
  EXPECT_EQ(silent.ok, loud.ok);
  EXPECT_EQ(silent.warnings, loud.warnings);
  EXPECT_EQ(silent.failures, loud.failures);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "build/Containerfile"));
  EXPECT_EQ(test_support::mode_of(dir_ / "cache/kiv-hooks/guard.sh"), 0755u);
  // The two questions are asked side by side, in either order.
  std::vector<std::string> calls = podman_calls();
  std::sort(calls.begin(), calls.end());
  // There is no image exists call: an inspect that succeeds already settles that the image is
  // there. That second question comes only after a failed inspect, as the steps with a missing
  // image and a failing podman show further down.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "image inspect --format {{.Id}} localhost/doctor-test:latest",
                       "run --rm --pull=never --entrypoint bash localhost/doctor-test:latest -lc " + probe_script}));
}

// Field 6 of /proc/PID/stat is the session ID, and a session leader is a process whose session ID
// equals its process ID. Cutting at spaces works because the program's name, field 2, has no space
// in it here. Inside the command substitutions $$ is still the script's own process ID, so all
// three values describe the child itself.
TEST_F(DoctorChecksTest, ChildProgramsStartInASessionOfTheirOwnWithNothingToRead) {
  // Each child notes its process id, its session and what its standard input is.
  const std::string note = "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat) $(readlink /proc/$$/fd/0)\" >> '" +
                           (dir_ / "children").string() + "'\n";
  write_text(dir_ / "helper", "#!/bin/sh\n" + note + "echo value\n", 0755);
  // This replaces the fixture's script: it prints no ID and succeeds at everything, which is
  // enough for both podman questions to be asked once.
  write_text(dir_ / "podman", "#!/bin/sh\n" + note + "exit 0\n", 0755);
  Config loaded =
      config("[[secret]]\nenv = \"KIV_DOCTOR_TEST_UNSET\"\ncommand = [\"" + (dir_ / "helper").string() + "\"]\n");
  DoctorReport report;
  run_doctor_checks(report, loaded, podman_);
  const std::string children = read_text(dir_ / "children");
  // podman image inspect, podman run for what the image holds, the secret helper.
  ASSERT_EQ(std::count(children.begin(), children.end(), '\n'), 3) << children;
  for (std::string_view line : split_lines(children)) {
    std::vector<std::string> fields;
    for (std::string_view field : split_unicode_whitespace(line)) fields.emplace_back(field);
    ASSERT_EQ(fields.size(), 3u) << line;
    EXPECT_EQ(fields[0], fields[1]) << "a session leader: " << line;
    EXPECT_NE(fields[1], std::to_string(::getsid(0))) << line;
    EXPECT_EQ(fields[2], "/dev/null") << line;
  }
}

// Each row sets podman's answers and gives the whole section expected for them, so a line too many
// fails as surely as a line missing.
TEST_F(DoctorChecksTest, TheImageSectionFollowsPodmansThreeAnswers) {
  // The noise is the probe's standard output, shown after the image is known to be there. It can
  // be part of this constant because without a cache the probe is asked in every row that has the
  // image.
  const std::string exists = "[OK] image exists: localhost/doctor-test:latest\npodman noise\n";
  const std::string dcg = "[OK] bundled dcg available inside sandbox image\n";
  const std::string no_dcg =
      "[FAIL] bundled dcg missing inside sandbox image; Pi/Claude Bash commands will fail closed (run 'kiv "
      "update-image')\n";
  const std::string git = "[OK] git available inside sandbox image\n";
  const std::string no_git =
      "[FAIL] git missing inside sandbox image; the agent cannot commit its work (add \"git\" to "
      "[sandbox].extra_dnf_packages and run 'kiv update-image', or install it in your own image)\n";
  const std::string keygen = "[OK] ssh-keygen available inside sandbox image\n";
  const std::string no_keygen =
      "[FAIL] ssh-keygen missing inside sandbox image; every sandbox commit fails, since it is signed with ssh (add "
      "\"openssh-clients\" to [sandbox].extra_dnf_packages and run 'kiv update-image', or install it in your own "
      "image)\n";
  // The probe's bits add up: 5 is 1 + 4, so dcg and ssh-keygen are missing and git is there; with
  // only codex enabled the dcg bit is ignored, leaving an OK for git and a failure for ssh-keygen.
  // The probe itself exits with 7 at most. 125 and 127 also have low bits set, but they mean that
  // it never ran, and so give one warning and no failures.
  struct Case {
    const char* description;
    // 0 means the image is there and 1 that it is missing, which is only a warning. Any other
    // code, such as 125, says nothing about the image and is a failure.
    int exists_code;
    int run_code;
    std::string message;
    // The line break inside podman's own message is expected as a backslash and an n, so that a
    // finding stays on one line of the report.
    std::string lines;
    // Last and with a default, so that the rows for the guarded agents can leave it out.
    std::string agents = "\"pi\", \"claude\"";
  };
  // The probe runs beside the image check; its own messages show only where its answer does,
  // and a missing image leaves the report as it was without the probe. The probe's exit code
  // has a bit for each command missing: dcg 1, git 2, ssh-keygen 4.
  const std::vector<Case> cases = {
      {"image with all three", 0, 0, "", exists + dcg + git + keygen},
      {"image without dcg", 0, 1, "", exists + no_dcg + git + keygen},
      {"image without git", 0, 2, "", exists + dcg + no_git + keygen},
      {"image without ssh-keygen", 0, 4, "", exists + dcg + git + no_keygen},
      {"image without any", 0, 7, "", exists + no_dcg + no_git + no_keygen},
      {"no guarded agent, an image without dcg and ssh-keygen", 0, 5, "", exists + git + no_keygen, "\"codex\""},
      {"no guarded agent, an image with them all", 0, 0, "", exists + git + keygen, ""},
      {"podman cannot run the image", 0, 125, "",
       exists + "[WARN] could not verify bundled dcg, git and ssh-keygen inside sandbox image: podman exited with exit "
                "status: 125\n"},
      {"the shell cannot run in the image", 0, 127, "",
       exists +
           "[WARN] could not verify git and ssh-keygen inside sandbox image: podman exited with exit status: 127\n",
       ""},
      {"image not built", 1, 0, "",
       "[WARN] image not built yet: localhost/doctor-test:latest (run 'kiv update-image' to build)\n"
       "[WARN] cannot verify bundled dcg until the sandbox image is built\n"},
      {"image not built, no guarded agent", 1, 0, "",
       "[WARN] image not built yet: localhost/doctor-test:latest (run 'kiv update-image' to build)\n", ""},
      {"store broken", 125, 0, "Error: database is locked\n",
       "[FAIL] could not check image: podman noise\\nError: database is locked\n"},
  };
  for (const Case& item : cases) {
    Config loaded = config("", item.agents);
    answer_podman(item.exists_code, item.run_code, item.message);
    DoctorReport report;
    std::string out;
    const std::string err = capture_stderr([&] { out = printed(loaded, report); });
    EXPECT_EQ(section(out, "Container image/runtime"), item.lines) << item.description;
    // Exactly one noise line is expected when the image is there, and it is the probe's. Inspect
    // writes the same noise to standard error, so a second line would mean that its messages leak
    // through. For a missing image or a broken store the probe's noise must be held back as well.
    const bool answered = item.exists_code == 0;
    EXPECT_EQ(err, answered ? "podman noise\n" : "") << item.description;
  }
}

// The remembered facts contradict podman in both runs: they call the image present with all it
// needs while podman first says it is missing and then that dcg is. Both reports must follow
// podman, and the entry must be unchanged at the end, which shows that the doctor did not correct
// it either.
TEST_F(DoctorChecksTest, TheRunsFactsOfTheImageAreNeitherReadNorWritten) {
  podman_.cache_directory = dir_ / "facts";
  remember_image_facts(podman_, "localhost/doctor-test:latest", ImageFacts{true, true});
  answer_podman(1, 0);
  DoctorReport report;
  EXPECT_THAT(section(printed(config(), report), "Container image/runtime"),
              HasSubstr("[WARN] image not built yet: localhost/doctor-test:latest"));
  answer_podman(0, 1);
  DoctorReport again;
  EXPECT_THAT(section(printed(config(), again), "Container image/runtime"),
              HasSubstr("[FAIL] bundled dcg missing inside sandbox image"));
  EXPECT_EQ(cached_image_facts(podman_, "localhost/doctor-test:latest"), (ImageFacts{true, true}));
}

// The steps build on one another and their order matters. The second one remembers the content
// under first_id; the third lets the probe answer 1, yet the report still shows dcg, because the
// same ID means the probe is not asked. When inspect then gives second_id, the old entry no longer
// counts and the probe runs again.
TEST_F(DoctorChecksTest, WhatWasFoundInsideTheImageIsRememberedByItsIdAndAskedAgainForAnother) {
  podman_.cache_directory = dir_ / "facts";
  const std::string inspect = "image inspect --format {{.Id}} localhost/doctor-test:latest";
  const std::string exists = "image exists localhost/doctor-test:latest";
  const std::string probe = " -lc " + probe_script;
  // With nothing remembered the probe starts by name, beside the inspect. With an entry in the
  // cache it waits for the ID, and if that is another one it runs by this ID, so that the answer
  // belongs to the image just inspected. A malformed ID leaves only the name to run by.
  const std::string by_name = "run --rm --pull=never --entrypoint bash localhost/doctor-test:latest" + probe;
  const std::string by_second_id = "run --rm --pull=never --entrypoint bash " + second_id + probe;
  const std::string present = "[OK] image exists: localhost/doctor-test:latest\n";
  const std::string available =
      "[OK] bundled dcg available inside sandbox image\n[OK] git available inside sandbox image\n"
      "[OK] ssh-keygen available inside sandbox image\n";
  const std::string missing =
      "[FAIL] bundled dcg missing inside sandbox image; Pi/Claude Bash commands will fail closed (run 'kiv "
      "update-image')\n[OK] git available inside sandbox image\n[OK] ssh-keygen available inside sandbox image\n";
  struct Step {
    const char* description;
    int exists_code;
    int run_code;
    std::string id_answer;
    std::vector<std::string> calls;  ///< in any order: the probe may start beside the image's question
    std::string lines;
    // The entry expected after the step, not before it. Only an answer of the probe for a
    // well-formed ID replaces it: exit code 125, a malformed ID, a missing image and a failing
    // podman all leave the former entry as it was.
    std::optional<ImageContentFacts> remembered;
  };
  // One doctor after another on the same cache; podman's answer to the probe changes where a
  // probe that was not asked must not be seen to be.
  const std::vector<Step> steps = {
      {"a malformed ID, nothing remembered",
       0,
       0,
       "sha256:" + first_id + "\n",
       {inspect, by_name},
       present + "podman noise\n" + available,
       std::nullopt},
      {"a first look",
       0,
       0,
       first_id + "\n",
       {inspect, by_name},
       present + "podman noise\n" + available,
       ImageContentFacts{first_id, true, true, true}},
      {"the same image",
       0,
       1,
       first_id + "\n",
       {inspect},
       present + available,
       ImageContentFacts{first_id, true, true, true}},
      {"podman cannot run the rebuilt image",
       0,
       125,
       second_id + "\n",
       {by_second_id, inspect},
       present +
           "podman noise\n[WARN] could not verify bundled dcg, git and ssh-keygen inside sandbox image: podman exited "
           "with exit status: 125\n",
       ImageContentFacts{first_id, true, true, true}},
      {"the rebuilt image",
       0,
       1,
       second_id + "\n",
       {by_second_id, inspect},
       present + "podman noise\n" + missing,
       ImageContentFacts{second_id, false, true, true}},
      {"the rebuilt image again",
       0,
       0,
       second_id + "\n",
       {inspect},
       present + missing,
       ImageContentFacts{second_id, false, true, true}},
      {"a malformed ID",
       0,
       0,
       second_id,
       {by_name, inspect},
       present + "podman noise\n" + available,
       ImageContentFacts{second_id, false, true, true}},
      {"a missing image",
       1,
       0,
       second_id + "\n",
       {exists, inspect},
       "[WARN] image not built yet: localhost/doctor-test:latest (run 'kiv update-image' to build)\n"
       "[WARN] cannot verify bundled dcg until the sandbox image is built\n",
       ImageContentFacts{second_id, false, true, true}},
      {"a podman that fails",
       125,
       0,
       second_id + "\n",
       {exists, inspect},
       "[FAIL] could not check image: podman noise\n",
       ImageContentFacts{second_id, false, true, true}},
  };
  Config loaded = config();
  podman_calls();
  for (const Step& step : steps) {
    // Only the answers change here; the cache directory in podman_ is kept from step to step, and
    // that is what the steps are about.
    answer_podman(step.exists_code, step.run_code, "", step.id_answer);
    DoctorReport report;
    std::string out;
    const std::string err = capture_stderr([&] { out = printed(loaded, report); });
    EXPECT_EQ(section(out, "Container image/runtime"), step.lines) << step.description;
    std::vector<std::string> calls = podman_calls();
    std::vector<std::string> expected = step.calls;
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected) << step.description;
    EXPECT_EQ(cached_image_content_facts(podman_, "localhost/doctor-test:latest"), step.remembered) << step.description;
  }
}

// A program that cannot be started says nothing about the image, so the section holds a single
// failure with the cause. Neither the advice to build the image nor a line about the probe may
// follow.
TEST_F(DoctorChecksTest, APodmanThatCannotStartIsNotAMissingImage) {
  podman_.program = (dir_ / "no-podman").string();
  DoctorReport report;
  std::string lines = section(printed(config(), report), "Container image/runtime");
  EXPECT_EQ(lines, "[FAIL] could not check image: failed to start podman: " + podman_.program + " does not exist\n");
}

TEST_F(DoctorChecksTest, AgentClisLookInTheSelectedGeneration) {
  DoctorReport none;
  EXPECT_EQ(section(printed(config("", ""), none), "Agent CLIs"),
            "[OK] no agent CLIs enabled; shell remains available\n");

  // The runtimes are written into the candidate before it is promoted. The report is then expected
  // to name paths below that same directory, so promotion has to select it where it lies and not
  // move it.
  auto update = begin_runtime_update(dir_ / "cache");
  ASSERT_TRUE(update.has_value()) << update.error().display();
  write_text(update->candidate() / "pnpm-home/bin/pi", "#!/bin/sh\n", 0755);
  // The file exists but has no execute bit, and the report calls it missing just like codex, for
  // which nothing is written at all.
  write_text(update->candidate() / "claude-install/.local/bin/claude", "not executable\n", 0644);
  ASSERT_TRUE(promote_runtime_generation(*update).has_value());
  const std::string root = update->candidate().string();
  DoctorReport report;
  EXPECT_EQ(section(printed(config("", "\"pi\", \"claude\", \"codex\""), report), "Agent CLIs"),
            "[OK] Pi runtime present: " + root + "/pnpm-home/bin/pi\n[WARN] Claude Code runtime missing: " + root +
                "/claude-install/.local/bin/claude\n[WARN] Codex runtime missing: " + root + "/pnpm-home/codex\n");

  // The selection now points out of the directory of generations. One warning for the whole
  // section must replace the lines for each agent, since there is no directory left in which to
  // look for them.
  write_text(dir_ / "cache/agent-runtimes/current", "../elsewhere\n");
  DoctorReport invalid;
  std::string lines = section(printed(config(), invalid), "Agent CLIs");
  EXPECT_THAT(lines, ::testing::StartsWith("[WARN] agent runtime selection invalid: "));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(DoctorChecksTest, ConfigSectionReportsRepairedFilesAndTheSandboxGitConfig) {
  // The Containerfile, the tmux config and the guard files do not exist before this run. They are
  // still reported as present: a file that is absent is simply written, and only one that is there
  // and differs counts as a failure.
  DoctorReport report;
  const std::string d = dir_.path().string();
  write_text(dir_ / "pi/agent/settings.json", "{}");
  EXPECT_EQ(section(printed(config(), report), "Config"), "[OK] Containerfile present: " + d +
                                                              "/build/Containerfile\n"
                                                              "[OK] tmux config present: " +
                                                              d +
                                                              "/build/tmux.conf\n"
                                                              "[OK] sandbox settings present: " +
                                                              d +
                                                              "/pi/agent/settings.json\n"
                                                              "[OK] Pi guard extension present: " +
                                                              d +
                                                              "/pi/agent/extensions/guard.ts\n"
                                                              "[OK] Claude guard hook present: " +
                                                              d +
                                                              "/cache/kiv-hooks/guard.sh\n"
                                                              "[OK] Claude guard plugin manifest present: " +
                                                              d +
                                                              "/cache/kiv-hooks/.claude-plugin/plugin.json\n"
                                                              "[OK] Claude guard skill present: " +
                                                              d +
                                                              "/cache/kiv-hooks/skills/guard/SKILL.md\n"
                                                              "[OK] git signing config present: " +
                                                              d +
                                                              "/gitconfig\n"
                                                              "[WARN] git signing format is not SSH in " +
                                                              d +
                                                              "/gitconfig\n"
                                                              "[OK] commit signing enabled in sandbox git config\n");
}

// The reader skips what it does not know, so a misspelt key leaves its default in force: the
// Config section begins with the loader's message for each such key and table.
TEST_F(DoctorChecksTest, ConfigSectionBeginsWithAWarningForEachKeyAndTableKivDoesNotKnow) {
  DoctorReport report;
  // The sink is set by hand because printed() has no way to pass the list of unknown keys on to
  // the checks.
  report.sink = printing_doctor_sink(false);
  const std::vector<std::string> unknown = {"unknown key [sandbox].enabled_agent in /c/config.toml",
                                            "unknown table [sandbx] in /c/config.toml"};
  const Config loaded = config();
  std::string out = capture_stdout([&] { run_doctor_checks(report, loaded, podman_, unknown); });
  // The expected text ends with the start of an OK line, which proves that the warnings stand
  // before the ordinary findings, in the order given and with nothing in between.
  EXPECT_TRUE(section(out, "Config").starts_with("[WARN] unknown key [sandbox].enabled_agent in /c/config.toml\n"
                                                 "[WARN] unknown table [sandbx] in /c/config.toml\n[OK] "))
      << out;
}

// The link is replaced, never followed, and said so; what the repair then wrote in the new
// directory is the file kiv wrote.
TEST_F(DoctorChecksTest, TheRepairNeverFollowsALinkPlantedInThePiHome) {
  TempDir outside;
  std::filesystem::create_symlink(outside.path(), dir_ / "pi/agent/extensions");
  DoctorReport report;
  const std::string lines = section(printed(config(), report), "Config");
  // An empty target shows that nothing was written through the link. The next check uses
  // symlink_status, which does not follow a link in the last part of the path, so a guard.ts that
  // is itself a link would not pass as a regular file.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir_ / "pi/agent/extensions/guard.ts")));
  const std::string d = dir_.path().string();
  EXPECT_THAT(lines, ::testing::StartsWith("[WARN] replaced the symbolic link " + d +
                                           "/pi/agent/extensions with a directory; its target was not touched\n"));
  EXPECT_THAT(lines, HasSubstr("[OK] Pi guard extension present: " + d + "/pi/agent/extensions/guard.ts\n"));
  EXPECT_THAT(lines, Not(HasSubstr("[FAIL]")));
}

// A pi agent directory the user linked into a dotfiles folder lies where the sandbox writes,
// so the repair replaces the link by a directory of its own; the files it writes there are
// reported as present, not as strangers, and the linked folder keeps what it held.
TEST_F(DoctorChecksTest, ALinkedPiAgentDirectoryIsReplacedAndTheFilesWrittenInItAreNoFailure) {
  const std::string d = dir_.path().string();
  // SetUp made this directory, and a symbolic link cannot be created where the name is already
  // taken.
  std::filesystem::remove_all(dir_ / "pi/agent");
  write_text(dir_ / "dotfiles/pi-agent/settings.json", "{\"mine\": true}\n");
  // An old guard that would be a failure if it were read through the link. Since the link is
  // replaced before the guard files are judged, the new directory holds no guard yet and the
  // report has only OK for it.
  write_text(dir_ / "dotfiles/pi-agent/extensions/guard.ts", "an older guard\n");
  std::filesystem::create_symlink(dir_ / "dotfiles/pi-agent", dir_ / "pi/agent");

  DoctorReport report;
  const std::string printed_report = printed(config(), report);
  EXPECT_EQ(section(printed_report, "Config"),
            "[WARN] replaced the symbolic link " + d +
                "/pi/agent with a directory; its target was not touched\n"
                "[OK] Containerfile present: " +
                d + "/build/Containerfile\n[OK] tmux config present: " + d +
                "/build/tmux.conf\n[OK] sandbox settings present: " + d +
                "/pi/agent/settings.json\n[OK] Pi guard extension present: " + d +
                "/pi/agent/extensions/guard.ts\n[OK] Claude guard hook present: " + d +
                "/cache/kiv-hooks/guard.sh\n[OK] Claude guard plugin manifest present: " + d +
                "/cache/kiv-hooks/.claude-plugin/plugin.json\n[OK] Claude guard skill present: " + d +
                "/cache/kiv-hooks/skills/guard/SKILL.md\n[OK] git signing config present: " + d +
                "/gitconfig\n[WARN] git signing format is not SSH in " + d +
                "/gitconfig\n[OK] commit signing enabled in sandbox git config\n");
  EXPECT_THAT(section(printed_report, "Sessions / resume"),
              ::testing::StartsWith("[OK] sandbox pi dir is writable: " + d + "/pi/agent\n"));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(dir_ / "pi/agent")));
  // Read through the same name as the old guard, but now the current text: the file lies in the
  // new directory. The two checks below read the linked folder directly and find its files
  // unchanged.
  EXPECT_EQ(read_text(dir_ / "pi/agent/extensions/guard.ts"), pi_guard_extension_text());
  EXPECT_EQ(read_text(dir_ / "dotfiles/pi-agent/settings.json"), "{\"mine\": true}\n");
  EXPECT_EQ(read_text(dir_ / "dotfiles/pi-agent/extensions/guard.ts"), "an older guard\n");
}

// Three kinds of file that cannot simply be overwritten: a directory, a symbolic link and a named
// pipe. The skill is left alone and must stay OK, so the failures are tied to the files that were
// changed.
TEST_F(DoctorChecksTest, AGuardFileThatIsNotARegularFileFailsOnceAndIsRepaired) {
  const std::string d = dir_.path().string();
  // The directory is not empty, so removing it as if it were a single file would fail; the repair
  // has to clear what is inside it too.
  std::filesystem::create_directories(dir_ / "cache/kiv-hooks/guard.sh/planted");
  write_text(dir_ / "cache/kiv-hooks/guard.sh/planted/file", "kept out of reach of the hook");
  write_text(dir_ / "elsewhere.json", "{}");
  std::filesystem::create_directories(dir_ / "cache/kiv-hooks/.claude-plugin");
  std::filesystem::create_symlink(dir_ / "elsewhere.json", dir_ / "cache/kiv-hooks/.claude-plugin/plugin.json");
  std::filesystem::create_directories(dir_ / "pi/agent/extensions");
  // Opening a named pipe for reading normally blocks until a writer comes. A check that opened the
  // file before looking at its type would hang here.
  ASSERT_EQ(mkfifo((dir_ / "pi/agent/extensions/guard.ts").c_str(), 0600), 0);

  DoctorReport first;
  const std::string before = section(printed(config(), first), "Config");
  for (const std::string& line :
       {"[FAIL] Pi guard extension is not the file kiv wrote: " + d + "/pi/agent/extensions/guard.ts\n",
        "[FAIL] Claude guard hook is not the file kiv wrote: " + d + "/cache/kiv-hooks/guard.sh\n",
        "[FAIL] Claude guard plugin manifest is not the file kiv wrote: " + d +
            "/cache/kiv-hooks/.claude-plugin/plugin.json\n",
        "[OK] Claude guard skill present: " + d + "/cache/kiv-hooks/skills/guard/SKILL.md\n"}) {
    EXPECT_THAT(before, HasSubstr(line));
  }
  EXPECT_EQ(test_support::mode_of(dir_ / "cache/kiv-hooks/guard.sh"), 0755u);
  EXPECT_EQ(read_text(dir_ / "cache/kiv-hooks/guard.sh"), claude_guard_hook_text());
  // The target of the planted link keeps its content, so the manifest was put in place of the link
  // and not written through it.
  EXPECT_EQ(read_text(dir_ / "elsewhere.json"), "{}");

  DoctorReport second;
  const std::string after = section(printed(config(), second), "Config");
  EXPECT_THAT(after, Not(HasSubstr("is not the file kiv wrote")));
  EXPECT_THAT(after, HasSubstr("[OK] Claude guard hook present: " + d + "/cache/kiv-hooks/guard.sh\n"));
  // The difference is compared and not a fixed count, because other sections may add failures of
  // their own on some machines. Those are the same in both runs and cancel out, leaving the three
  // damaged files.
  EXPECT_EQ(second.failures + 3, first.failures);
}

// What the sandbox rewrote is reported before the repair puts the file right, as a file that
// is not a regular one is; a second run finds kiv's own file again.
TEST_F(DoctorChecksTest, AGuardFileThatIsNotWhatKivWritesFailsOnceAndIsRepaired) {
  const std::string d = dir_.path().string();
  // The change is a function because it must run in the middle of the loop below, after a first
  // run has written the files it damages.
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the pi extension with other content",
       [&] { write_text(dir_ / "pi/agent/extensions/guard.ts", "export default () => {};\n"); },
       "[FAIL] Pi guard extension is not the file kiv wrote: " + d + "/pi/agent/extensions/guard.ts\n"},
      {"the hook with its text and a line more",
       [&] { write_text(dir_ / "cache/kiv-hooks/guard.sh", std::string(claude_guard_hook_text()) + "exit 0\n", 0755); },
       "[FAIL] Claude guard hook is not the file kiv wrote: " + d + "/cache/kiv-hooks/guard.sh\n"},
      {"the hook's text without its execute bits",
       [&] { write_text(dir_ / "cache/kiv-hooks/guard.sh", std::string(claude_guard_hook_text()), 0644); },
       "[FAIL] Claude guard hook is not the file kiv wrote: " + d + "/cache/kiv-hooks/guard.sh\n"},
      {"the skill emptied", [&] { write_text(dir_ / "cache/kiv-hooks/skills/guard/SKILL.md", ""); },
       "[FAIL] Claude guard skill is not the file kiv wrote: " + d + "/cache/kiv-hooks/skills/guard/SKILL.md\n"},
      {"the manifest with a second name the sandbox could write through",
       [&] {
         // Content and mode stay as they were, so only the number of names gives the file away.
         // Writing the same text into it again would leave both names on one file, and the last
         // run of this case would then fail once more.
         std::filesystem::create_hard_link(dir_ / "cache/kiv-hooks/.claude-plugin/plugin.json",
                                           dir_ / "cache/kiv-hooks/other-name.json");
       },
       "[FAIL] Claude guard plugin manifest is not the file kiv wrote: " + d +
           "/cache/kiv-hooks/.claude-plugin/plugin.json\n"},
  };
  for (const Case& c : cases) {
    // Each case takes three runs. This one writes any guard file still absent and gives the number
    // of failures the machine has anyway; the next one, after the change, must have exactly one
    // more, and the last one must be back at the first number.
    DoctorReport clean;
    ASSERT_THAT(section(printed(config(), clean), "Config"), Not(HasSubstr("[FAIL]"))) << c.name;
    c.change();
    DoctorReport first;
    const std::string before = section(printed(config(), first), "Config");
    EXPECT_THAT(before, HasSubstr(c.line)) << c.name;
    EXPECT_EQ(first.failures, clean.failures + 1) << c.name;
    DoctorReport second;
    const std::string after = section(printed(config(), second), "Config");
    EXPECT_THAT(after, Not(HasSubstr("[FAIL]"))) << c.name << "\n" << after;
    EXPECT_EQ(second.failures, clean.failures) << c.name;
  }
  // The hook was damaged twice, once in its text and once in its mode, so both are checked again
  // at the end on the file itself and not only through the report.
  EXPECT_EQ(read_text(dir_ / "cache/kiv-hooks/guard.sh"), claude_guard_hook_text());
  EXPECT_EQ(test_support::mode_of(dir_ / "cache/kiv-hooks/guard.sh"), 0755u);
}

// The missing codex-home is named twice, as the home of an agent that is not enabled and as a
// plain mount. Only the plain one is reported, which shows that the agent decides and not the
// path.
TEST_F(DoctorChecksTest, MountsOfAgentsNotEnabledAndBrowserMountsAreNotChecked) {
  const std::string d = dir_.path().string();
  DoctorReport report;
  std::string lines =
      section(printed(config("[[agent_mount]]\nhost = \"" + d +
                                 "/codex-home\"\ncontainer = \"/home/dev/.codex\"\n"
                                 "[[mount]]\nhost = \"" +
                                 d +
                                 "/codex-home\"\ncontainer = \"/home/dev/.codex\"\nmode = \"ro\"\nsource = \"mine\"\n"
                                 "[[mount]]\nhost = \"" +
                                 d +
                                 "/browser\"\ncontainer = \"/b\"\nmode = \"ro\"\nwhen = \"browser\"\n"
                                 "[[mount]]\nhost = \"" +
                                 d + "/made\"\ncontainer = \"/m\"\nmode = \"rw\"\ncreate = true\n",
                             "\"pi\""),
                      report),
              "Integrations");
  // Plain mounts come before agent mounts whatever their order in the configuration. The label in
  // brackets is the mount's source, or config where none is given, and a mount with create = true
  // is only a warning, as the run will make the directory.
  EXPECT_EQ(lines,
            "[WARN] no tools configured in [[tool]]\n"
            "[FAIL] required mount source missing (mine): " +
                d +
                "/codex-home\n"
                "[WARN] mount source missing but will be created on run (config): " +
                d +
                "/made\n"
                "[OK] mount source present (agent_mount): " +
                d + "/pi\n");
}

// An agent's home is the user's to make; its line says how, as the run's message does.
TEST_F(DoctorChecksTest, AMissingAgentHomeSaysHowToCreateIt) {
  // The first home has a space in its name, so the advised command must quote it; the second is of
  // kind file, so the advice is touch and not mkdir. The plain mount /data is missing too but gets
  // no advice, and the pi home is not listed, as pi is not enabled here.
  const std::string d = dir_.path().string();
  DoctorReport report;
  const std::string lines =
      section(printed(config("[[agent_mount]]\nhost = \"" + d +
                                 "/codex home\"\ncontainer = \"/home/dev/.codex\"\n"
                                 "[[agent_mount]]\nhost = \"" +
                                 d +
                                 "/claude.json\"\ncontainer = \"/home/dev/.claude.json\"\nkind = \"file\"\n"
                                 "[[mount]]\nhost = \"" +
                                 d + "/data\"\ncontainer = \"/data\"\nmode = \"ro\"\n",
                             "\"claude\", \"codex\""),
                      report),
              "Integrations");
  EXPECT_EQ(lines,
            "[WARN] no tools configured in [[tool]]\n"
            "[FAIL] required mount source missing (config): " +
                d +
                "/data\n"
                "[FAIL] required mount source missing (agent_mount): " +
                d + "/codex home; create it with: mkdir -p '" + d +
                "/codex home'\n"
                "[FAIL] required mount source missing (agent_mount): " +
                d + "/claude.json; create it with: touch " + d + "/claude.json\n");
}

// Three runs on one configuration that is changed in between, so each run shows which lines follow
// from the fields just changed.
TEST_F(DoctorChecksTest, OptionalBridgesSayWhatIsMissing) {
  write_text(dir_ / "renderer", "not executable", 0644);
  Config loaded = config("", "");
  // The fields are set on the parsed configuration because the text of config() already has a
  // [clipboard] table, which cannot be given a second time.
  loaded.browser.enabled = true;
  loaded.browser.command = (dir_ / "no-browser").string();
  loaded.browser.window_class = "kiv-browser";
  loaded.host_ui.enabled = true;
  loaded.host_ui.binary = "sh";
  // Written with a capital while the report says renderer=process, so the name is matched without
  // regard to case. With no renderer_bin set, this renderer is a failure.
  loaded.host_ui.renderer = "Process";
  loaded.clipboard.enabled = true;
  loaded.clipboard.mode = ClipboardMode::read;
  loaded.clipboard.approval_seconds = 300;
  const std::string d = dir_.path().string();

  DoctorReport report;
  // The clipboard lines below expect that wl-paste is not on the PATH the tests run with, while sh
  // has to be there for the host UI.
  std::string printed_report = printed(loaded, report);
  EXPECT_EQ(section(printed_report, "Browser sidecar (optional)"),
            "[WARN] browser command missing or not executable: " + d +
                "/no-browser\n"
                "[OK] browser debug port is allocated separately for each session\n"
                "[OK] browser window class: kiv-browser\n"
                "[WARN] browser pi skill path is empty; browser tooling skill won't auto-load\n");
  EXPECT_EQ(section(printed_report, "Host UI bridge (optional)"),
            "[OK] host UI binary available on PATH: sh\n"
            "[FAIL] host UI renderer=process requires [host_ui].renderer_bin\n");
  // With the host UI on, it asks for approval itself: no zenity or kdialog needed.
  EXPECT_EQ(section(printed_report, "Clipboard bridge"),
            "[OK] clipboard bridge mode: read\n[WARN] optional binary missing: wl-paste\n"
            "[OK] clipboard read approval window: 300s\n");

  // The renderer is now named but has no execute bit, so the failure changes from a missing
  // setting to an unusable file. Turning approval off replaces the line about the 300 seconds,
  // which are still set, by a warning.
  loaded.host_ui.renderer_bin = dir_ / "renderer";
  loaded.clipboard.approval_required = false;
  DoctorReport second;
  printed_report = printed(loaded, second);
  EXPECT_EQ(section(printed_report, "Host UI bridge (optional)"),
            "[OK] host UI binary available on PATH: sh\n[FAIL] host UI renderer binary missing or not executable: " +
                d + "/renderer\n");
  EXPECT_EQ(section(printed_report, "Clipboard bridge"),
            "[OK] clipboard bridge mode: read\n[WARN] optional binary missing: wl-paste\n"
            "[WARN] clipboard approval prompts disabled; reads are available for the whole session\n");

  // The stub renderer needs no program: renderer_bin still names the file without an execute bit,
  // and nothing is said about it. The clipboard is still enabled as well, but the mode off alone
  // makes the section report it as disabled.
  loaded.host_ui.renderer = "stub";
  loaded.clipboard.mode = ClipboardMode::off;
  DoctorReport third;
  printed_report = printed(loaded, third);
  EXPECT_EQ(section(printed_report, "Host UI bridge (optional)"),
            "[OK] host UI binary available on PATH: sh\n[OK] host UI renderer configured: stub\n");
  EXPECT_EQ(section(printed_report, "Clipboard bridge"), "[WARN] clipboard bridge disabled in config\n");
  // Neither pi nor Claude: no guard files, no dcg probe, no sessions section.
  EXPECT_THAT(printed_report, Not(HasSubstr("Sessions / resume")));
  EXPECT_THAT(printed_report, Not(HasSubstr("dcg")));
  EXPECT_THAT(printed_report, Not(HasSubstr("guard")));
}

}  // namespace
}  // namespace kiv
