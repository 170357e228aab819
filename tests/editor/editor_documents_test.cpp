#include "editor/editor_documents.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/layered_toml.h"
#include "config/load.h"
#include "config/parse.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/file_io.h"
#include "util/temporary_file.h"
#include "util/unique_fd.h"

namespace kiv::editor {
namespace {

using kiv::test_support::read_text;
using kiv::test_support::TempDir;
using kiv::test_support::write_text;

constexpr std::string_view GLOBAL = R"(# my configuration
[sandbox]
image = "global-image" # pinned
cache_dir = "~/.cache/kiv"

[[mount]]
host = "/a"
container = "/a"

[[mount]]
host = "/b"
container = "/b"
)";

/// The overlay at `path`, its repository's top level opened by its path for each step.
ConfigFile overlay_at(const std::filesystem::path& path) { return ConfigFile{path, ConfigFileRole::Overlay}; }

struct Fixture {
  TempDir dir;
  std::filesystem::path global = dir / "config.toml";
  std::filesystem::path local = dir / "repo/.kiv/config.toml";

  ConfigDocuments load(std::string_view global_text, std::optional<std::string_view> local_text) {
    write_text(global, std::string(global_text));
    std::filesystem::create_directories(dir / "repo");
    if (local_text) write_text(local, std::string(*local_text));
    auto docs = load_config_documents(global, overlay_at(local));
    EXPECT_TRUE(docs) << docs.error().display();
    return std::move(*docs);
  }
};

std::size_t table_count(const tomldoc::Document& doc, const std::string& key) {
  auto item = doc.get({key});
  return item && item->is_array_of_tables() ? item->tables.size() : 0;
}

TEST(EditorDocuments, MissingOverlayLeavesTheGlobalDocumentAlone) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
  EXPECT_FALSE(docs.local_exists);
  EXPECT_FALSE(has_local_layer(docs));
  EXPECT_EQ(build_merged_document(docs).render(), GLOBAL);
  EXPECT_EQ(classify_value_origin(docs, "sandbox", "image"), ValueOrigin::Global);
  EXPECT_EQ(docs.target, EditTarget::Global);
  EXPECT_EQ(docs.view, EditorView::Raw);
  EXPECT_FALSE(docs.target_dirty());
}

TEST(EditorDocuments, EmptyOverlayIsALayerThatChangesNothing) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, "# nothing yet\n");
  EXPECT_TRUE(has_local_layer(docs));
  EXPECT_EQ(build_merged_document(docs).render(), GLOBAL);
}

TEST(EditorDocuments, MergeAppendsOverlayEntriesAndMergesTables) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, R"([sandbox]
image = "local-image"
tool_download_lock = "x.json"

[[mount]]
host = "/c"
container = "/c"
)");
  tomldoc::Document merged = build_merged_document(docs);
  ASSERT_EQ(table_count(merged, "mount"), 3U);
  EXPECT_EQ(merged.get({"mount", std::size_t{2}, "host"})->value.string_value, "/c");
  EXPECT_EQ(merged.get({"mount", std::size_t{0}, "host"})->value.string_value, "/a");
  EXPECT_EQ(merged.get({"sandbox", "image"})->value.string_value, "local-image");
  EXPECT_EQ(merged.get({"sandbox", "cache_dir"})->value.string_value, "~/.cache/kiv");
  EXPECT_EQ(classify_value_origin(docs, "sandbox", "image"), ValueOrigin::LocalOverGlobal);
  EXPECT_EQ(classify_value_origin(docs, "sandbox", "cache_dir"), ValueOrigin::Global);
  EXPECT_EQ(classify_value_origin(docs, "sandbox", "tool_download_lock"), ValueOrigin::Local);
  // The documents themselves are untouched.
  EXPECT_EQ(docs.global_doc.render(), GLOBAL);
}

