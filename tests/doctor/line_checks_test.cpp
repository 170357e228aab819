/*
 * Tests the single checks that the doctor command is built from, using real files, git and
 * ssh-agent. Checks that add findings go through run_check, which gives them a fresh report,
 * insists that they print nothing and formats the findings for comparison. The lookup functions
 * return an optional, and the tests pin down which inputs give none. The last test joins both
 * kinds by feeding the listing from a live agent into check_key_loaded.
 */
#include "doctor/line_checks.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/doctor.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::capture_stdout;
using test_support::TempDir;
using test_support::write_text;

/// The lines of the findings a check adds, as the doctor command prints them, and the
/// counts it leaves.
struct Written {
  // Built from the findings after the check has returned, in the order they were added, so
  // comparing it also tests their order.
  std::string lines;
  DoctorReport report;
};

// The report starts empty on each call, so the counts a test reads belong to that one check. Its
// sink is left unset, and any text on stdout fails the test.
template <typename Check>
Written run_check(Check check) {
  Written written;
  EXPECT_EQ(capture_stdout([&] { check(written.report); }), "") << "a check writes nothing itself";
  for (const DoctorFinding& finding : written.report.findings) written.lines += format_doctor_finding(finding, false);
  return written;
}

TEST(CheckKeyFiles, TellsPresentMissingAndEmptyKeysApartByTheirSize) {
  TempDir temp;
  write_text(temp / "present", "key");
  write_text(temp / "present.pub", "ssh-ed25519 AAAA");
  write_text(temp / "empty", "");
  const std::string p = temp.path().string();
  // Only the private key's path is passed. The public key's path is that path with ".pub"
  // appended, so "present" leads to "present.pub".
  auto present = run_check([&](DoctorReport& report) { check_key_files(report, temp / "present", "auth"); });
  EXPECT_EQ(present.lines,
            "[OK] auth private key present: " + p + "/present\n[OK] auth public key present: " + p + "/present.pub\n");
  auto missing = run_check([&](DoctorReport& report) { check_key_files(report, temp / "missing", "signing"); });
  EXPECT_EQ(missing.lines, "[WARN] signing private key missing: " + p +
                               "/missing (run 'kiv setup')\n[WARN] signing public key missing: " + p +
                               "/missing.pub\n");
  // Both halves now exist with size zero, which is reported differently from a missing file and is
  // still a warning, not a failure.
  write_text(temp / "empty.pub", "");
  auto empty = run_check([&](DoctorReport& report) { check_key_files(report, temp / "empty", "auth"); });
  EXPECT_EQ(empty.lines, "[WARN] auth private key is empty: " + p +
                             "/empty (rerun 'kiv setup')\n[WARN] auth public key is empty: " + p + "/empty.pub\n");
  EXPECT_EQ(empty.report.failures, 0u);
  EXPECT_EQ(empty.report.warnings, 2u);
}

TEST(CheckKeyLoaded, ComparesWholeLinesCommentIncluded) {
  TempDir temp;
  write_text(temp / "key.pub", "ssh-ed25519 AAAAkey kiv-agent-auth\n");
  // The listing mixes a CRLF ending, leading blanks and a trailing blank. The second line matches
  // only after trimming, and the first, with another key, must not count.
  auto loaded = run_check([&](DoctorReport& report) {
    check_key_loaded(report, "ssh-ed25519 AAAAother x\r\n  ssh-ed25519 AAAAkey kiv-agent-auth \n", temp / "key",
                     "auth");
  });
  EXPECT_EQ(loaded.lines, "[OK] auth key loaded in dedicated ssh-agent\n");
  // The type and key data are the same and only the comment differs, which is enough for the key
  // to count as not loaded.
  auto other_comment = run_check([&](DoctorReport& report) {
    check_key_loaded(report, "ssh-ed25519 AAAAkey someone-else\n", temp / "key", "auth");
  });
  EXPECT_EQ(other_comment.lines, "[WARN] auth key not loaded in dedicated ssh-agent\n");

  // A public key file of nothing but whitespace has no line to look for. The check adds no
  // finding, and the blank line in the listing must not be taken as a match.
  write_text(temp / "blank.pub", " \n\t");
  auto blank = run_check([&](DoctorReport& report) { check_key_loaded(report, "\n", temp / "blank", "auth"); });
  EXPECT_EQ(blank.lines, "");
  EXPECT_EQ(blank.report.ok + blank.report.warnings + blank.report.failures, 0u);
  // There is no "none.pub", and that is passed over silently here; check_key_files is the check
  // that reports missing keys.
  auto unreadable = run_check([&](DoctorReport& report) { check_key_loaded(report, "", temp / "none", "auth"); });
  EXPECT_EQ(unreadable.lines, "");
}

