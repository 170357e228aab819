/*
 * Runs `kiv doctor` as the test user in a prepared HOME and compares its report, exit code and
 * error output with what healthy, damaged and unreadable installations should give. The fixture's
 * SetUp builds the installation and completes one real kiv run. A test then changes something,
 * mostly by rewriting the configuration with write_config, and calls doctor(), which returns a
 * DoctorRun read back from files. The cases of a table test share one HOME and run in order: a
 * change to the files stays for the next case, while the configuration is rebuilt from its
 * defaults each time.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_runtime/runtime_store.h"
#include "crypto/sha256.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/user_world.h"
#include "util/text.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// The harness image with stand-ins for the command guard the real image bundles and for git
/// and ssh-keygen, which the real image installs, so that the image check has something to
/// find: the harness image itself has none of them. Built once for each recipe and kept, like
/// the harness image.
const std::string& doctor_image_recipe() {
  static const std::string recipe = std::string("FROM ") + find_podman_harness().value_or(PodmanHarness{}).image +
                                    "\nCOPY stand-in /usr/local/bin/dcg\nCOPY stand-in /usr/local/bin/git\n"
                                    "COPY stand-in /usr/local/bin/ssh-keygen\n";
  return recipe;
}

const std::string& doctor_image() {
  static const std::string name = "localhost/kiv-e2e-doctor:" + sha256_hex(doctor_image_recipe()).substr(0, 16);
  return name;
}

// What one doctor run left behind. `code` is 0 for a report without failures, even with warnings,
// 1 when a check failed and 2 when the configuration could not be read; it stays -1 when the shell
// noted no exit status.
struct DoctorRun {
  int code = -1;
  std::string report;  ///< standard output, a file: no colours
  std::string errors;
};

/// `kiv doctor` as the test user against real git, OpenSSH and rootless podman, in a
/// temporary HOME holding an installation a first run has completed: keys, the sandbox git
/// configuration, the dedicated ssh-agent with both keys, a published agent runtime
/// generation, the pi home, a tool and a secret.
class DoctorTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    // A skip in the base class returns only from the base SetUp, so without this check the keys
    // and the image would still be made on a host where the test cannot run.
    if (IsSkipped()) return;
    ensure_doctor_image();
    std::filesystem::create_directories(path(".ssh"));
    for (const char* name : {"kiv-agent-auth", "kiv-agent-signing"}) {
      auto made = run_captured(
          {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path(".ssh/" + std::string(name))});
      ASSERT_TRUE(made && made->status.success());
    }
    write_text(path("bin/mytool"), "#!/bin/sh\n", 0755);
    write_text(path(".pi/agent/settings.json"), "{}\n");
    write_text(path(".pi/agent/auth.json"), "{}\n");
    std::filesystem::create_directories(path(".pi/agent/sessions"));
    // A release check answered a moment ago: no detached refresh outlives a command and
    // writes into the HOME while the test removes it.
    write_text(path(".cache/kiv/update-check"), std::to_string(time(nullptr)) + "\n0.0.0\n");
    // The generation and the configuration are written by the test process, so both come before
    // the HOME is handed to the test user; the first run below needs to read and extend these
    // files under that user's own rights.
    publish_generation();
    write_config();
    give_to_test_user(harness(), home_->path());

    // A first run: it writes the sandbox git configuration and starts the dedicated agent
    // with both keys, as on a real host.
    auto first = run_as_user({kiv_.string(), "--agent", "shell", "--", "-c", "true"});
    // The tests rely on what this run leaves, such as the sandbox git configuration and the agent
    // holding both keys, so a failure here ends the setup with the terminal's text as the
    // explanation.
    ASSERT_EQ(first.status.code, 0) << terminal_text(first.stdout_text);
  }

  std::string path(const std::string& relative) const { return (home_->path() / relative).string(); }

  void ensure_doctor_image() {
    // The question is asked as the test user because rootless podman keeps images per user: an
    // image in another user's store would not help the doctor. Exit status 0 means the image is
    // there, and the build is skipped.
    auto exists = run_as_user({"podman", "image", "exists", doctor_image()});
    if (exists.status.code == 0) return;
    auto context = home_->make_directory("doctor-image");
    write_text(context / "stand-in", "#!/bin/sh\nexit 0\n", 0755);
    write_text(context / "Containerfile", doctor_image_recipe());
    // The build runs as the test user, who has to be able to read the context written by this
    // process.
    give_to_test_user(harness(), context);
    auto built = run_as_user({"podman", "build", "-t", doctor_image(), context.string()});
    ASSERT_EQ(built.status.code, 0) << terminal_text(built.stdout_text);
  }

  /// A generation with the pi and Claude launchers, published through the store as
  /// `update-agents` publishes its verified candidates.
  void publish_generation() {
    // The launchers are written into the candidate directory before the promotion, so the
    // published generation is complete from the start. They are scripts with nothing but a first
    // line: the doctor reports their presence.
    auto update = begin_runtime_update(path(".cache/kiv"));
    ASSERT_TRUE(update.has_value()) << update.error().display();
    write_text(update->candidate() / "pnpm-home/bin/pi", "#!/bin/sh\n", 0755);
    write_text(update->candidate() / "claude-install/.local/bin/claude", "#!/bin/sh\n", 0755);
    ASSERT_TRUE(promote_runtime_generation(*update).has_value());
    // Kept for the expected reports, which name the launchers by their full path inside this
    // directory.
    generation_ = update->candidate();
  }

  // The defaults describe the healthy installation, so a test states only how it departs from it.
  // `agents` is pasted between the brackets of a TOML array and needs its own quotes: "\"pi\",
  // \"codex\"" becomes ["pi", "codex"]. `extra` follows the [[secret]] table, so it has to open
  // with a table header of its own; a bare key would become part of the secret.
  struct ConfigChanges {
    std::string image = doctor_image();
    std::string agents = "\"pi\", \"claude\"";
    std::string tool_path = "~/bin/mytool";
    bool pi_mount = true;
    std::string extra;
  };

  void write_config(const std::function<void(ConfigChanges&)>& change = {}) {
    // Starting from fresh defaults rather than from the file on disk means a call without a change
    // restores the healthy configuration, which is how a case drops the settings of the case
    // before it.
    ConfigChanges changes;
    if (change) change(changes);
    // The order of the pieces matters in TOML: `enabled_agents` has to come before the [clipboard]
    // header, or it would be read as a key of that table.
    std::string text =
        sandbox_toml(
            {.image = changes.image, .auth_key = "~/.ssh/kiv-agent-auth", .sign_key = "~/.ssh/kiv-agent-signing"}) +
        "enabled_agents = [" + changes.agents +
        "]\n"
        "[clipboard]\nenabled = false\n"
        "[[tool]]\nname = \"mytool\"\npath = \"" +
        changes.tool_path +
        "\"\ncontainer_path = \"/usr/local/bin/mytool\"\n"
        "[[secret]]\nenv = \"E2E_DOCTOR_TOKEN\"\nfrom_env = \"E2E_DOCTOR_TOKEN\"\n" +
        changes.extra;
    if (changes.pi_mount) text += "[[agent_mount]]\nhost = \"~/.pi\"\ncontainer = \"/home/dev/.pi\"\n";
    write_text(path(".config/kiv/config.toml"), text);
    // Only .config is handed over again, as nothing else was rewritten. Cases that create files
    // elsewhere in the HOME see to their ownership themselves.
    give_to_test_user(harness(), home_->path() / ".config");
  }

  // Runs a command in a terminal as the test user, in the workspace. The token variable is added
  // for the [[secret]] entry, which reads it from the environment. A non-empty `path_value`
  // replaces the whole PATH instead of extending it, so a test can hide a program; an empty one
  // leaves PATH as the harness made it.
  CapturedOutput run_as_user(const std::vector<std::string>& argv, const std::string& path_value = "") {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.environment.push_back("E2E_DOCTOR_TOKEN=value");
    for (std::string& entry : options.environment) {
      if (entry.starts_with("PATH=") && !path_value.empty()) entry = "PATH=" + path_value;
    }
    options.working_directory = workspace_;
    return run_in_terminal(harness(), argv, options);
  }

  /// `kiv doctor` with its standard output and error in files.
  DoctorRun doctor(const std::string& path_value = "") {
    std::filesystem::remove(path("report"));
    std::filesystem::remove(path("errors"));
    // The shell takes the kiv binary as $0 and the three files as $1 to $3, so no path needs
    // quoting in the script. Its last command is the echo, so its own status is 0 even when the
    // doctor fails; the doctor's status goes into the "code" file. With output going to a file,
    // not to the terminal, the report has no colour codes.
    auto ran = run_as_user({"/bin/bash", "-c", "\"$0\" doctor > \"$1\" 2> \"$2\"; echo $? > \"$3\"", kiv_.string(),
                            path("report"), path("errors"), path("code")},
                           path_value);
    // Checks the wrapping shell, not the doctor: anything but 0 means that the status could not be
    // noted.
    EXPECT_EQ(ran.status.code, 0) << terminal_text(ran.stdout_text);
    DoctorRun run;
    run.report = read_text(path("report"));
    run.errors = read_text(path("errors"));
    std::string code = read_text(path("code"));
    if (!code.empty()) run.code = std::stoi(code);
    return run;
  }

  std::filesystem::path generation_;
};

TEST_F(DoctorTest, AHealthyInstallationPassesEverySection) {
  DoctorRun run = doctor();
  const std::string h = home_->path().string();
  const std::string g = generation_.string();
  // secret-tool and op are optional and depend on the host, so the expected line and the totals at
  // the end follow what is installed here.
  const std::string secret_tool = std::filesystem::exists("/usr/bin/secret-tool")
                                      ? "[OK] optional binary available: secret-tool\n"
                                      : "[WARN] optional binary missing: secret-tool\n";
  const std::string op = std::filesystem::exists("/usr/bin/op") ? "[OK] optional binary available: op\n"
                                                                : "[WARN] optional binary missing: op\n";
  // The whole report is compared, so a new, dropped or reordered line of the doctor shows up here
  // and the totals have to follow. The fixed [OK] lines add up section by section: 7 + 10 + 3 + 2
  // + 4 + 7 + 1 + 3 = 37. The three fixed warnings are the disabled browser, host UI bridge and
  // clipboard bridge. With secret-tool installed and op missing, the summary reads 38 ok, 4
  // warnings.
  EXPECT_EQ(run.report,
            "\n== Tooling ==\n[OK] binary available: podman\n[OK] binary available: git\n"
            "[OK] binary available: ssh-keygen\n[OK] binary available: ssh-add\n[OK] binary available: bash\n"
            "[OK] binary available: curl\n" +
                secret_tool + op +
                "[OK] optional binary available: python3\n"
                "\n== Config ==\n"
                "[OK] Containerfile present: " +
                h +
                "/.config/kiv/Containerfile\n"
                "[OK] tmux config present: " +
                h +
                "/.config/kiv/tmux.conf\n"
                "[OK] sandbox settings present: " +
                h +
                "/.pi/agent/settings.json\n"
                "[OK] Pi guard extension present: " +
                h +
                "/.pi/agent/extensions/guard.ts\n"
                "[OK] Claude guard hook present: " +
                h +
                "/.cache/kiv/kiv-hooks/guard.sh\n"
                "[OK] Claude guard plugin manifest present: " +
                h +
                "/.cache/kiv/kiv-hooks/.claude-plugin/plugin.json\n"
                "[OK] Claude guard skill present: " +
                h +
                "/.cache/kiv/kiv-hooks/skills/guard/SKILL.md\n"
                "[OK] git signing config present: " +
                h +
                "/.config/kiv/gitconfig\n"
                "[OK] git signing format is SSH\n[OK] commit signing enabled in sandbox git config\n"
                "\n== Integrations ==\n"
                "[OK] tool 'mytool' binary present: " +
                h +
                "/bin/mytool\n"
                "[OK] mount source present (agent_mount): " +
                h +
                "/.pi\n"
                "[OK] mount source present (tool:mytool:binary): " +
                h +
                "/bin/mytool\n"
                "\n== Agent CLIs ==\n"
                "[OK] Pi runtime present: " +
                g +
                "/pnpm-home/bin/pi\n"
                "[OK] Claude Code runtime present: " +
                g +
                "/claude-install/.local/bin/claude\n"
                "\n== Container image/runtime ==\n"
                "[OK] image exists: " +
                doctor_image() +
                "\n[OK] bundled dcg available inside sandbox image\n"
                "[OK] git available inside sandbox image\n"
                "[OK] ssh-keygen available inside sandbox image\n"
                "\n== Keys & ssh-agent ==\n"
                "[OK] auth private key present: " +
                h +
                "/.ssh/kiv-agent-auth\n"
                "[OK] auth public key present: " +
                h +
                "/.ssh/kiv-agent-auth.pub\n"
                "[OK] signing private key present: " +
                h +
                "/.ssh/kiv-agent-signing\n"
                "[OK] signing public key present: " +
                h +
                "/.ssh/kiv-agent-signing.pub\n"
                "[OK] dedicated kiv ssh-agent appears active\n"
                "[OK] auth key loaded in dedicated ssh-agent\n[OK] signing key loaded in dedicated ssh-agent\n"
                "\n== Secrets ==\n[OK] E2E_DOCTOR_TOKEN available via environment\n"
                "\n== Sessions / resume ==\n"
                "[OK] sandbox pi dir is writable: " +
                h +
                "/.pi/agent\n"
                "[OK] sessions directory present: " +
                h +
                "/.pi/agent/sessions\n"
                "[OK] sandbox auth.json present\n"
                "\n== Browser sidecar (optional) ==\n[WARN] browser integration disabled in config\n"
                "\n== Host UI bridge (optional) ==\n[WARN] host UI bridge disabled in config\n"
                "\n== Clipboard bridge ==\n[WARN] clipboard bridge disabled in config\n"
                "\nSummary: " +
                std::to_string(37 + (secret_tool.starts_with("[OK]") ? 1 : 0) + (op.starts_with("[OK]") ? 1 : 0)) +
                " ok, " +
                std::to_string(3 + (secret_tool.starts_with("[OK]") ? 0 : 1) + (op.starts_with("[OK]") ? 0 : 1)) +
                " warnings, 0 failures\n");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.errors, "");

  // On a terminal the tags and headings are coloured.
  auto coloured = run_as_user({kiv_.string(), "doctor"});
  // This run goes to the terminal directly, not through doctor() and its files. The reset code
  // stands right after the tag, so the text behind it keeps the terminal's own colour.
  EXPECT_THAT(coloured.stdout_text, HasSubstr("\x1b[36m== Tooling ==\x1b[0m"));
  EXPECT_THAT(coloured.stdout_text, HasSubstr("\x1b[32m[OK]\x1b[0m binary available: podman"));
}

TEST_F(DoctorTest, WarningsKeepTheExitCodeZero) {
  struct Case {
    const char* description;
    std::function<void()> break_it;
    std::vector<std::string> lines;
  };
  const std::string h = home_->path().string();
  // The order counts, because removed or moved files stay so: the signing key deleted in the
  // second case is still missing in the later ones. That works because its absence is only a
  // warning and the checks look for single lines, not for the whole report.
  const std::vector<Case> cases = {
      {"image not built yet",
       [&] { write_config([&](ConfigChanges& c) { c.image = "localhost/kiv-e2e-doctor-absent:latest"; }); },
       {"[WARN] image not built yet: localhost/kiv-e2e-doctor-absent:latest (run 'kiv update-image' to build)\n"
        "[WARN] cannot verify bundled dcg until the sandbox image is built\n"}},
      {"signing key missing",
       [&] {
         write_config();
         std::filesystem::remove(path(".ssh/kiv-agent-signing"));
         std::filesystem::remove(path(".ssh/kiv-agent-signing.pub"));
       },
       {"[WARN] signing private key missing: " + h +
        "/.ssh/kiv-agent-signing (run 'kiv setup')\n"
        "[WARN] signing public key missing: " +
        h + "/.ssh/kiv-agent-signing.pub\n"}},
      {"launcher missing",
       [&] { write_config([&](ConfigChanges& c) { c.agents = "\"pi\", \"claude\", \"codex\""; }); },
       {"[WARN] Codex runtime missing: " + generation_.string() + "/pnpm-home/codex\n"}},
      // Last: the pi home stays a directory of kiv's making afterwards.
      {"pi agent directory linked into a dotfiles folder",
       [&] {
         write_config();
         std::filesystem::create_directories(path("dotfiles"));
         std::filesystem::rename(path(".pi/agent"), path("dotfiles/pi-agent"));
         // The link leads to the directory just moved, so settings.json is still reachable through
         // it when the doctor starts. The expected lines then ask for the settings file and the
         // guard extension at the same path once the link has given way to a directory.
         std::filesystem::create_directory_symlink(path("dotfiles/pi-agent"), path(".pi/agent"));
         give_to_test_user(harness(), home_->path() / "dotfiles");
         give_to_test_user(harness(), home_->path() / ".pi");
       },
       {"[WARN] replaced the symbolic link " + h + "/.pi/agent with a directory; its target was not touched\n",
        "[OK] sandbox settings present: " + h + "/.pi/agent/settings.json\n",
        "[OK] Pi guard extension present: " + h + "/.pi/agent/extensions/guard.ts\n",
        "[OK] sandbox pi dir is writable: " + h + "/.pi/agent\n"}},
  };
  for (const Case& item : cases) {
    item.break_it();
    DoctorRun run = doctor();
    EXPECT_EQ(run.code, 0) << item.description << "\n" << run.report;
    for (const std::string& line : item.lines) EXPECT_THAT(run.report, HasSubstr(line)) << item.description;
    // The leading space is part of the check: "10 failures" also ends in "0 failures" but does not
    // match with the space.
    EXPECT_THAT(run.report, HasSubstr(" 0 failures\n")) << item.description;
  }
}

TEST_F(DoctorTest, FailuresGiveExitCodeOne) {
  struct Case {
    const char* description;
    std::function<void()> break_it;
    std::vector<std::string> lines;
    // Empty for the cases that keep the usual PATH; doctor() passes it on to run_as_user, which
    // replaces PATH only when it is not empty.
    std::string path_value = "";
  };
  const std::string h = home_->path().string();
  // Each case rewrites the configuration first, so the exit code 1 comes from its own damage and
  // not from the case before. The directory given to root has to stay last, as nothing gives it
  // back. In the case without the pi mount, the expected Sessions text ends with an empty line,
  // which shows that the failure is the only line of that section.
  const std::vector<Case> cases = {
      {"required mount source missing",
       [&] {
         write_config([&](ConfigChanges& c) {
           c.extra = "[[mount]]\nhost = \"~/absent\"\ncontainer = \"/data\"\nmode = \"ro\"\n";
         });
       },
       {"[FAIL] required mount source missing (config): " + h + "/absent\n"}},
      {"an enabled agent's homes missing",
       [&] {
         // The launcher of codex is missing too, but that is only a warning; the failures come
         // from the two absent mount sources. They differ in `kind` so that both hints are
         // covered: mkdir -p for a directory, touch for a file.
         write_config([&](ConfigChanges& c) {
           c.agents = "\"pi\", \"claude\", \"codex\"";
           c.extra =
               "[[agent_mount]]\nhost = \"~/.codex\"\ncontainer = \"/home/dev/.codex\"\n"
               "[[agent_mount]]\nhost = \"~/.claude.json\"\ncontainer = \"/home/dev/.claude.json\"\nkind = \"file\"\n";
         });
       },
       {"[FAIL] required mount source missing (agent_mount): " + h + "/.codex; create it with: mkdir -p " + h +
            "/.codex\n",
        "[FAIL] required mount source missing (agent_mount): " + h + "/.claude.json; create it with: touch " + h +
            "/.claude.json\n"}},
      {"required tool missing",
       [&] { write_config([&](ConfigChanges& c) { c.tool_path = "~/bin/absent-tool"; }); },
       {"[FAIL] required tool 'mytool' missing: " + h + "/bin/absent-tool\n"}},
      {"pi without its home mount",
       [&] { write_config([&](ConfigChanges& c) { c.pi_mount = false; }); },
       {"\n== Config ==\n", "[FAIL] required mount missing for container path /home/dev/.pi\n",
        "\n== Sessions / resume ==\n[FAIL] required mount missing for container path /home/dev/.pi\n\n"}},
      {"required program missing",
       [&] {
         write_config();
         // Every program the doctor names but curl.
         for (const char* program : {"podman", "git", "ssh-keygen", "ssh-add", "bash", "python3", "secret-tool"}) {
           std::filesystem::path found = std::filesystem::path("/usr/bin") / program;
           // Programs the host lacks are passed over, and a link that is already there is left
           // alone, since create_symlink throws on an existing name. The PATH of this case names
           // the folder of links in place of /usr/bin. The shell in doctor() is started as
           // /bin/bash and so does not depend on it.
           if (std::filesystem::exists(found) && !std::filesystem::exists(path("nocurl/" + std::string(program)))) {
             std::filesystem::create_directories(path("nocurl"));
             std::filesystem::create_symlink(found, path("nocurl/" + std::string(program)));
           }
         }
       },
       {"[FAIL] missing required binary: curl\n"},
       h + "/nocurl:/usr/sbin:/sbin"},
      {"pi directory not writable by the test user",
       [&] {
         write_config();
         // Root owns it with its write bit set: only the test user's own access tells.
         chown(path(".pi/agent").c_str(), 0, 0);
         // Mode 0755 lets the owner write and others only read and enter. The test user is no
         // longer the owner, so a check of the mode's owner bit alone would pass where a real
         // write fails.
         chmod(path(".pi/agent").c_str(), 0755);
       },
       {"[FAIL] sandbox pi dir missing or not writable: " + h + "/.pi/agent\n"}},
  };
  for (const Case& item : cases) {
    item.break_it();
    DoctorRun run = doctor(item.path_value);
    EXPECT_EQ(run.code, 1) << item.description << "\n" << run.report;
    for (const std::string& line : item.lines) EXPECT_THAT(run.report, HasSubstr(line)) << item.description;
  }
}

// The doctor remembers what it found in an image by the image's ID. The test follows one name
// through four states: first seen, unchanged, moved to another image, and gone; it counts the
// containers started in each.
TEST_F(DoctorTest, TheGuardIsLookedForOnlyInAnImageWithAnIdNewToTheDoctor) {
  // A name of this test's own, moved from the image with the guard to the harness image without.
  const std::string image = "localhost/kiv-e2e-doctor-moved:latest";
  auto tag = [&](const std::string& source) {
    // podman moves a name onto an image of the shared read-only store only once it is free.
    (void)run_as_user({"podman", "untag", image, image});
    // The result of the untag above is ignored because on the first call the name does not exist
    // yet. The result of this command is checked, as the rest of the test depends on where the
    // name leads.
    auto tagged = run_as_user({"podman", "tag", source, image});
    ASSERT_EQ(tagged.status.code, 0) << terminal_text(tagged.stdout_text);
  };
  tag(doctor_image());
  write_config([&](ConfigChanges& c) { c.image = image; });
  install_podman_wrapper();
  // bin_ comes before the system directories, so the doctor finds the wrapper's podman ahead of
  // the installed one. The tag and untag commands of this test run without this PATH.
  const std::string path_value = bin_.string() + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  // Reading the log also deletes it, so a count covers only the podman calls since the previous
  // count. It therefore has to be called once after each doctor run whose containers matter; a run
  // left uncounted would be added to the next number.
  auto containers_run = [&] {
    const std::string calls = podman_calls();
    std::filesystem::remove(podman_calls_file());
    int runs = 0;
    for (std::string_view line : split_lines(calls)) runs += line.starts_with("run ") ? 1 : 0;
    return runs;
  };
  const std::string with_guard = "[OK] image exists: " + image + "\n[OK] bundled dcg available inside sandbox image\n";
  const std::string without_guard =
      "[OK] image exists: " + image +
      "\n[FAIL] bundled dcg missing inside sandbox image; Pi/Claude Bash commands will fail closed (run 'kiv "
      "update-image')\n";

  DoctorRun first = doctor(path_value);
  EXPECT_THAT(first.report, HasSubstr(with_guard));
  // One container is enough for all the programs looked for in the image, not one for each.
  EXPECT_EQ(containers_run(), 1);
  DoctorRun second = doctor(path_value);
  // doctor() starts a new kiv process each time, so an answer without a container has to come from
  // something the first run stored, not from its memory.
  EXPECT_EQ(containers_run(), 0) << "the image's ID is unchanged";
  EXPECT_EQ(second.report, first.report);
  EXPECT_EQ(second.code, first.code);

  // The name in the configuration stays the same and only the image behind it changes. An answer
  // remembered by name would wrongly report the guard as present here.
  tag(harness().image);
  DoctorRun moved = doctor(path_value);
  EXPECT_THAT(moved.report, HasSubstr(without_guard));
  EXPECT_EQ(moved.code, 1);
  EXPECT_EQ(containers_run(), 1) << "the name leads to another ID";
  DoctorRun again = doctor(path_value);
  EXPECT_EQ(again.report, moved.report);
  // A missing guard is remembered as well as a present one: the failure is repeated in the same
  // words without starting a container.
  EXPECT_EQ(containers_run(), 0);

  // The name given twice: untag without a name would take every name of the image, the
  // harness image's own among them.
  auto untagged = run_as_user({"podman", "untag", image, image});
  EXPECT_EQ(untagged.status.code, 0) << terminal_text(untagged.stdout_text);
  // With the name gone there is no ID to look up, so the doctor warns that the image is not built,
  // although it has met both images before, and starts nothing.
  DoctorRun missing = doctor(path_value);
  EXPECT_THAT(missing.report, HasSubstr("[WARN] image not built yet: " + image +
                                        " (run 'kiv update-image' to build)\n"
                                        "[WARN] cannot verify bundled dcg until the sandbox image is built\n"));
  EXPECT_EQ(containers_run(), 0);
}

TEST_F(DoctorTest, AnImageWithoutGitAndSshKeygenFailsSayingWhatFailsWithoutThem) {
  // The harness image holds neither, nor the command guard.
  write_config([&](ConfigChanges& c) { c.image = harness().image; });
  // The expected text runs from the section's heading to the next one, so it also proves that the
  // three failures are all that follows the image line. A missing program does not stop the search
  // for the others.
  DoctorRun run = doctor();
  EXPECT_THAT(run.report,
              HasSubstr("\n== Container image/runtime ==\n[OK] image exists: " + harness().image +
                        "\n"
                        "[FAIL] bundled dcg missing inside sandbox image; Pi/Claude Bash commands will fail closed "
                        "(run 'kiv update-image')\n"
                        "[FAIL] git missing inside sandbox image; the agent cannot commit its work (add \"git\" to "
                        "[sandbox].extra_dnf_packages and run 'kiv update-image', or install it in your own image)\n"
                        "[FAIL] ssh-keygen missing inside sandbox image; every sandbox commit fails, since it is "
                        "signed with ssh (add \"openssh-clients\" to [sandbox].extra_dnf_packages and run 'kiv "
                        "update-image', or install it in your own image)\n"
                        "\n== Keys & ssh-agent ==\n"));
  EXPECT_EQ(run.code, 1);
}

TEST_F(DoctorTest, AnUnreadableConfigurationEndsBeforeTheDoctorRuns) {
  // The file is broken only now, after SetUp has finished its first run with a valid one. The
  // table header lacks its closing bracket, so the TOML parser rejects the file before any setting
  // is read.
  write_text(path(".config/kiv/config.toml"), "[sandbox\n");
  give_to_test_user(harness(), home_->path() / ".config");
  DoctorRun run = doctor();
  EXPECT_EQ(run.code, 2);
  // Not even the first heading is printed: the configuration is read before the report begins, and
  // the exit code 2 keeps this case apart from a failed check, which gives 1.
  EXPECT_EQ(run.report, "");
  EXPECT_THAT(run.errors, ::testing::StartsWith("error: invalid TOML in " + path(".config/kiv/config.toml")));
}

}  // namespace
}  // namespace kiv::test_support::e2e
