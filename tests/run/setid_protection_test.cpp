/*
 * Covers the two ways kiv deals with set-user-id and set-group-id bits set by a sandbox.
 * protect_setid_bits either writes a seccomp profile derived from podman's default and adds it to
 * the plan, or leaves a pending record, and after_run then sweeps the read-write mounts. The sweep
 * runs as the built kiv program under podman unshare, noting files in a journal as it goes.
 * sweep_pending_setid_bits picks up the record and journal of a killed run. The remaining tests
 * check the wording of the warnings and the sweep's own command line.
 */
#include "run/setid_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "podman/seccomp_profile.h"
#include "support/fake_podman.h"
#include "support/test_support.h"
#include "util/directory_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::capture_stderr;
using test_support::capture_stdout;
using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// fchmod is among the allowed calls because it can set the bits, which gives the derived profile
// something to restrict.
constexpr std::string_view DEFAULT_PROFILE =
    R"({"defaultAction": "SCMP_ACT_ERRNO", "syscalls": [{"names": ["read", "fchmod"], "action": "SCMP_ACT_ALLOW"}]})";

/// A run's plan with a read-write workspace and a read-only mount, and podman's configuration
/// naming a default profile of the test's.
class SetidProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plan_ = test_support::sample_plan();
    plan_.security.security_opts = {"no-new-privileges"};
    plan_.mounts = {{temp_ / "workspace", "/ws", MountMode::rw, "workspace"},
                    {temp_ / "read-only", "/ro", MountMode::ro, "notes"}};
    fs::create_directories(temp_ / "workspace");
    fs::create_directories(temp_ / "read-only");
    write_text(temp_ / "seccomp.json", std::string(DEFAULT_PROFILE));
    podman_setting("seccomp.json");
  }

  // "unconfined" is podman's word for running without seccomp and is written as it is; another
  // name becomes a path in the temporary directory, whether or not a file is there.
  void podman_setting(const std::string& profile) {
    write_text(temp_ / "containers.conf", "[containers]\nseccomp_profile = \"" +
                                              (profile == "unconfined" ? profile : (temp_ / profile).string()) +
                                              "\"\n");
  }

  // CONTAINERS_CONF points at the test's file, which keeps the machine's own podman configuration
  // out of the result. 77 ends the names of this run's files, such as kiv-seccomp.77. plan_ is
  // changed in place, so an added option stays there until a test resets it.
  SetidProtection protect(bool root = false) {
    HostFacts facts = test_support::fake_host({{"CONTAINERS_CONF", (temp_ / "containers.conf").string()}});
    return protect_setid_bits(plan_, root, temp_ / "run", 77, facts);
  }

  /// A podman whose "unshare" runs the rest of its command line (here without a namespace of
  /// its own, which the end-to-end tests have), or fails as `unshare_failure` says.
  PodmanHost podman(const std::string& unshare_failure = "") {
    // The script logs its arguments before doing anything else, so a missing podman-calls means
    // podman was never started. Anything but unshare exits with 3. After the shift, exec replaces
    // the script with the rest of the command line, so the sweep's output and exit status reach
    // kiv directly. A failure script takes the place of that exec, and the sweep then never starts
    // in the namespace.
    write_text(temp_ / "podman",
               "#!/bin/bash\nprintf '%s\\n' \"$*\" >> '" + (temp_ / "podman-calls").string() +
                   "'\n[ \"$1\" = unshare ] || exit 3\nshift\n" +
                   (unshare_failure.empty() ? "exec \"$@\"\n" : unshare_failure + "\n"),
               0755);
    PodmanHost host;
    host.program = (temp_ / "podman").string();
    return host;
  }

  /// Runs the sweep after the run as the built program; gives what it printed.
  std::string after_run(SetidProtection& protection, const std::string& unshare_failure = "") {
    return capture_stderr([&] { protection.after_run(podman(unshare_failure), std::filesystem::path(KIV_BINARY)); });
  }

  TempDir temp_;
  RunPlan plan_;
};

