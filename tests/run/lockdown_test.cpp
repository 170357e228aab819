/*
 * Exercises the staging step of lockdown runs: copying an agent's runtime and home mounts into a
 * private directory and returning the mounts that point at the copies. The fixture builds a
 * throwaway HOME, cache and runtime directory. A test fills these first, then stages, because
 * staging reads them at the moment of the call, and finally compares mounts, modes and file
 * contents on disk. The returned staging object owns its directory, so on-disk checks must run
 * while it is alive. The last tests cover error texts and path canonicalization on their own,
 * without the fixture.
 */
#include "run/lockdown.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/guard_assets.h"
#include "config/load.h"
#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// gemini and opencode are enabled here but have no agent_mount. The failure test relies on the
// gemini gap, and the generation test appends an opencode mount itself. The plain notes mount
// appears in none of the expected staging listings.
constexpr std::string_view CONFIG_TEXT = R"([sandbox]
image = "img"
containerfile = "~/.config/kiv/Containerfile"
cache_dir = "~/.cache/kiv"
gitconfig_path = "~/.config/kiv/gitconfig"
auth_key = "~/.ssh/kiv-auth"
sign_key = "~/.ssh/kiv-sign"
enabled_agents = ["pi", "claude", "codex", "gemini", "opencode"]

[[mount]]
host = "~/notes"
container = "/home/dev/notes"
mode = "ro"

[[agent_mount]]
host = "~/.pi"
container = "/home/dev/.pi"

[[agent_mount]]
host = "~/.claude.json"
container = "/home/dev/.claude.json"
kind = "file"

[[agent_mount]]
host = "~/.claude"
container = "/home/dev/.claude"

[[agent_mount]]
host = "~/.codex"
container = "/home/dev/.codex"
)";

// Uses lstat, so a link reports its own type instead of its target's. A failed call is recorded as
// a test failure and yields 0 from the zeroed struct, which matches no file type.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status.st_mode;
}

bool is_link(const fs::path& path) { return S_ISLNK(mode_of(path)); }

// Unlike fs::exists, this counts a dangling link as present, so a link that slipped into a copy is
// still noticed. Any lstat failure reads as absent.
bool exists_no_follow(const fs::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

// Renders one line per mount in the order given, so comparing the text also pins the mount order.
std::string describe(const std::vector<StagingMount>& mounts, const fs::path& staging) {
  std::string text;
  for (const auto& mount : mounts) {
    std::string host = mount.host.string();
    // The staging directory ends in a random suffix, so its prefix becomes $S: a host of
    // <staging>/usr/local/pnpm prints as $S/usr/local/pnpm and can be compared with fixed text.
    if (host.starts_with(staging.string())) host = "$S" + host.substr(staging.string().size());
    text += fmt::format("{} -> {} ({})\n", host, mount.container, mount.read_write ? "rw" : "ro");
  }
  return text;
}

/// A temporary HOME with the agent mounts of CONFIG_TEXT, a legacy-layout cache directory and
/// a runtime directory of its own.
class LockdownStagingTest : public ::testing::Test {
 protected:
  // The root is canonicalized because tests compare paths as text; a temporary directory reached
  // through a link would otherwise give two spellings of the same place.
  LockdownStagingTest() : root_(fs::canonical(temp_.path())), home_(root_ / "home") {
    fs::create_directories(home_);
    fs::create_directories(cache());
    config_ = parse(CONFIG_TEXT);
    fs::create_directories(root_ / "run");
    // Owner-only access is what the XDG convention asks of a runtime directory, and it keeps the
    // result independent of the umask.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    facts_ = test_support::fake_host({{"HOME", home_.string()}, {"XDG_RUNTIME_DIR", (root_ / "run").string()}});
  }

  // Expands "~" against the temporary HOME, never the real one, and resolves the current directory
  // to root_. A parse error fails the test but still returns a usable Config, since a function
  // with a return value cannot use ASSERT.
  Config parse(std::string_view text) const {
    ExpansionHost host;
    host.facts = test_support::fake_host({{"HOME", home_.string()}});
    host.current_dir = [this]() -> Result<fs::path> { return root_; };
    auto parsed = parse_config_text(text, home_ / ".config" / "kiv" / "config.toml", host);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().display());
    if (parsed) return std::move(*parsed);
    // Keeps a failed parse from leasing a runtime store in the current directory.
    Config fallback;
    fallback.cache_dir = cache();
    return fallback;
  }

  fs::path cache() const { return home_ / ".cache" / "kiv"; }
  fs::path runtime_dir() const { return root_ / "run" / "kiv"; }

  // Reads config_ at call time, so a test may replace config_ first and then stage with the new
  // one.
  std::expected<LockdownStaging, LockdownError> stage(AgentKind agent, bool guards = true) const {
    return stage_lockdown_runtime(agent_profile(agent), config_, guards, facts_);
  }

  /// Staging directories present in the runtime directory.
  std::vector<fs::path> staging_dirs() const {
    std::vector<fs::path> found;
    // Staging can fail before the runtime directory is created, and iterating a directory that
    // does not exist would throw.
    if (!fs::exists(runtime_dir())) return found;
    for (const auto& entry : fs::directory_iterator(runtime_dir())) {
      if (entry.path().filename().string().starts_with("kiv-lockdown-")) found.push_back(entry.path());
    }
    return found;
  }

  /// A minimal installed runtime directory in the legacy layout.
  void install(std::string_view directory) const {
    // One executable is enough for the directory to exist as a runtime source; tests that look at
    // the contents write their own files.
    write_text(cache() / directory / "bin" / "tool", "#!/bin/sh\n", 0755);
  }

  // Declaration order matters: root_ is computed from temp_ and home_ from root_, and members are
  // initialized in this order whatever the constructor's list says.
  TempDir temp_;
  fs::path root_;
  fs::path home_;
  Config config_;
  HostFacts facts_;
};