TEST(CheckExecutable, LooksUpBareNamesOnPathAndTestsPathsAsWritten) {
  TempDir temp;
  write_text(temp / "bin/tool", "#!/bin/sh\n", 0755);
  write_text(temp / "plain", "", 0644);
  const char* old_path = std::getenv("PATH");
  std::string saved_path = old_path != nullptr ? old_path : "";
  // With only this directory on PATH, "tool" is sure to be found and "absent" cannot match a
  // program of the host.
  setenv("PATH", (temp / "bin").c_str(), 1);
  std::filesystem::path saved_cwd = std::filesystem::current_path();
  // The relative paths below resolve against the current directory. Like PATH, it is shared by the
  // whole process, so both are restored before the results are compared.
  std::filesystem::current_path(temp.path());
  bool on_path = false;
  bool relative = false;
  // The last argument decides the level of a miss: true gives FAIL, false gives WARN. A slash
  // makes the name a path, so "tool/x" is tested as written although "tool" is on PATH. "./plain"
  // exists but has mode 0644, so it gets the same wording as a missing file.
  auto written = run_check([&](DoctorReport& report) {
    on_path = check_executable(report, "tool", "browser command", false);
    check_executable(report, "absent", "host UI binary", true);
    // "bin/tool" is a path relative to the current directory, never looked up on PATH.
    relative = check_executable(report, "bin/tool", "browser command", false);
    check_executable(report, "./plain", "browser command", false);
    check_executable(report, "tool/x", "host UI binary", true);
  });
  std::filesystem::current_path(saved_cwd);
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_TRUE(on_path);
  EXPECT_TRUE(relative);
  EXPECT_EQ(written.lines,
            "[OK] browser command available on PATH: tool\n"
            "[FAIL] host UI binary not found on PATH: absent\n"
            "[OK] browser command is executable: bin/tool\n"
            "[WARN] browser command missing or not executable: ./plain\n"
            "[FAIL] host UI binary missing or not executable: tool/x\n");
}

TEST(CheckBinary, SaysOptionalForOptionalPrograms) {
  auto written = run_check([](DoctorReport& report) {
    // The flag means required: a missing program is a failure with true and a warning with false.
    check_binary(report, "sh", true);
    check_binary(report, "sh", false);
    check_binary(report, "kiv-no-such-program", true);
    check_binary(report, "kiv-no-such-program", false);
  });
  EXPECT_EQ(
      written.lines,
      "[OK] binary available: sh\n[OK] optional binary available: sh\n"
      "[FAIL] missing required binary: kiv-no-such-program\n[WARN] optional binary missing: kiv-no-such-program\n");
}

TEST(CheckFilePresent, CountsAnyKindOfFileAndFailsOtherwise) {
  TempDir temp;
  const std::string p = temp.path().string();
  auto written = run_check([&](DoctorReport& report) {
    // The path given here is a directory, which still counts as present.
    check_file_present(report, temp.path(), "Containerfile");
    check_file_present(report, temp / "none", "tmux config");
  });
  EXPECT_EQ(written.lines, "[OK] Containerfile present: " + p + "\n[FAIL] missing tmux config: " + p + "/none\n");
}