TEST(EditorDocuments, InlineOverlayEntriesAppendAsARunLoadsThemAndPlainValuesReplace) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, "mount = [{ host = \"/z\", container = \"/z\" }]\nsandbox = 5\n");
  tomldoc::Document merged = build_merged_document(docs);
  ASSERT_EQ(table_count(merged, "mount"), 3U);
  EXPECT_EQ(merged.get({"mount", std::size_t{0}, "host"})->value.string_value, "/a");
  EXPECT_EQ(merged.get({"mount", std::size_t{2}, "host"})->value.string_value, "/z");
  auto sandbox = merged.get({"sandbox"});
  ASSERT_TRUE(sandbox);
  EXPECT_TRUE(sandbox->is_value());
  EXPECT_EQ(sandbox->value.integer_value, 5);
}

TEST(EditorDocuments, FirstOverlaySaveCreatesTheDirectoryWithoutBackupAndTheSecondBacksUp) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
  docs.target = EditTarget::Local;
  ASSERT_TRUE(docs.local_doc.set({"psp", "binary"}, tomldoc::Value::string("psp")));
  docs.target_dirty() = true;
  ASSERT_TRUE(save_target_document(docs));
  EXPECT_TRUE(docs.local_exists);
  EXPECT_FALSE(docs.target_dirty());
  EXPECT_EQ(read_text(f.local), "[psp]\nbinary = \"psp\"\n");
  EXPECT_FALSE(std::filesystem::exists(f.local.parent_path() / "config.toml.bak"));
  const std::string first = read_text(f.local);
  ASSERT_TRUE(docs.local_doc.set({"psp", "binary"}, tomldoc::Value::string("other")));
  ASSERT_TRUE(save_target_document(docs));
  EXPECT_EQ(read_text(f.local.parent_path() / "config.toml.bak"), first);
}

TEST(EditorDocuments, FailedSaveKeepsTheDocumentDirty) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
  write_text(f.dir / "blocker", "file");
  docs.local_path = f.dir / "blocker/.kiv/config.toml";
  docs.target = EditTarget::Local;
  docs.target_dirty() = true;
  auto saved = save_target_document(docs);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("blocker"), std::string::npos);
  EXPECT_TRUE(docs.target_dirty());
  EXPECT_FALSE(docs.local_exists);
}

// A restore drops unsaved edits only when told to, and never loses the file it replaces: that
// file swaps places with the backup and stays in a numbered `.replaced` copy, so a second
// restore brings it back, and each version it replaced stays on disk.
TEST(EditorDocuments, RestoreSwapsTheFileWithItsBackupAndKeepsWhatItReplaced) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
  ASSERT_TRUE(docs.global_doc.set({"sandbox", "image"}, tomldoc::Value::string("new")));
  ASSERT_TRUE(save_target_document(docs));
  const std::string saved = read_text(f.global);
  EXPECT_EQ(read_text(f.dir / "config.toml.bak"), GLOBAL);
  ASSERT_TRUE(docs.global_doc.set({"sandbox", "image"}, tomldoc::Value::string("newer")));
  docs.target_dirty() = true;
  const std::string edited = docs.global_doc.render();

  auto held = restore_target_from_backup(docs);
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(held->outcome, RestoreOutcome::HasUnsavedEdits);
  EXPECT_EQ(read_text(f.global), saved);
  EXPECT_EQ(read_text(f.dir / "config.toml.bak"), GLOBAL);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "config.toml.replaced-1"));
  EXPECT_EQ(docs.global_doc.render(), edited);
  EXPECT_TRUE(docs.target_dirty());

  auto restored = restore_target_from_backup(docs, UnsavedEdits::Drop);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->outcome, RestoreOutcome::RestoredKeepingReplaced);
  EXPECT_EQ(read_text(f.global), GLOBAL);
  EXPECT_EQ(docs.global_doc.render(), GLOBAL);
  EXPECT_FALSE(docs.target_dirty());
  EXPECT_EQ(read_text(f.dir / "config.toml.bak"), saved);
  EXPECT_EQ(restored->kept_copy, f.dir / "config.toml.replaced-1");
  EXPECT_EQ(read_text(f.dir / "config.toml.replaced-1"), saved);

  auto back = restore_target_from_backup(docs);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->outcome, RestoreOutcome::RestoredKeepingReplaced);
  EXPECT_EQ(read_text(f.global), saved);
  EXPECT_EQ(docs.global_doc.render(), saved);
  EXPECT_EQ(read_text(f.dir / "config.toml.bak"), GLOBAL);
  EXPECT_EQ(back->kept_copy, f.dir / "config.toml.replaced-2");
  EXPECT_EQ(read_text(f.dir / "config.toml.replaced-2"), GLOBAL);
  EXPECT_EQ(read_text(f.dir / "config.toml.replaced-1"), saved);

  // Back and forth again: each version is on disk already, so no copy is added and the one
  // that holds the bytes is named.
  auto third = restore_target_from_backup(docs);
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_EQ(third->kept_copy, f.dir / "config.toml.replaced-1");
  EXPECT_EQ(read_text(f.global), GLOBAL);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "config.toml.replaced-3"));
}