TEST_F(LockdownStagingTest, StagingDirectoryIsPrivateAndInTheRuntimeDirectory) {
  auto staging = stage(AgentKind::shell);
  ASSERT_TRUE(staging.has_value()) << staging.error().display();
  const fs::path dir = staging->directory();
  EXPECT_EQ(dir.parent_path(), runtime_dir());
  const std::string name = dir.filename().string();
  // The prefix has 19 characters and the random suffix 6, so the name must be 25 long. The failure
  // test depends on the same suffix length when it masks the name.
  ASSERT_EQ(name.size(), std::string("kiv-lockdown-shell-").size() + 6) << name;
  EXPECT_TRUE(name.starts_with("kiv-lockdown-shell-")) << name;
  struct stat status {};
  ASSERT_EQ(lstat(dir.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The 07777 mask drops the file type bits but keeps setuid, setgid and sticky, so a stray
  // special bit would fail the comparison too.
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(status.st_uid, geteuid());
  // A shell run stages nothing at all.
  EXPECT_TRUE(staging->mounts().empty());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(LockdownStagingTest, RuntimeCopyKeepsLinksModesAndEveryNameAndReleasesTheLease) {
  const fs::path pnpm = cache() / "pnpm-home";
  write_text(pnpm / "bin" / "tool", "#!/bin/sh\necho tool\n", 0755);
  write_text(pnpm / "lib" / "data.txt", "data", 0640);
  // The byte e9 followed by a dot is not valid UTF-8. The copy has to carry names as raw bytes; a
  // round trip through text would rename or lose this file.
  write_text(pnpm / "lib" / "caf\xe9.js", "latin-1 name", 0644);
  fs::create_symlink("tool", pnpm / "bin" / "alias");
  // The target does not exist, so a copy that followed links would fail here. It passes only if
  // the link itself is recreated.
  fs::create_symlink("/nonexistent/target", pnpm / "dangling");
  fs::create_symlink("../lib", pnpm / "bin" / "libdir");
  write_text(cache() / "codex-install" / "codex", "binary", 0700);
  // A configured agent mount counts only when its host path exists; without this directory,
  // staging would report a missing mount.
  fs::create_directories(home_ / ".codex");

  auto staging = stage(AgentKind::codex);
  ASSERT_TRUE(staging.has_value()) << staging.error().display();
  const fs::path dir = staging->directory();
  // Runtime trees come first and read-only, the agent's home last and read-write. Both runtime
  // sources are renamed to their container paths: pnpm-home becomes usr/local/pnpm and
  // codex-install becomes opt/codex-home.
  EXPECT_EQ(describe(staging->mounts(), dir),
            "$S/usr/local/pnpm -> /usr/local/pnpm (ro)\n"
            "$S/opt/codex-home -> /opt/codex-home (ro)\n"
            "$S/home/dev/.codex -> /home/dev/.codex (rw)\n");

  const fs::path copy = dir / "usr" / "local" / "pnpm";
  EXPECT_EQ(read_text(copy / "bin" / "tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(mode_of(copy / "bin" / "tool") & 07777, 0755u);
  EXPECT_EQ(mode_of(copy / "lib" / "data.txt") & 07777, 0640u);
  EXPECT_EQ(read_text(copy / "lib" / "caf\xe9.js"), "latin-1 name");
  EXPECT_EQ(mode_of(dir / "opt" / "codex-home" / "codex") & 07777, 0700u);
  const struct {
    fs::path link;
    std::string target;
  } links[] = {{copy / "bin" / "alias", "tool"},
               {copy / "dangling", "/nonexistent/target"},
               {copy / "bin" / "libdir", "../lib"}};
  for (const auto& entry : links) {
    ASSERT_TRUE(is_link(entry.link)) << entry.link;
    // Targets are compared verbatim. Keeping "../lib" relative means the copied link resolves
    // inside the copy, not back into the cache.
    EXPECT_EQ(fs::read_symlink(entry.link).string(), entry.target);
  }

  // The lease was dropped once the runtime was copied: a cleanup could lock it now.
  UniqueFd lease(open((cache() / "agent-runtimes" / "legacy.lease").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(lease.valid());
  // An exclusive lock is refused while anyone holds even a shared one, and LOCK_NB turns that into
  // an immediate failure instead of a hang. The staging object is still alive here, so the lease
  // must not last as long as it does.
  EXPECT_EQ(flock(lease.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(LockdownStagingTest, RuntimeComesFromTheCurrentGeneration) {
  const fs::path generation = cache() / "agent-runtimes" / "generation-test";
  for (std::string_view name : {"pnpm-home", "codex-install", "opencode-install", "claude-install"}) {
    fs::create_directories(generation / name);
  }
  write_text(generation / "opencode-install" / "bin" / "opencode", "generation", 0755);
  // The file named current selects the generation by directory name; its trailing newline must not
  // become part of that name.
  write_text(cache() / "agent-runtimes" / "current", "generation-test\n");
  install("opencode-install");  // the legacy copy must not be used
  config_ = parse(std::string(CONFIG_TEXT) +
                  "[[agent_mount]]\nhost = \"~/.config/opencode\"\ncontainer = \"/home/dev/.config/opencode\"\n");
  fs::create_directories(home_ / ".config" / "opencode");

  auto staging = stage(AgentKind::opencode);
  ASSERT_TRUE(staging.has_value()) << staging.error().display();
  EXPECT_EQ(describe(staging->mounts(), staging->directory()),
            "$S/opt/opencode-home -> /opt/opencode-home (ro)\n"
            "$S/home/dev/.config/opencode -> /home/dev/.config/opencode (rw)\n");
  // The legacy copy holds only bin/tool, so finding this file with this text proves which tree was
  // used.
  EXPECT_EQ(read_text(staging->directory() / "opt" / "opencode-home" / "bin" / "opencode"), "generation");
}

TEST_F(LockdownStagingTest, HomeCopyKeepsOnlyAllowListedEntriesWithoutLinks) {
  install("claude-install");
  install("pnpm-home");
  install("codex-install");
  write_text(home_ / ".claude.json", "{}", 0600);
  write_text(home_ / "outside-secret", "secret", 0600);
  // Both homes get identical entries, so every difference between the two results comes from the
  // agent's own allow list.
  for (const fs::path& home : {home_ / ".claude", home_ / ".codex"}) {
    fs::create_directories(home);
    // This link leads out of the agent's home. The copy must hold neither the link nor the content
    // behind it.
    fs::create_symlink(home_ / "outside-secret", home / "settings.json");
    write_text(home / "history.jsonl", "private history");
    write_text(home / ".mcp.json", "{}", 0600);
    write_text(home / "auth.json", "token", 0600);
    write_text(home / "skills" / "one" / "SKILL.md", "skill");
    // Below an allowed directory, odd bytes in a name do not matter and the file is copied. The
    // prompts entry further down carries such a byte at the top level, where it matches no allowed
    // name.
    write_text(home / "skills" / "notes-\xff.md", "non-UTF-8 below an allowed directory");
    write_text(home / "skills" / "run.sh", "#!/bin/sh\n", 0755);
    fs::create_symlink(home_ / "outside-secret", home / "skills" / "link");
    fs::create_directory_symlink(home_, home / "skills" / "home-link");
    // Opening a FIFO for reading normally blocks until a writer appears, so a copy that opened it
    // without checking would hang. In a home it is skipped, while in a runtime tree it fails the
    // staging.
    ASSERT_EQ(mkfifo((home / "skills" / "pipe").c_str(), 0600), 0);
    write_text(home / "sessions" / "s1.json", "session");
    write_text(home / "agents" / "reviewer.md", "agent");
    fs::create_directories(home / "config.toml");  // a directory with a file's allowed name
    write_text(home / "prompts\xff" / "p.md", "non-UTF-8 top-level name");
    write_text(home / "CLAUDE.md", "memory");
    ASSERT_EQ(mkfifo((home / "credentials.json").c_str(), 0600), 0);
  }

  // Paths in copied must be regular files and paths in left_out must be absent altogether. The
  // agents differ on purpose: .mcp.json, CLAUDE.md and agents are kept for claude but dropped for
  // codex.
  const struct {
    AgentKind agent;
    std::string container;
    std::vector<std::string> copied;
    std::vector<std::string> left_out;
  } cases[] = {
      {AgentKind::claude,
       "home/dev/.claude",
       {"auth.json", ".mcp.json", "CLAUDE.md", "skills/one/SKILL.md", "skills/notes-\xff.md", "skills/run.sh",
        "agents/reviewer.md"},
       {"settings.json", "history.jsonl", "skills/link", "skills/home-link", "skills/pipe", "sessions", "config.toml",
        "prompts\xff", "credentials.json"}},
      {AgentKind::codex,
       "home/dev/.codex",
       {"auth.json", "skills/one/SKILL.md", "skills/run.sh"},
       {"settings.json", "history.jsonl", ".mcp.json", "CLAUDE.md", "agents", "skills/link", "sessions", "config.toml",
        "prompts\xff", "credentials.json"}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(format_agent_kind(entry.agent));
    auto staging = stage(entry.agent);
    ASSERT_TRUE(staging.has_value()) << staging.error().display();
    const fs::path copy = staging->directory() / entry.container;
    // symlink_status does not follow links, so a link to a regular file would not pass as a copy.
    for (const auto& name : entry.copied) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copy / name))) << name;
    for (const auto& name : entry.left_out) EXPECT_FALSE(exists_no_follow(copy / name)) << name;
    EXPECT_EQ(mode_of(copy / "skills" / "run.sh") & 07777, 0755u);
    EXPECT_EQ(mode_of(copy / "auth.json") & 07777, 0600u);
  }
}

TEST_F(LockdownStagingTest, ClaudeGetsItsHooksUnlessYoloAndAFileMountIsCopiedWhole) {
  install("claude-install");
  write_text(home_ / ".claude.json", "{\"projects\":{}}", 0600);
  fs::create_directories(home_ / ".claude");

  auto guarded = stage(AgentKind::claude, true);
  ASSERT_TRUE(guarded.has_value()) << guarded.error().display();
  const fs::path dir = guarded->directory();
  // The hooks mount sits between the runtime and the home mounts and is read-only, so the agent
  // cannot edit its guard from inside. The two home entries keep their order from the
  // configuration.
  EXPECT_EQ(describe(guarded->mounts(), dir),
            "$S/opt/claude-home -> /opt/claude-home (ro)\n"
            "$S/run/kiv-claude-hooks -> /run/kiv-claude-hooks (ro)\n"
            "$S/home/dev/.claude.json -> /home/dev/.claude.json (rw)\n"
            "$S/home/dev/.claude -> /home/dev/.claude (rw)\n");
  const fs::path hooks = dir / "run" / "kiv-claude-hooks";
  EXPECT_EQ(read_text(hooks / "guard.sh"), std::string(claude_guard_hook_text()));
  EXPECT_EQ(mode_of(hooks / "guard.sh") & 07777, 0755u);
  EXPECT_EQ(read_text(hooks / "skills" / "guard" / "SKILL.md"), std::string(claude_guard_skill_text()));
  EXPECT_EQ(read_text(dir / "home" / "dev" / ".claude.json"), "{\"projects\":{}}");
  EXPECT_EQ(mode_of(dir / "home" / "dev" / ".claude.json") & 07777, 0600u);

  // The guarded staging is still alive, so this also shows two runs of one agent sharing the
  // runtime directory without colliding.
  auto yolo = stage(AgentKind::claude, false);
  ASSERT_TRUE(yolo.has_value()) << yolo.error().display();
  EXPECT_EQ(describe(yolo->mounts(), yolo->directory()),
            "$S/opt/claude-home -> /opt/claude-home (ro)\n"
            "$S/home/dev/.claude.json -> /home/dev/.claude.json (rw)\n"
            "$S/home/dev/.claude -> /home/dev/.claude (rw)\n");
  // With guards off, not even an empty parent directory for the hooks is left behind.
  EXPECT_FALSE(fs::exists(yolo->directory() / "run"));
}

TEST_F(LockdownStagingTest, PiCopyGetsTheGuardExtensionAndKeepsItsOwnSettings) {
  install("pnpm-home");
  write_text(home_ / ".pi" / "agent" / "settings.json", "{\"mine\":true}");
  // A top-level sessions directory is left out for claude and codex. Here it lies below agent,
  // which is copied as a whole.
  write_text(home_ / ".pi" / "agent" / "sessions" / "old.jsonl", "kept below an allowed directory");

  for (bool guards : {true, false}) {
    auto staging = stage(AgentKind::pi, guards);
    ASSERT_TRUE(staging.has_value()) << staging.error().display();
    const fs::path agent = staging->directory() / "home" / "dev" / ".pi" / "agent";
    // Checked in both passes: for pi the extension is installed even when guards is false, unlike
    // the claude hooks.
    EXPECT_EQ(read_text(agent / "extensions" / "guard.ts"), std::string(pi_guard_extension_text()));
    EXPECT_EQ(read_text(agent / "settings.json"), "{\"mine\":true}");
    EXPECT_EQ(read_text(agent / "sessions" / "old.jsonl"), "kept below an allowed directory");
  }

  // The settings template is only a fallback. It is written when the user has no settings.json and
  // must never replace an existing one.
  fs::remove(home_ / ".pi" / "agent" / "settings.json");
  auto fresh = stage(AgentKind::pi);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_EQ(read_text(fresh->directory() / "home" / "dev" / ".pi" / "agent" / "settings.json"),
            std::string(pi_settings_template_text()));
}

TEST_F(LockdownStagingTest, FailuresReportTheirCauseAndLeaveNoStagingDirectory) {
  const fs::path staged_pnpm_suffix = "usr/local/pnpm";
  // prepare builds the broken state and expected gives the full message. Both are callables, so
  // they can use the fixture's paths and run inside the loop after its reset.
  const struct {
    std::string name;
    AgentKind agent;
    std::function<void()> prepare;
    std::function<std::string()> expected;
  } cases[] = {
      {"second runtime source missing after the first was copied", AgentKind::codex, [&] { install("pnpm-home"); },
       [&] {
         // pnpm-home is staged before codex-install, so this failure arrives with a partly filled
         // staging directory that has to be removed again.
         return fmt::format("--lockdown requires runtime staging source for /opt/codex-home: {}",
                            (cache() / "codex-install").string());
       }},
      {"no mount for the agent's home", AgentKind::gemini, [&] { install("pnpm-home"); },
       [] { return std::string("--lockdown requires a configured gemini mount for /home/dev/.gemini"); }},
      {"configured home mount whose host path is missing", AgentKind::claude, [&] { install("claude-install"); },
       [] { return std::string("--lockdown requires a configured claude mount for /home/dev/.claude.json"); }},
      {"special file in the runtime", AgentKind::pi,
       [&] {
         install("pnpm-home");
         // ASSERT only returns from this lambda, not from the test; the case would then go on and
         // fail on its expected message.
         ASSERT_EQ(mkfifo((cache() / "pnpm-home" / "fifo").c_str(), 0600), 0);
         // The home mount exists, so the FIFO is the only thing left that can fail.
         fs::create_directories(home_ / ".pi");
       },
       [] { return std::string("lockdown staging failed for $S/usr/local/pnpm: Not a directory (os error 20)"); }},
      {"invalid runtime selection", AgentKind::pi,
       [&] {
         install("pnpm-home");
         // The selection would climb out of agent-runtimes, so it is refused rather than followed.
         // ~/.pi is absent in this case too, yet the selection is the error expected, so it must
         // be resolved before the home mount is checked.
         write_text(cache() / "agent-runtimes" / "current", "../../elsewhere\n");
       },
       [&] {
         return fmt::format("lockdown staging failed for {}: invalid agent runtime generation selection",
                            cache().string());
       }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    // All cases share one fixture, so whatever an earlier one installed is cleared first;
    // otherwise a leftover runtime could hide the fault being tested.
    fs::remove_all(cache());
    fs::remove_all(home_ / ".pi");
    fs::create_directories(cache());
    entry.prepare();
    auto staging = stage(entry.agent);
    ASSERT_FALSE(staging.has_value());
    std::string shown = staging.error().display();
    // The staging directory's random name is replaced to compare the whole text.
    if (auto at = shown.find(runtime_dir().string() + "/kiv-lockdown-"); at != std::string::npos) {
      // The placeholder has the length of a real pi directory name, with six X for the random
      // suffix, so exactly the path is cut out. This fits pi only; a new case that shows the
      // staging path of another agent needs its own length.
      shown.replace(at, (runtime_dir() / "kiv-lockdown-pi-XXXXXX").string().size(), "$S");
    }
    EXPECT_EQ(shown, entry.expected());
    EXPECT_TRUE(staging_dirs().empty());
  }
}

TEST_F(LockdownStagingTest, SparseFilesKeepTheirHoles) {
  const fs::path pnpm = cache() / "pnpm-home";
  fs::create_directories(pnpm);
  {
    // The inner scope closes the descriptor before staging reads the file.
    UniqueFd file(open((pnpm / "sparse.img").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(pwrite(file.get(), "head", 4, 0), 4);
    ASSERT_EQ(pwrite(file.get(), "tail", 4, 1024L * 1024 * 1024), 4);  // a 1 GiB hole between
  }
  fs::create_directories(home_ / ".pi");
  auto staging = stage(AgentKind::pi);
  ASSERT_TRUE(staging.has_value()) << staging.error().display();
  const fs::path copy = staging->directory() / "usr/local/pnpm/sparse.img";
  struct stat status {};
  ASSERT_EQ(stat(copy.c_str(), &status), 0);
  // The logical size is 1073741824 + 4 = 1073741828 bytes, just as in the source.
  EXPECT_EQ(status.st_size, 1024L * 1024 * 1024 + 4);
  // st_blocks counts units of 512 bytes whatever the file system's block size. The limit of 1 MiB
  // is 2048 such units: ample for two small pieces of data, far too little for a written-out hole.
  EXPECT_LT(status.st_blocks * 512, 1024 * 1024);  // the hole was not written
  std::string tail(4, '\0');
  UniqueFd read_back(open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(pread(read_back.get(), tail.data(), 4, 1024L * 1024 * 1024), 4);
  EXPECT_EQ(tail, "tail");
}

TEST_F(LockdownStagingTest, StopsBeforeTheFileSystemRunsFullOrWhenASignalArrives) {
  install("pnpm-home");
  fs::create_directories(home_ / ".pi");
  StagingOptions greedy;
  // About 9.2e18 bytes, more than a real file system has free, so the space check must refuse the
  // first file. Half the maximum also leaves room for adding a file size without wrapping around.
  greedy.min_free_bytes = std::numeric_limits<std::uint64_t>::max() / 2;
  auto full = stage_lockdown_runtime(agent_profile(AgentKind::pi), config_, true, facts_, greedy);
  ASSERT_FALSE(full.has_value());
  // Only fixed parts of the message are matched, because the amounts in it depend on the machine
  // running the test.
  EXPECT_NE(full.error().display().find(": not enough free space: copying tool ("), std::string::npos)
      << full.error().display();
  EXPECT_NE(full.error().display().find("MiB free on the file system of the staging directory"), std::string::npos);
  EXPECT_TRUE(staging_dirs().empty());

  StagingOptions interrupted;
  // Reports a signal on every poll, so the copy has to stop at its first check.
  interrupted.interrupted = [] { return SIGTERM; };
  auto stopped = stage_lockdown_runtime(agent_profile(AgentKind::pi), config_, true, facts_, interrupted);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), (LockdownError{LockdownError::Interrupted{SIGTERM}}));
  EXPECT_EQ(stopped.error().display(), "lockdown staging interrupted by signal 15");
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(LockdownStagingTest, UnusableRuntimeDirectoryFailsBeforeAnythingIsCopied) {
  write_text(root_ / "run" / "kiv", "a file where the runtime directory should be");
  // A shell run copies nothing, so the only step that can fail is preparing the directory itself.
  auto staging = stage(AgentKind::shell);
  ASSERT_FALSE(staging.has_value());
  // The error kind is a variant; get_if gives null for any other alternative, and the next
  // assertion then prints the actual error.
  const auto* failed = std::get_if<LockdownError::StagingFailed>(&staging.error().kind);
  ASSERT_NE(failed, nullptr) << staging.error().display();
  EXPECT_EQ(failed->path, runtime_dir());
}

// Builds a tree by hand and lets a LockdownStaging adopt it by path, which tests cleanup
// separately from copying.
TEST_F(LockdownStagingTest, DroppingTheStagingRemovesEverythingButNothingOutside) {
  const fs::path dir = root_ / "staging";
  write_text(root_ / "outside" / "keep.txt", "outside");
  write_text(dir / "home" / "dev" / ".claude" / ".credentials.json", "token", 0600);
  write_text(dir / "locked" / "inner" / "file", "x", 0400);
  // Removal must unlink this entry and not descend through it, or keep.txt outside would be
  // deleted.
  fs::create_directory_symlink(root_ / "outside", dir / "link-to-outside");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // What a sandbox could leave behind in its read-write copy.
  ASSERT_EQ(chmod((dir / "locked" / "inner").c_str(), 0500), 0);
  // The outer directory comes last, because with mode 0000 an ordinary user could no longer reach
  // inner to change it. Such a user cannot list a 0000 directory or unlink from a 0500 one, so
  // removal must restore access on the way down.
  ASSERT_EQ(chmod((dir / "locked").c_str(), 0000), 0);
  {
    LockdownStaging staging(dir);
    LockdownStaging moved(std::move(staging));
    // Reading the moved-from object is deliberate: an empty path is how it shows that it no longer
    // owns a directory.
    EXPECT_TRUE(staging.directory().empty());
    EXPECT_EQ(moved.directory(), dir);
    {
      LockdownStaging empty = std::move(staging);  // owns nothing; removes nothing
    }
    // The emptied objects must not delete what now belongs to moved. The directory goes only when
    // moved itself leaves this scope.
    EXPECT_TRUE(fs::exists(dir));
  }
  EXPECT_FALSE(exists_no_follow(dir));
  EXPECT_EQ(read_text(root_ / "outside" / "keep.txt"), "outside");
}

TEST(LockdownErrorDisplay, EachVariantShowsItsMessage) {
  // The last two kinds of input show the escaping: the invalid byte ff becomes the replacement
  // character EF BF BD, and a newline is shown as a backslash and an n, so a message stays on one
  // line.
  const struct {
    LockdownError error;
    std::string shown;
  } cases[] = {
      {{LockdownError::FlagConflict{"--browser"}}, "--lockdown cannot be combined with --browser"},
      {{LockdownError::MissingMount{AgentKind::claude, "/home/dev/.claude.json"}},
       "--lockdown requires a configured claude mount for /home/dev/.claude.json"},
      {{LockdownError::MissingStagingSource{"/c/pnpm-home", "/usr/local/pnpm"}},
       "--lockdown requires runtime staging source for /usr/local/pnpm: /c/pnpm-home"},
      {{LockdownError::StagingFailed{"/tmp/bad\xff", "No space left on device (os error 28)"}},
       "lockdown staging failed for /tmp/bad\xEF\xBF\xBD: No space left on device (os error 28)"},
      {{LockdownError::MissingMount{AgentKind::pi, "/home/dev/.pi\n"}},
       "--lockdown requires a configured pi mount for /home/dev/.pi\\n"},
  };
  for (const auto& entry : cases) EXPECT_EQ(entry.error.display(), entry.shown);
}

TEST(CanonicalizeIfExists, MissingPathsGiveNothingLinksResolve) {
  TempDir temp;
  // Expected paths are built from a canonical root, since the results have every link resolved,
  // including any above the temporary directory.
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  fs::create_symlink(root / "missing", root / "dangling");
  EXPECT_EQ(canonicalize_if_exists(root / "link"), root / "real");
  EXPECT_EQ(canonicalize_if_exists(root / "missing"), std::nullopt);
  // The link itself exists but its target does not, which gives the same answer as a path that is
  // not there at all.
  EXPECT_EQ(canonicalize_if_exists(root / "dangling"), std::nullopt);
}

}  // namespace
}  // namespace kiv
