/*
 * Runs the code that replaces kiv's configuration files against real files in temporary
 * directories and checks what is left on disk. writer_cases collects the separate features that
 * change the global file; one test runs each of them on a plain file and on a chain of links, and
 * expects the same bytes and the same neighbouring files. The ConfigWrite tests call
 * write_config_file directly and vary its options for backup, directory creation and expected
 * content. The last one swaps in recording_sync to learn which files and directories were flushed.
 */
#include "config/config_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/config_recovery.h"
#include "cmd/install.h"
#include "crypto/sha256.h"
#include "editor/editor_documents.h"
#include "support/test_support.h"
#include "tools/tool_selection_persistence.h"
#include "util/temporary_file.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Returns bare names without descending into subdirectories, so two directories with different
// parents can be compared. A temporary file left behind shows up as an extra name.
std::set<std::string> names_in(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// Uses lstat, so for a link it reports the link's own mode and not the target's. The mask keeps
// the permission, setuid, setgid and sticky bits and drops the file type. A missing file gives 0,
// which fails a comparison with 0640.
unsigned own_mode(const std::filesystem::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0;
}

// A link to a regular file gives false, because lstat does not follow it. That is how the test
// tells a real backup file from a linked one.
bool is_regular_file_itself(const std::filesystem::path& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

constexpr const char* CONFIG = "# mine\n[sandbox]\nimage = \"before\"\n";
// The header lacks its closing bracket, so the text does not parse; the recovery case needs such a
// file to start from.
constexpr const char* BROKEN = "# mine\n[sandbox\n";

/// One writer of the global configuration, with the files it starts from.
struct WriterCase {
  const char* name;
  std::string before;
  std::optional<std::string> backup;  ///< the backup beside the file before the write
  // Asserts inside these functions leave just the function itself. The calling test goes on to its
  // own checks even after a failed write.
  std::function<void(const std::filesystem::path& config)> write;
};

std::vector<WriterCase> writer_cases() {
  return {
      {"the editor saves", CONFIG, std::nullopt,
       [](const std::filesystem::path& config) {
         // With no second path, the target document is the global one, so the value set on
         // global_doc is what the save writes to the file.
         auto docs = editor::load_config_documents(config, std::nullopt);
         ASSERT_TRUE(docs) << docs.error().display();
         ASSERT_TRUE(docs->global_doc.set({"sandbox", "image"}, tomldoc::Value::string("after")));
         auto saved = editor::save_target_document(*docs);
         ASSERT_TRUE(saved) << saved.error().display();
       }},
      {"the editor undoes from the backup", CONFIG, std::string("[sandbox]\nimage = \"backed up\"\n"),
       [](const std::filesystem::path& config) {
         // The backup for this case names a different image from CONFIG. Restoring it therefore
         // changes the file, which the caller's check for changed content depends on.
         auto docs = editor::load_config_documents(config, std::nullopt);
         ASSERT_TRUE(docs) << docs.error().display();
         auto restored = editor::restore_target_from_backup(*docs);
         ASSERT_TRUE(restored && restored->outcome == editor::RestoreOutcome::RestoredKeepingReplaced);
       }},
      {"kiv tools saves a selection", CONFIG, std::nullopt,
       [](const std::filesystem::path& config) {
         // An empty selection and an empty download list keep the case free of outside input. The
         // save still has to change the configuration, since the caller compares the file with its
         // earlier text.
         const tools::ToolSelectionState state;
         auto saved = tools::save_tool_selection(config, state, [] {
           return tools::ToolConfiguratorResult<std::vector<LockedToolDownload>>(std::vector<LockedToolDownload>{});
         });
         ASSERT_TRUE(saved) << saved.error().display();
       }},
      {"the recovery menu restores the backup", BROKEN, std::string(CONFIG),
       [](const std::filesystem::path& config) {
         // The console discards what is written and answers "r" to each prompt, which picks the
         // restore from the backup.
         ConfigConsole console;
         console.write = [](std::string_view) -> Result<void> { return {}; };
         console.read_line = []() -> Result<std::optional<std::string>> { return std::optional<std::string>("r"); };
         auto outcome = recover_broken_config(ConfigFile{config}, "broken", console);
         ASSERT_TRUE(outcome) << outcome.error().display();
         EXPECT_EQ(*outcome, RecoveryOutcome::Fixed);
       }},
      {"install adds the agent mounts", CONFIG, std::nullopt,
       [](const std::filesystem::path& config) {
         (void)test_support::capture_stdout([&] {
           auto added = append_default_agent_mounts(config);
           ASSERT_TRUE(added) << added.error().display();
         });
       }},
  };
}

// Each writer on a global file that is a link (as dotfile managers leave it) does exactly what
// it does on a regular file, but into the link's final target: the link stays, the target keeps
// its mode, the backup lies beside the link as a regular file, and nothing else appears beside
// the target.
TEST(ConfigWriters, ALinkedGlobalFileKeepsItsLinkAndItsTargetReceivesTheBytes) {
  // Each case gets a fresh directory with three parts: plain holds the reference file, home holds
  // the link, and dots holds the second link and the real file.
  for (const WriterCase& c : writer_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::filesystem::path plain = dir / "plain/config.toml";
    const std::filesystem::path linked = dir / "home/config.toml";
    const std::filesystem::path target = dir / "dots/kiv/real.toml";
    // 0640 differs from the 0644 that a new file gets under the common umask 022, so a target that
    // lost its mode would be noticed.
    write_text(plain, c.before, 0640);
    write_text(target, c.before, 0640);
    // A relative link to a relative link: each hop counts from its own directory.
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "dots/links");
    // From home the first link leads to dots/links/config.toml, and from dots/links the second
    // leads to dots/kiv/real.toml. Resolving the second one from home would give kiv/real.toml in
    // the test directory, which does not exist.
    std::filesystem::create_symlink("../kiv/real.toml", dir / "dots/links/config.toml");
    std::filesystem::create_symlink("../dots/links/config.toml", linked);
    if (c.backup) {
      write_text(dir / "plain/config.toml.bak", *c.backup);
      write_text(dir / "home/config.toml.bak", *c.backup);
    }

    // The run on the plain file supplies the expected bytes and names, so the test needs no copy
    // of what each writer produces.
    c.write(plain);
    c.write(linked);

    EXPECT_TRUE(std::filesystem::is_symlink(linked));
    EXPECT_EQ(std::filesystem::read_symlink(linked), "../dots/links/config.toml");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dots/links/config.toml"));
    // Without this check a writer that did nothing would pass, because both files start with the
    // same text.
    EXPECT_NE(read_text(plain), c.before);
    EXPECT_EQ(read_text(target), read_text(plain));
    EXPECT_EQ(own_mode(target), 0640u);
    // A backup or temporary file placed next to the real file would appear in these sets.
    EXPECT_EQ(names_in(dir / "dots/kiv"), std::set<std::string>{"real.toml"});
    EXPECT_EQ(names_in(dir / "dots/links"), std::set<std::string>{"config.toml"});
    EXPECT_EQ(names_in(dir / "home"), names_in(dir / "plain"));
    // Some writers may leave no backup. The comparison of names above already shows that home and
    // plain agree on whether there is one.
    if (std::filesystem::exists(dir / "plain/config.toml.bak")) {
      EXPECT_TRUE(is_regular_file_itself(dir / "home/config.toml.bak"));
      EXPECT_EQ(read_text(dir / "home/config.toml.bak"), read_text(dir / "plain/config.toml.bak"));
    }
  }
}

TEST(ConfigWrite, AnOverlayLinkIsRefusedForEveryStepAndNothingIsWritten) {
  TempDir dir;
  write_text(dir / "global/config.toml", CONFIG);
  std::filesystem::create_directories(dir / "repo/.kiv");
  // The two overlays cover both places for a link: here config.toml itself is one, and in the
  // other directory it is the .kiv directory that holds it. Both lead to the same global file.
  std::filesystem::create_symlink(dir / "global/config.toml", dir / "repo/.kiv/config.toml");
  std::filesystem::create_directories(dir / "other");
  std::filesystem::create_symlink(dir / "global", dir / "other/.kiv");

  for (const std::filesystem::path& overlay : {dir / "repo/.kiv/config.toml", dir / "other/.kiv/config.toml"}) {
    SCOPED_TRACE(overlay);
    const ConfigFile file{overlay, ConfigFileRole::Overlay};
    auto read = read_config_file(file);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().display().find("is a symbolic link"), std::string::npos) << read.error().display();
    EXPECT_FALSE(read_config_backup(file));
    ConfigWriteOptions options;
    // Backup and directory creation are switched on so that the refusal has to come before those
    // steps as well. A backup made through the link would appear in the global directory, which is
    // listed at the end.
    options.backup = true;
    options.create_directory = true;
    auto written = write_config_file(file, "stolen = true\n", options);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ConfigWriteError::Kind::Io);
    EXPECT_NE(written.error().display().find("is a symbolic link"), std::string::npos);
  }
  EXPECT_EQ(read_text(dir / "global/config.toml"), CONFIG);
  EXPECT_EQ(names_in(dir / "global"), std::set<std::string>{"config.toml"});
}