// Where the file already holds the backup's text, or is gone, a restore has nothing to keep:
// it writes what is missing and leaves the backup and any older `.replaced` copy alone.
TEST(EditorDocuments, ARestoreWithNothingToReplaceKeepsNothing) {
  struct Case {
    const char* name;
    bool remove_the_file;
  };
  for (const Case& c : {Case{"the same text", false}, Case{"no file", true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
    write_text(f.dir / "config.toml.bak", std::string(GLOBAL));
    write_text(f.dir / "config.toml.replaced", "# an older copy\n");
    if (c.remove_the_file) {
      std::filesystem::remove(f.global);
      docs.global_digest = ContentDigest{};
    }
    auto restored = restore_target_from_backup(docs);
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(restored->outcome, RestoreOutcome::Restored);
    EXPECT_EQ(read_text(f.global), GLOBAL);
    EXPECT_EQ(read_text(f.dir / "config.toml.bak"), GLOBAL);
    EXPECT_EQ(read_text(f.dir / "config.toml.replaced"), "# an older copy\n");
    EXPECT_FALSE(std::filesystem::exists(f.dir / "config.toml.replaced-1"));
    EXPECT_EQ(restored->kept_copy, std::nullopt);
  }
}

// A confirmation to overwrite or restore over another program's change is about those bytes
// only: once the editor wrote the file itself, a later change is held again, whichever key
// was confirmed before.
TEST(EditorDocuments, AConfirmationEndsWithTheNextWriteOfEitherKind) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
  ASSERT_TRUE(docs.global_doc.set({"sandbox", "image"}, tomldoc::Value::string("saved")));
  ASSERT_TRUE(save_target_document(docs));
  const std::string saved = read_text(f.global);

  // Ctrl-Z over a change is held and so confirmed; then Ctrl-S is held and confirmed, and saves.
  write_text(f.global, saved + "# another program\n");
  auto held = restore_target_from_backup(docs);
  ASSERT_TRUE(held) << held.error().display();
  EXPECT_EQ(held->outcome, RestoreOutcome::ChangedOnDisk);
  auto refused = save_target_document(docs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ConfigWriteError::Kind::ChangedOnDisk);
  ASSERT_TRUE(save_target_document(docs));

  // Another program changes the file again: Ctrl-Z is held again, not restored at once.
  write_text(f.global, saved + "# changed once more\n");
  auto again = restore_target_from_backup(docs);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->outcome, RestoreOutcome::ChangedOnDisk);
  EXPECT_EQ(read_text(f.global), saved + "# changed once more\n");

  // And the other way round: a confirmed restore leaves no confirmed save behind. The change
  // it replaced is kept beside the file.
  ASSERT_FALSE(save_target_document(docs));
  auto restored = restore_target_from_backup(docs);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(restored->outcome, RestoreOutcome::RestoredOverChange);
  EXPECT_EQ(restored->kept_copy, f.dir / "config.toml.replaced-1");
  EXPECT_EQ(read_text(f.dir / "config.toml.replaced-1"), saved + "# changed once more\n");
  const std::string restored_text = read_text(f.global);
  write_text(f.global, restored_text + "# a third change\n");
  auto held_save = save_target_document(docs);
  ASSERT_FALSE(held_save);
  EXPECT_EQ(held_save.error().kind, ConfigWriteError::Kind::ChangedOnDisk);
  EXPECT_EQ(read_text(f.global), restored_text + "# a third change\n");
}