TEST(GitConfigGet, AsksRealGitAndGivesNoneForUnsetOrBlankValues) {
  TempDir temp;
  // The quotes make git keep the two spaces as the value, so it is git_config_get that turns a
  // blank value into none.
  write_text(temp / "gitconfig", "[gpg]\n\tformat = ssh\n[commit]\n\tgpgsign = \"  \"\n");
  EXPECT_EQ(git_config_get(temp / "gitconfig", "gpg.format"), "ssh");
  EXPECT_EQ(git_config_get(temp / "gitconfig", "commit.gpgsign"), std::nullopt);
  EXPECT_EQ(git_config_get(temp / "gitconfig", "user.name"), std::nullopt);
  // A missing file gives the same result as an unset key, so a caller cannot tell the two apart.
  EXPECT_EQ(git_config_get(temp / "missing", "gpg.format"), std::nullopt);
}

TEST(ReadAgentEnvFile, NeedsASocketAndAValidProcessId) {
  TempDir temp;
  struct Case {
    const char* description;
    std::string text;
    std::optional<SshAgentEnv> expected;
  };
  // Lines are trimmed and "+7" reads as 7. When the id appears twice the last line decides, so 3
  // followed by "x" gives none and does not fall back to 3.
  const std::vector<Case> cases = {
      {"both lines", "SSH_AUTH_SOCK=/s\nSSH_AGENT_PID=42\n", SshAgentEnv{"/s", 42}},
      {"a leading plus", "  SSH_AUTH_SOCK=/s \r\nSSH_AGENT_PID=+7\n", SshAgentEnv{"/s", 7}},
      {"a negative id", "SSH_AUTH_SOCK=/s\nSSH_AGENT_PID=-1\n", std::nullopt},
      {"nothing after =", "SSH_AUTH_SOCK=/s\nSSH_AGENT_PID=\n", std::nullopt},
      {"a later bad id wins", "SSH_AUTH_SOCK=/s\nSSH_AGENT_PID=3\nSSH_AGENT_PID=x\n", std::nullopt},
      {"no id line", "SSH_AUTH_SOCK=/s\n", std::nullopt},
  };
  for (const Case& item : cases) {
    write_text(temp / "ssh-agent.env", item.text);
    EXPECT_EQ(read_agent_env_file(temp / "ssh-agent.env"), item.expected) << item.description;
  }
  EXPECT_EQ(read_agent_env_file(temp / "missing"), std::nullopt);
  std::filesystem::create_symlink(temp / "ssh-agent.env", temp / "link.env");
  // The last case left the file without an id line. Writing valid text makes sure that the link
  // itself is the reason for getting none.
  write_text(temp / "ssh-agent.env", "SSH_AUTH_SOCK=/s\nSSH_AGENT_PID=42\n");
  EXPECT_EQ(read_agent_env_file(temp / "link.env"), std::nullopt) << "a link is not followed";
}

TEST(ListAgentKeys, ListsARealAgentsKeysAndGivesNoneForAnEmptyAgent) {
  TempDir temp;
  auto agent = start_ssh_agent(temp / "agent.sock");
  ASSERT_TRUE(agent.has_value()) << agent.error();
  EXPECT_EQ(list_agent_keys(temp / "agent.sock"), std::nullopt) << "an agent without keys";
  // The empty passphrase lets ssh-add load the key without a prompt. The comment set with -C
  // matters because check_key_loaded compares it too.
  auto made = run_captured(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kiv-agent-auth", "-f", (temp / "key").string()});
  ASSERT_TRUE(made && made->status.success());
  CaptureOptions options;
  // Points ssh-add at the agent started above, so the key does not go to one already running for
  // the user.
  options.environment = environment_with_agent(temp / "agent.sock");
  auto added = run_captured({"ssh-add", (temp / "key").string()}, options);
  ASSERT_TRUE(added && added->status.success());
  auto listing = list_agent_keys(temp / "agent.sock");
  // The listing has already been taken, so the agent is stopped before the next ASSERT, which
  // could leave the test early.
  kill(static_cast<pid_t>(agent->pid), SIGTERM);
  ASSERT_TRUE(listing.has_value());
  auto written = run_check([&](DoctorReport& report) { check_key_loaded(report, *listing, temp / "key", "auth"); });
  EXPECT_EQ(written.lines, "[OK] auth key loaded in dedicated ssh-agent\n");
}

}  // namespace
}  // namespace kiv