TEST(ConfigWrite, AFileChangedSinceItWasReadIsNotOverwrittenUnlessAskedAgain) {
  TempDir dir;
  const ConfigFile file{dir / "config.toml", ConfigFileRole::Global};
  write_text(file.path, CONFIG, 0640);
  auto read = read_config_file(file);
  ASSERT_TRUE(read && *read);
  const ContentDigest digest = ContentDigest::of(*read);
  EXPECT_EQ(digest.sha256, sha256_hex(CONFIG));
  // Plays the part of another program that saves between the read above and the write below, so
  // the digest no longer fits the file.
  write_text(file.path, "# another program's\n", 0640);

  ConfigWriteOptions options;
  options.backup = true;
  options.expect = digest;
  auto refused = write_config_file(file, "mine = 1\n", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConfigWriteError::Kind::ChangedOnDisk);
  EXPECT_EQ(refused.error().path, file.path);
  EXPECT_EQ(read_text(file.path), "# another program's\n");
  // The comparison comes before the backup step; otherwise a refused write would already have
  // replaced the user's earlier backup.
  EXPECT_FALSE(std::filesystem::exists(dir / "config.toml.bak"));

  // Resetting the expectation turns the comparison off. The backup then holds what was on disk at
  // the time of the write, not the CONFIG text read earlier. A default ContentDigest, used at the
  // end, is different: it expects that no file exists.
  options.expect.reset();
  ASSERT_TRUE(write_config_file(file, "mine = 1\n", options));
  EXPECT_EQ(read_text(file.path), "mine = 1\n");
  EXPECT_EQ(read_text(dir / "config.toml.bak"), "# another program's\n");
  EXPECT_EQ(own_mode(file.path), 0640u);

  // A file expected to be absent that appeared meanwhile is not replaced either.
  options.expect = ContentDigest{};
  EXPECT_EQ(write_config_file(file, "x = 1\n", options).error().kind, ConfigWriteError::Kind::ChangedOnDisk);
  EXPECT_EQ(read_text(file.path), "mine = 1\n");
}