TEST(EditorDocuments, RestoreWithoutUsableBackupChangesNothing) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
  auto none = restore_target_from_backup(docs);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->outcome, RestoreOutcome::NoBackup);

  // A link where the backup belongs is no backup: its target is never read or restored.
  write_text(f.dir / "elsewhere.toml", "[sandbox]\nimage = \"planted\"\n");
  ASSERT_EQ(symlink((f.dir / "elsewhere.toml").c_str(), (f.dir / "config.toml.bak").c_str()), 0);
  auto linked = restore_target_from_backup(docs);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->outcome, RestoreOutcome::NoBackup);
  EXPECT_EQ(read_text(f.global), GLOBAL);
  std::filesystem::remove(f.dir / "config.toml.bak");

  write_text(f.dir / "config.toml.bak", "[sandbox\n");
  docs.target_dirty() = true;
  auto broken = restore_target_from_backup(docs);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().display().find("config.toml.bak"), std::string::npos);
  EXPECT_EQ(read_text(f.global), GLOBAL);
  EXPECT_EQ(docs.global_doc.render(), GLOBAL);
  EXPECT_TRUE(docs.target_dirty());
}

TEST(EditorDocuments, SaveReplacesALinkedBackupInsteadOfWritingThroughIt) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
  write_text(f.dir / "victim", "keep me");
  ASSERT_EQ(symlink((f.dir / "victim").c_str(), (f.dir / "config.toml.bak").c_str()), 0);
  ASSERT_TRUE(docs.global_doc.set({"sandbox", "image"}, tomldoc::Value::string("new")));
  ASSERT_TRUE(save_target_document(docs));
  EXPECT_EQ(read_text(f.dir / "victim"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(f.dir / "config.toml.bak"));
  EXPECT_EQ(read_text(f.dir / "config.toml.bak"), GLOBAL);
}

TEST(EditorDocuments, CreateLocalWritesTheDraftOnce) {
  Fixture f;
  ConfigDocuments docs = f.load(GLOBAL, std::nullopt);
  ASSERT_TRUE(create_local_config_file(docs));
  EXPECT_TRUE(docs.local_exists);
  EXPECT_EQ(read_text(f.local), "");
  EXPECT_FALSE(docs.target_dirty());
}

TEST(EditorDocuments, LoadErrorsNameTheFile) {
  Fixture f;
  auto missing = load_config_documents(f.global, overlay_at(f.local));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("failed to read"), std::string::npos);
  write_text(f.global, std::string(GLOBAL));
  write_text(f.local, "[broken\n");
  auto broken = load_config_documents(f.global, overlay_at(f.local));
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().display().find(".kiv/config.toml"), std::string::npos);
}

}  // namespace
}  // namespace kiv::editor

namespace kiv::editor {
namespace {

TEST(EditorDocuments, AnOverlayLinkedOutOfTheRepositoryIsNeverReadCopiedOrWritten) {
  Fixture f;
  write_text(f.dir / "secret.toml", "token = \"s3cret\"\n");
  std::filesystem::create_directories(f.local.parent_path());
  ASSERT_EQ(symlink((f.dir / "secret.toml").c_str(), f.local.c_str()), 0);
  write_text(f.global, std::string(GLOBAL));
  auto linked = load_config_documents(f.global, overlay_at(f.local));
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().display().find("is a symbolic link"), std::string::npos);

  // A link that appears after the editor started: the save refuses before any copy.
  std::filesystem::remove(f.local);
  auto docs = load_config_documents(f.global, overlay_at(f.local));
  ASSERT_TRUE(docs);
  ASSERT_EQ(symlink((f.dir / "secret.toml").c_str(), f.local.c_str()), 0);
  docs->target = EditTarget::Local;
  auto saved = save_target_document(*docs);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(std::filesystem::exists(f.local.parent_path() / "config.toml.bak"));
  EXPECT_EQ(read_text(f.dir / "secret.toml"), "token = \"s3cret\"\n");