TEST_F(SetidProtectionTest, AnOrdinaryRunGetsPodmansProfileWithTheSetIdRulesForAsLongAsItLasts) {
  const fs::path written = temp_ / "run" / "kiv-seccomp.77";
  {
    SetidProtection protection = protect();
    EXPECT_TRUE(protection.by_profile());
    // The profile is added after the plan's own option and does not replace it.
    EXPECT_EQ(plan_.security.security_opts,
              (std::vector<std::string>{"no-new-privileges", "seccomp=" + written.string()}));
    // Comparing with the derivation's own result shows that it reaches the file unchanged; the
    // rules in it are not checked here.
    EXPECT_EQ(read_text(written), *derive_setid_seccomp_profile(DEFAULT_PROFILE));
    EXPECT_EQ(mode_of(written), 0600u);
    EXPECT_EQ(after_run(protection), "");
    // With the profile in place no sweep is needed, so podman was not called at all.
    EXPECT_FALSE(fs::exists(temp_ / "podman-calls"));
  }
  // The profile file goes when the SetidProtection is destroyed, so that object has to outlive
  // podman's use of the path in the plan.
  EXPECT_FALSE(fs::exists(written));
}

TEST_F(SetidProtectionTest, WithoutAProfileTheBitsGainedInAWritableMountAreClearedAfterTheRun) {
  struct Case {
    std::string name;
    bool root;
    std::string setting;
  };
  // In the first case the profile is usable and only the root flag rules it out. The last names
  // containers.conf itself as the profile: the file exists, but it is TOML and does not parse as
  // JSON.
  for (const Case& c : std::vector<Case>{{"--root run", true, "seccomp.json"},
                                         {"seccomp turned off for podman", false, "unconfined"},
                                         {"profile missing", false, "missing.json"},
                                         {"profile not JSON", false, "containers.conf"}}) {
    SCOPED_TRACE(c.name);
    podman_setting(c.setting);
    plan_.security.security_opts = {"no-new-privileges"};
    SetidProtection protection = protect(c.root);
    EXPECT_FALSE(protection.by_profile());
    EXPECT_EQ(plan_.security.security_opts, (std::vector<std::string>{"no-new-privileges"}));
    // What the container does: set bits in both mounts.
    write_text(temp_ / "workspace" / "planted", "", 04755);
    // 02755 carries the set-group-id bit. The container cannot write to a read-only mount, so the
    // sweep leaves this file alone.
    write_text(temp_ / "read-only" / "kept", "", 02755);
    EXPECT_EQ(after_run(protection), "warning: the sandbox set the set-user-id or set-group-id bit on " +
                                         (temp_ / "workspace" / "planted").string() + "; kiv cleared it\n");
    // 04755 becomes 0755: only the special bit goes, the ordinary permissions stay.
    EXPECT_EQ(mode_of(temp_ / "workspace" / "planted"), 0755u);
    EXPECT_EQ(mode_of(temp_ / "read-only" / "kept"), 02755u);
  }
  EXPECT_FALSE(fs::exists(temp_ / "run" / "kiv-seccomp.77"));
  // The sweep ran as the program, in podman's user namespace, over the read-write mount only.
  const std::string calls = read_text(temp_ / "podman-calls");
  // Each round logged a call, and the first is enough. The middle of the line, with the journal
  // and the two time values, is left open; the end shows that no other root follows the workspace.
  const std::string first_call = calls.substr(0, calls.find('\n'));
  EXPECT_THAT(first_call, ::testing::StartsWith(fmt::format("unshare {} {} ", KIV_BINARY, SETID_SWEEP_ENTRY)));
  EXPECT_THAT(first_call, ::testing::EndsWith(" " + (temp_ / "workspace").string()));
}