TEST(ConfigWrite, ANewFileTakesTheUmaskAndAnOverlayDirectoryIsCreatedBeneathTheRoot) {
  TempDir dir;
  // The umask belongs to the whole process, so the destructor puts it back even when a failed
  // ASSERT returns early; later tests would otherwise create files with 027.
  struct UmaskGuard {
    mode_t previous;
    ~UmaskGuard() { umask(previous); }
  } umask_guard{umask(027)};
  const ConfigFile global{dir / "kiv/config.toml", ConfigFileRole::Global};
  ConfigWriteOptions options;
  options.create_directory = true;
  ASSERT_TRUE(write_config_file(global, CONFIG, options));
  // A file requested with 0666 loses the bits of 027 and ends up as 0640.
  EXPECT_EQ(own_mode(global.path), 0640u);

  std::filesystem::create_directories(dir / "repo");
  const ConfigFile overlay{dir / "repo/.kiv/config.toml", ConfigFileRole::Overlay};
  // An overlay that does not exist is a successful read without content, not an error. The last
  // line shows the contrast: an existing empty file reads as an empty string.
  EXPECT_EQ(read_config_file(overlay).value(), std::nullopt);
  ASSERT_TRUE(write_config_file(overlay, "", options));
  EXPECT_EQ(read_text(overlay.path), "");
  EXPECT_EQ(own_mode(overlay.path), 0640u);
  EXPECT_EQ(read_config_file(overlay).value(), std::optional<std::string>(""));
}

// What the writer synchronised, as (device, inode) pairs.
std::mutex synced_mutex;
// A sync call sees a descriptor and no path, so files are remembered by identity. A file that is
// renamed after its sync keeps its inode and can still be found under its final name.
std::set<std::pair<dev_t, ino_t>> synced;

// Still performs the real fsync and passes on its result, so the writer behaves as usual. The lock
// protects the set in case syncs come from more than one thread.
int recording_sync(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == 0) {
    std::lock_guard lock(synced_mutex);
    synced.emplace(status.st_dev, status.st_ino);
  }
  return fsync(fd);
}

std::pair<dev_t, ino_t> identity_of(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return {status.st_dev, status.st_ino};
}

TEST(ConfigWrite, ASaveSynchronisesTheFileItsBackupAndTheirDirectory) {
  TempDir dir;
  const ConfigFile file{dir / "kiv/config.toml", ConfigFileRole::Global};
  write_text(file.path, CONFIG);
  // The set is global and would keep entries from an earlier run.
  synced.clear();
  {
    // The replacement lasts until the end of this block, so the write has to happen inside it.
    ScopedSyncCall recording(recording_sync);
    ConfigWriteOptions options;
    options.backup = true;
    ASSERT_TRUE(write_config_file(file, "new = 1\n", options));
  }
  // Identities are looked up after the write, because replacing a file can give its path a new
  // inode.
  EXPECT_TRUE(synced.contains(identity_of(file.path)));
  EXPECT_TRUE(synced.contains(identity_of(dir / "kiv/config.toml.bak")));
  // Syncing a file does not make its name durable. After a crash a new or renamed entry is sure to
  // be there only if the directory was synced too.
  EXPECT_TRUE(synced.contains(identity_of(dir / "kiv")));
}

}  // namespace
}  // namespace kiv