  // The same for a linked .kiv directory.
  std::filesystem::remove_all(f.local.parent_path());
  std::filesystem::create_directories(f.dir / "elsewhere");
  ASSERT_EQ(symlink((f.dir / "elsewhere").c_str(), f.local.parent_path().c_str()), 0);
  auto created = create_local_config_file(*docs);
  ASSERT_FALSE(created);
  EXPECT_TRUE(std::filesystem::is_empty(f.dir / "elsewhere"));
}

}  // namespace
}  // namespace kiv::editor

namespace kiv::editor {
namespace {

constexpr std::string_view SENTINEL = "# the user's own\n[sandbox]\nimage = \"sentinel\"\n";
constexpr std::string_view OVERLAY = "[psp]\nbinary = \"overlay\"\n";
constexpr std::string_view BACKUP = "[psp]\nbinary = \"backup\"\n";

/// A sandbox in the same repository that keeps exchanging `.kiv` with a link to the directory
/// of the user's global configuration, from its start until it is dropped.
class KivSwapper {
 public:
  explicit KivSwapper(const std::filesystem::path& repository)
      : real_(repository / ".kiv"), link_(repository / ".kiv-swap") {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (renameat2(AT_FDCWD, real_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      }
    });
  }
  bool started() const { return swaps_ > 0; }

 private:
  std::filesystem::path real_;
  std::filesystem::path link_;
  std::atomic<long> swaps_{0};
  std::jthread thread_;
};

struct SwapWorld {
  TempDir dir;
  std::filesystem::path global = dir / "home/.config/kiv/config.toml";
  std::filesystem::path repository = dir / "repo";
  std::filesystem::path local = dir / "repo/.kiv/config.toml";
  UniqueFd real_kiv;  ///< the real `.kiv`, wherever the sandbox has moved its name