TEST_F(SetidProtectionTest, ASweepIsRecordedAsPendingUntilDoneAndAKilledRunsIsSweptOnceByWhoeverComesFirst) {
  const fs::path pending = temp_ / "run" / "kiv-setid-pending.77";
  {
    SetidProtection protection = protect(true);
    // The record is there as soon as protection begins, before a container could set a bit, so a
    // kill at a later moment still leaves it to be found.
    EXPECT_EQ(mode_of(pending), 0600u);
    write_text(temp_ / "workspace" / "planted", "", 04755);
    EXPECT_THAT(after_run(protection), ::testing::HasSubstr("planted; kiv cleared it\n"));
    // A finished sweep takes its record and its journal away; a record left behind would have the
    // same mounts swept again.
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(fs::exists(temp_ / "run" / "kiv-setid-cleared.77"));
  }
  // A run killed while its container ran: its record stays until the sweep that reads it.
  std::optional<SetidProtection> killed;
  killed.emplace(protect(true));
  write_text(temp_ / "workspace" / "again", "", 04755);
  const fs::path kept = temp_ / "run" / "kiv-setid-pending.78";
  // The test cannot kill a run inside its own process, so it copies the record under the number 78
  // before the object ends. The copy is what a killed run would leave.
  fs::copy_file(pending, kept);
  killed.reset();
  auto runtime = open_directory_at(AT_FDCWD, (temp_ / "run").c_str());
  ASSERT_TRUE(runtime.has_value());
  Warnings swept = sweep_pending_setid_bits(podman(), runtime->get(), 78, fs::path(KIV_BINARY));
  EXPECT_EQ(swept.lines, std::vector<std::string>{"warning: the sandbox set the set-user-id or set-group-id bit on " +
                                                  (temp_ / "workspace" / "again").string() + "; kiv cleared it"});
  EXPECT_EQ(mode_of(temp_ / "workspace" / "again"), 0755u);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(temp_ / "run" / "kiv-setid-cleared.78"));
  // The first sweep removed the record, so a second call for the same number has nothing to do and
  // repeats no warning.
  EXPECT_TRUE(sweep_pending_setid_bits(podman(), runtime->get(), 78, fs::path(KIV_BINARY)).empty());
  // A record that does not read is said, and goes.
  write_text(kept, "not a record", 0600);
  swept = sweep_pending_setid_bits(podman(), runtime->get(), 78, fs::path(KIV_BINARY));
  ASSERT_EQ(swept.lines.size(), 1u);
  EXPECT_THAT(swept.lines[0], ::testing::HasSubstr("does not read"));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(SetidProtectionTest, WhatAKilledRunsSweepNotedIsNamedOnceByTheSweepThatFinishesIt) {
  // The killed kiv's sweep noted the file, then was killed after clearing it, or before.
  struct Case {
    std::string name;
    mode_t left;
  };
  for (const Case& c : std::vector<Case>{{"cleared, not yet reported", 0755}, {"noted, not yet cleared", 04755}}) {
    SCOPED_TRACE(c.name);
    std::optional<SetidProtection> killed;
    killed.emplace(protect(true));
    const fs::path file = temp_ / "workspace" / "noted";
    write_text(file, "", 04755);
    // Overwriting lets the second case go ahead even if the first failed to have its record
    // removed.
    fs::copy_file(temp_ / "run" / "kiv-setid-pending.77", temp_ / "run" / "kiv-setid-pending.78",
                  fs::copy_options::overwrite_existing);
    killed.reset();
    // This sets the mode the killed sweep left: 0755 if it had cleared the file, 04755 if it had
    // only noted it.
    ASSERT_EQ(chmod(file.c_str(), c.left), 0);
    const fs::path journal = temp_ / "run" / "kiv-setid-cleared.78";
    // A zero byte ends each journal entry, since a path may hold any other byte, even a newline.
    // The second entry has no such end, as if the kill came in the middle of the write, and must
    // not be named.
    write_text(journal, file.string() + std::string(1, '\0') + "/elsewhere/cut sh", 0600);
    auto runtime = open_directory_at(AT_FDCWD, (temp_ / "run").c_str());
    ASSERT_TRUE(runtime.has_value());
    Warnings swept = sweep_pending_setid_bits(podman(), runtime->get(), 78, fs::path(KIV_BINARY));
    // Both cases give the same single line. In the first the file no longer has the bit, so only
    // the journal can tell of it; in the second it is in the journal and also found again, yet it
    // is named once.
    EXPECT_EQ(swept.lines, std::vector<std::string>{"warning: the sandbox set the set-user-id or set-group-id bit on " +
                                                    file.string() + "; kiv cleared it"});
    EXPECT_EQ(mode_of(file), 0755u);
    EXPECT_FALSE(fs::exists(temp_ / "run" / "kiv-setid-pending.78"));
    EXPECT_FALSE(fs::exists(journal));
    fs::remove(file);
  }
}