  std::string real(const char* name) const {
    auto text = read_regular_file_at(real_kiv.get(), name, 1 << 20);
    return text ? *text : "<" + text.error().display() + ">";
  }
  void set_real(const char* name, std::string_view text) const {
    UniqueFd file(openat(real_kiv.get(), name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

/// What one operation came to: it worked (on the real `.kiv`), or it was refused.
enum class SwapOutcome { Worked, Refused };

struct SwapCase {
  const char* name;
  bool overlay_exists;
  /// Runs the operation once; checks what a success must have done to the real `.kiv` and
  /// that a failure is the refusal of a link.
  std::function<SwapOutcome(SwapWorld&, ConfigDocuments&, int round)> run;
};

SwapOutcome refused(const std::string& message) {
  EXPECT_NE(message.find("is a symbolic link"), std::string::npos) << message;
  return SwapOutcome::Refused;
}

// The attack a sandbox ran against the editor: while the user works on the overlay, `.kiv` is
// exchanged again and again with a link to ~/.config/kiv. Each operation works on the real
// `.kiv` or fails cleanly, and the user's global configuration stays byte for byte.
TEST(EditorDocuments, AKivExchangedWithALinkNeverLeadsAnOverlayOperationOutOfTheRepository) {
  const std::vector<SwapCase> cases = {
      {"load", true,
       [](SwapWorld& world, ConfigDocuments&, int) {
         auto docs = load_config_documents(world.global, overlay_at(world.local));
         if (!docs) return refused(docs.error().display());
         EXPECT_TRUE(docs->local_exists);
         EXPECT_EQ(docs->local_doc.render(), OVERLAY);
         return SwapOutcome::Worked;
       }},
      {"create", false,
       [](SwapWorld& world, ConfigDocuments& docs, int round) {
         const std::string text = "created = " + std::to_string(round) + "\n";
         docs.local_doc = *tomldoc::Document::parse(text);
         docs.local_exists = false;
         docs.local_digest = {};
         auto created = create_local_config_file(docs);
         if (!created) return refused(created.error().display());
         EXPECT_EQ(world.real("config.toml"), text);
         EXPECT_EQ(unlinkat(world.real_kiv.get(), "config.toml", 0), 0);
         return SwapOutcome::Worked;
       }},
      {"save", true,
       [](SwapWorld& world, ConfigDocuments& docs, int round) {
         const std::string before = world.real("config.toml");
         EXPECT_TRUE(docs.local_doc.set({"psp", "binary"}, tomldoc::Value::string("round " + std::to_string(round))));
         auto saved = save_target_document(docs);
         if (!saved) {
           EXPECT_EQ(saved.error().kind, ConfigWriteError::Kind::Io);
           return refused(saved.error().display());
         }
         EXPECT_EQ(world.real("config.toml"), docs.local_doc.render());
         EXPECT_EQ(world.real("config.toml.bak"), before);
         return SwapOutcome::Worked;
       }},
      {"restore", true,
       [](SwapWorld& world, ConfigDocuments& docs, int) {
         // A restore swaps the file with its backup: both as they were before each round.
         world.set_real("config.toml", OVERLAY);
         world.set_real("config.toml.bak", BACKUP);
         docs.local_digest = ContentDigest::of(std::string(OVERLAY));
         auto restored = restore_target_from_backup(docs);
         if (!restored) return refused(restored.error().display());
         EXPECT_EQ(restored->outcome, RestoreOutcome::RestoredKeepingReplaced);
         EXPECT_EQ(world.real("config.toml"), BACKUP);
         // The same bytes each round: one copy.
         EXPECT_EQ(world.real("config.toml.replaced-1"), OVERLAY);
         EXPECT_EQ(world.real("config.toml.replaced-2").find("No such file"), 1u);
         EXPECT_EQ(docs.local_doc.render(), BACKUP);
         return SwapOutcome::Worked;
       }},
  };
  // The disk is not what this test is about.
  ScopedSyncCall no_sync([](int) { return 0; });
  for (const SwapCase& c : cases) {
    SCOPED_TRACE(c.name);
    SwapWorld world;
    write_text(world.global, std::string(SENTINEL));
    std::filesystem::create_directories(world.repository / ".kiv");
    if (c.overlay_exists) write_text(world.local, std::string(OVERLAY));
    write_text(world.repository / ".kiv/config.toml.bak", std::string(BACKUP));
    std::filesystem::create_symlink(world.global.parent_path(), world.repository / ".kiv-swap");
    world.real_kiv.reset(open((world.repository / ".kiv").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(world.real_kiv);
    auto loaded = load_config_documents(world.global, overlay_at(world.local));
    ASSERT_TRUE(loaded) << loaded.error().display();
    ConfigDocuments docs = std::move(*loaded);
    docs.target = EditTarget::Local;

    int worked = 0;
    int refusals = 0;
    {
      KivSwapper swapper(world.repository);
      ASSERT_TRUE(test_support::wait_for_condition([&] { return swapper.started(); }));
      for (int round = 0; round < 20000 && (worked < 20 || refusals < 20); ++round) {
        (c.run(world, docs, round) == SwapOutcome::Worked ? worked : refusals) += 1;
        if (::testing::Test::HasFailure()) break;
      }
    }
    EXPECT_GT(worked, 0);
    EXPECT_GT(refusals, 0);
    EXPECT_EQ(read_text(world.global), SENTINEL);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(world.global.parent_path())) {
      names.insert(entry.path().filename());
    }
    EXPECT_EQ(names, std::set<std::string>{"config.toml"});
  }
}

constexpr std::string_view REQUIRED_SANDBOX =
    "[sandbox]\nimage = \"img\"\ncontainerfile = \"/c\"\ncache_dir = \"/d\"\ngitconfig_path = \"/g\"\n"
    "auth_key = \"/a\"\nsign_key = \"/s\"\n";

std::string tree_text(const toml::table& tree) {
  std::ostringstream text;
  text << tree;
  return text.str();
}

// The editor's merged view must show what a run loads: the same two files go through the
// layered load and through the merged view, and both come out the same.
TEST(EditorDocuments, MergedViewIsWhatTheLayeredLoadReads) {
  struct Case {
    const char* why;
    std::string global;
    std::string overlay;
  };
  const std::string base = std::string(REQUIRED_SANDBOX);
  const std::vector<Case> cases = {
      {"tables merge key by key, nested ones too", base + "[clipboard]\nmode = \"read\"\nmax_bytes = 10\n",
       "[sandbox]\nimage = \"local\"\n[clipboard]\nmax_bytes = 20\n"},
      {"a plain array is replaced", base + "enabled_agents = [\"pi\", \"codex\"]\n",
       "[sandbox]\nenabled_agents = [\"claude\"]\n"},
      {"mounts are appended after the global ones",
       base + "[[mount]]\nhost = \"/a\"\ncontainer = \"/a\"\n[[mount]]\nhost = \"/b\"\ncontainer = \"/b\"\n",
       "[[mount]]\nhost = \"/c\"\ncontainer = \"/c\"\nmode = \"rw\"\n"},
      {"an inline array of tables is appended to an array of tables",
       base + "[[mount]]\nhost = \"/a\"\ncontainer = \"/a\"\n", "mount = [{ host = \"/z\", container = \"/z\" }]\n"},
      {"an array of tables is appended to an inline array", "mount = [{ host = \"/a\", container = \"/a\" }]\n" + base,
       "[[mount]]\nhost = \"/z\"\ncontainer = \"/z\"\n"},
      {"positional entries are appended too", base + "[[secret]]\nenv = \"A\"\nfrom_env = \"B\"\n",
       "secret = [[\"C\", \"D\", {}, [], \"\", \"\", {}]]\n"},
      {"tools with their nested tables are appended",
       base + "[[tool]]\nname = \"a\"\npath = \"/a\"\n[tool.directory]\nhost = \"/ad\"\n",
       "[[tool]]\nname = \"b\"\npath = \"/b\"\n[[tool.secret]]\nenv = \"T\"\nfrom_env = \"U\"\n"},
      {"agent homes are appended", base + "[[agent_mount]]\nhost = \"/h1\"\ncontainer = \"/home/dev/.a\"\n",
       "[[agent_mount]]\nhost = \"/h2\"\ncontainer = \"/home/dev/.b\"\n"},
      {"an array section only in the overlay", base, "[[mount]]\nhost = \"/c\"\ncontainer = \"/c\"\n"},
      {"a table replaces an array section", base + "[[mount]]\nhost = \"/a\"\ncontainer = \"/a\"\n",
       "[mount]\nhost = \"/b\"\n"},
      {"a value replaces a table", base + "[psp]\nbinary = \"/p\"\n", "psp = 5\n"},
      {"an inline table merges into a table", base + "[browser]\nenabled = true\ncommand = \"b\"\n",
       "browser = { command = \"c\", command_args = [\"--x\"] }\n"},
      {"a dotted key merges into a table", base + "[host_ui]\nenabled = true\n", "host_ui.binary = \"/ui\"\n"},
      {"an empty overlay changes nothing", base + "[[mount]]\nhost = \"/a\"\ncontainer = \"/a\"\n", "# nothing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fixture f;
    ConfigDocuments docs = f.load(c.global, c.overlay);

    std::string global_text;
    std::string overlay_text;
    auto loaded = read_toml_file(f.global, global_text);
    auto overlay = read_toml_file(f.local, overlay_text);
    ASSERT_TRUE(loaded && overlay);
    merge_toml_tables(*loaded, std::move(*overlay));
    const std::string merged_text = build_merged_document(docs).render();
    auto viewed = parse_toml_text(merged_text, f.global);
    ASSERT_TRUE(viewed) << viewed.error().display() << "\n" << merged_text;
    EXPECT_EQ(*viewed, *loaded) << "view:\n" << tree_text(*viewed) << "\nload:\n" << tree_text(*loaded);

    auto run = load_layered_config(f.global, RepoOverlay{f.local, overlay_text});
    auto view = parse_config_text(merged_text, f.global);
    ASSERT_EQ(run.has_value(), view.has_value()) << (run ? view.error().display() : run.error().display());
    if (!run) continue;
    EXPECT_EQ(view->image, run->image);
    EXPECT_EQ(view->enabled_agents, run->enabled_agents);
    EXPECT_EQ(view->mounts, run->mounts);
    EXPECT_EQ(view->tools, run->tools);
    EXPECT_EQ(view->secrets, run->secrets);
    EXPECT_EQ(view->browser, run->browser);
    EXPECT_EQ(view->host_ui, run->host_ui);
    EXPECT_EQ(view->clipboard, run->clipboard);
    EXPECT_EQ(view->psp_binary, run->psp_binary);
  }
}

}  // namespace
}  // namespace kiv::editor