TEST_F(SetidProtectionTest, WhatThePodmanNamespaceCannotSweepIsSweptAsTheUserWithWhatMayRemain) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    std::string name;
    std::string unshare_failure;
    std::string printed;  ///< "{ws}" stands for the workspace
  };
  const std::string cleared =
      "warning: the sandbox set the set-user-id or set-group-id bit on {ws}/given; kiv cleared it\n";
  // A failed podman is reported with its exit status and its error output, while the "noise" on
  // standard output is dropped. The last script exits with 0 but prints half a line, so the
  // missing line end is what shows the report was cut. After either failure kiv sweeps again as
  // the calling user and adds the command that lists what may remain.
  const std::vector<Case> cases = {
      {"in the namespace", "", cleared},
      {"podman fails", "echo 'Error: cannot set up namespace' >&2; echo noise; exit 125",
       "warning: could not sweep for set-user-id and set-group-id bits in podman's user namespace: `podman unshare` "
       "ended with exit status: 125: Error: cannot set up namespace; sweeping as your own user instead\n"
       "warning: the sandbox set the set-user-id or set-group-id bit on {ws}/given; kiv could not clear it: it belongs "
       "to user id 100999\n"
       "warning: set-user-id or set-group-id files the sandbox made may remain; `podman unshare find {ws} -type f "
       "-perm /6000` lists them\n"},
      {"an answer cut short", "printf 'warning: half'",
       "warning: could not sweep for set-user-id and set-group-id bits in podman's user namespace: its report was cut "
       "short; sweeping as your own user instead\n"
       "warning: the sandbox set the set-user-id or set-group-id bit on {ws}/given; kiv could not clear it: it belongs "
       "to user id 100999\n"
       "warning: set-user-id or set-group-id files the sandbox made may remain; `podman unshare find {ws} -type f "
       "-perm /6000` lists them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    podman_setting("unconfined");
    SetidProtection protection = protect(false);
    const fs::path given = temp_ / "workspace" / "given";
    write_text(given, "", 0755);
    // The owner is changed before the mode because Linux clears the set-user-id bit of an
    // executable file when its owner changes. The other order would leave the sweep nothing to
    // find.
    ASSERT_EQ(lchown(given.c_str(), 100'999, 100'999), 0);
    ASSERT_EQ(chmod(given.c_str(), 04755), 0);
    std::string printed = after_run(protection, c.unshare_failure);
    std::string expected = c.printed;
    // Replaces one "{ws}" at a time until none is found; the loop ends because the workspace path
    // does not contain that text itself.
    for (std::size_t at; (at = expected.find("{ws}")) != std::string::npos;) {
      expected.replace(at, 4, (temp_ / "workspace").string());
    }
    EXPECT_EQ(printed, expected);
    // The test runs as root, who could change this mode, so the untouched 04755 shows that the
    // fallback goes by the file's owner and does not wait for a permission error.
    EXPECT_EQ(mode_of(given), c.unshare_failure.empty() ? 0755u : 04755u);
    fs::remove(given);
  }
}

TEST(SetidSweepWarnings, NamesTwentyFilesAndGivesTheCommandThatListsWhatMayRemain) {
  SetidSweep sweep;
  for (int i = 0; i < 19; ++i) sweep.cleared.push_back(fmt::format("/w/cleared{}", i));
  // The newline in this path must come out as a backslash and an n, or one warning would spread
  // over two lines.
  sweep.failed.emplace_back("/w/f\nailed", Error("Operation not permitted (os error 1)", EPERM));
  sweep.failed.emplace_back("/w/more", Error("it belongs to user id 5", EPERM));
  for (int i = 0; i < 22; ++i) sweep.unchecked.emplace_back(fmt::format("/w/dir{}", i), "stopped after 1 entries");
  sweep.unchecked.emplace_back("/home/u/it's here/x", "Permission denied (os error 13)");
  Warnings warnings = setid_sweep_warnings(sweep, {"/w", "/clean", "/home/u/it's here"});
  // Of 21 files with a bit, the 19 cleared and the first failed one make the twenty named, and the
  // other is counted as 1 more. Of 23 unchecked places twenty are named and 3 counted. The closing
  // command makes 43 lines, indexes 0 to 42.
  ASSERT_EQ(warnings.lines.size(), 19u + 1 + 1 + 20 + 1 + 1);
  EXPECT_EQ(warnings.lines[19],
            "warning: the sandbox set the set-user-id or set-group-id bit on /w/f\\nailed; kiv could not clear it: "
            "Operation not permitted (os error 1)");
  EXPECT_EQ(warnings.lines[20], "warning: the sandbox set the set-user-id or set-group-id bit on 1 more files");
  EXPECT_EQ(warnings.lines[21],
            "warning: could not check /w/dir0 for set-user-id or set-group-id bits the sandbox set: stopped after 1 "
            "entries");
  EXPECT_EQ(warnings.lines[41], "warning: could not check 3 more places for set-user-id or set-group-id bits");
  // Only roots with something failed or unchecked are listed, so /clean is left out. The
  // apostrophe closes the quotes, is escaped on its own, and opens them again.
  EXPECT_EQ(warnings.lines[42],
            "warning: set-user-id or set-group-id files the sandbox made may remain; `podman unshare find /w "
            "'/home/u/it'\\''s here' -type f -perm /6000` lists them");

  // A path as deep as the sandbox liked is cut.
  sweep.cleared[0] = "/w/" + std::string(2000, 'd');
  // Of the 2003 characters 999 are kept, "/w/" and 996 letters, and the ellipsis makes 1000.
  EXPECT_EQ(setid_sweep_warnings(sweep, {"/w"}).lines[0],
            "warning: the sandbox set the set-user-id or set-group-id bit on /w/" + std::string(996, 'd') +
                "\u2026; kiv cleared it");

  sweep.failed.clear();
  sweep.unchecked.clear();
  // With nothing failed or unchecked no file can remain, so the closing command is dropped and
  // just the 19 cleared files are listed.
  EXPECT_EQ(setid_sweep_warnings(sweep, {"/w"}).lines.size(), 19u);
  EXPECT_TRUE(setid_sweep_warnings(SetidSweep{}, {"/w"}).empty());
}

TEST(SetidSweepWarnings, FindingsBeyondThoseKeptAreCountedAndTheirRootsNamed) {
  SetidSweep sweep;
  sweep.failed.emplace_back("/a/x", Error("it belongs to user id 5", EPERM));
  // These counts stand for findings whose paths were not kept. Cleared and failed ones share a
  // line, 4 + 2 = 6 more files. With no path to tell the root from, left_in names /b, while /a
  // follows from the path /a/x and /c has no finding.
  sweep.more_cleared = 4;
  sweep.more_failed = 2;
  sweep.more_unchecked = 3;
  sweep.left_in = {"/b"};
  Warnings warnings = setid_sweep_warnings(sweep, {"/a", "/b", "/c"});
  ASSERT_EQ(warnings.lines.size(), 4u);
  EXPECT_EQ(warnings.lines[1], "warning: the sandbox set the set-user-id or set-group-id bit on 6 more files");
  EXPECT_EQ(warnings.lines[2], "warning: could not check 3 more places for set-user-id or set-group-id bits");
  EXPECT_EQ(warnings.lines[3],
            "warning: set-user-id or set-group-id files the sandbox made may remain; `podman unshare find /a /b -type "
            "f -perm /6000` lists them");
}

TEST(SetidSweepEntry, RefusesArgumentsThatDoNotRead) {
  // The first four lack a root, and the fourth also has one nanosecond too many, as 999999999 is
  // the largest count within a second. The rest have negative seconds, an empty journal, and no
  // journal at all, which moves /w into the place of the nanoseconds.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, {"-", "1"}, {"-", "x", "0"}, {"-", "1", "1000000000"}, {"-", "-1", "0", "/w"},
        {"", "1", "0", "/w"}, {"1", "0", "/w"}}) {
    std::string printed = capture_stderr([&] { EXPECT_EQ(run_setid_sweep_entry(arguments), 2); });
    EXPECT_EQ(printed,
              fmt::format("usage: kiv {} <journal or -> <seconds> <nanoseconds> <root>...\n", SETID_SWEEP_ENTRY));
  }
}

TEST(SetidSweepEntry, NotesEachFileInTheJournalBeforeClearingItAndNamesTheRestByCount) {
  TempDir temp;
  const fs::path root = temp.path() / "workspace";
  fs::create_directories(root);
  for (int i = 0; i < 102; ++i) write_text(root / fmt::format("f{:03}", i), "", 04755);
  const fs::path journal = temp.path() / "kiv-setid-cleared.5";
  // The sweep writes its report to standard output, which is captured here only to keep it out of
  // the test's own output.
  capture_stdout([&] { EXPECT_EQ(run_setid_sweep_entry({journal.string(), "0", "0", root.string()}), 0); });
  EXPECT_EQ(mode_of(root / "f000"), 0755u);
  EXPECT_EQ(mode_of(journal), 0600u);
  const std::string noted = read_text(journal);
  std::vector<std::string> entries;
  // An entry counts only once its closing zero byte is found, so text after the last one would be
  // ignored.
  for (std::size_t start = 0, end; (end = noted.find('\0', start)) != std::string::npos; start = end + 1) {
    entries.push_back(noted.substr(start, end - start));
  }
  ASSERT_EQ(entries.size(), 102u);
  // Of the 102 files the first hundred are noted by path and the other two as empty entries, which
  // keeps the count right without storing more paths.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), ""), 2);
  // Only the shared prefix is compared, because a directory is not read in a fixed order and the
  // first entry need not be f000.
  EXPECT_THAT(entries[0], ::testing::StartsWith((root / "f").string()));
}

}  // namespace
}  // namespace kiv
