/*
 * Tests the writing of single asset files, the preparation of the image build context around a
 * Containerfile, and the Containerfile's own shell steps. Inode numbers and snapshots of whole
 * trees tell a file left in place from one replaced by an equal copy. The preparation tests put
 * files into a context, call `prepare`, and compare the returned ownership flag, kept copies and
 * warnings with what is on disk; one of them does so while forked processes refresh the same
 * directory. The last part cuts RUN instructions out of the Containerfile and has bash parse them,
 * or run the tool download step with fake curl and uname commands.
 */
#include "assets/image_build_context.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/asset_file.h"
#include "assets/window_shim.h"
#include "crypto/base64.h"
#include "crypto/sha256.h"
#include "process/child_process.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

TEST(WriteAssetFile, CreatesDirectoriesOverwritesAndSetsMode) {
  TempDir dir;
  std::filesystem::path nested = dir / "a/b";
  // Neither `a` nor `a/b` exists yet, so the first write has to create both.
  ASSERT_TRUE(write_asset_file(nested, "tool.sh", "old", 0755));
  ASSERT_TRUE(write_asset_file(nested, "tool.sh", "new"));
  EXPECT_EQ(read_text(nested / "tool.sh"), "new");
  struct stat status {};
  ASSERT_EQ(stat((nested / "tool.sh").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);  // a later write without a mode keeps the permissions
}

TEST(WriteAssetFile, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  TempDir dir;
  write_text(dir / "victim", "precious");
  std::filesystem::create_directories(dir / "assets");
  // The link's target exists and is writable, so a plain open for writing would succeed and
  // overwrite `victim` without any error.
  ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "assets/guard.ts").c_str()), 0);
  ASSERT_TRUE(write_asset_file(dir / "assets", "guard.ts", "guard"));
  EXPECT_EQ(read_text(dir / "victim"), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "assets/guard.ts"));
  EXPECT_EQ(read_text(dir / "assets/guard.ts"), "guard");
}

TEST(WriteAssetFile, LeavesOnlyAnIdenticalFileOfItsOwnInPlace) {
  TempDir dir;
  // An unchanged inode number means that the file was left alone. The opposite check needs the new
  // file to be made while the old one still exists, since a freed number may be handed out again.
  auto inode = [&](const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
  };
  ASSERT_TRUE(write_asset_file(dir.path(), "tool.sh", "same", 0755));
  const ino_t first = inode(dir / "tool.sh");
  ASSERT_TRUE(write_asset_file(dir.path(), "tool.sh", "same", 0755));
  EXPECT_EQ(inode(dir / "tool.sh"), first);  // nothing to change: no new copy
  // Without a mode the permissions are not part of the comparison, so the 0755 file counts as
  // identical.
  ASSERT_TRUE(write_asset_file(dir.path(), "tool.sh", "same"));
  EXPECT_EQ(inode(dir / "tool.sh"), first);

  // Other permissions, other bytes, a second name or a link: each is replaced.
  ASSERT_TRUE(write_asset_file(dir.path(), "tool.sh", "same", 0700));
  EXPECT_NE(inode(dir / "tool.sh"), first);
  const ino_t second = inode(dir / "tool.sh");
  // `samE` has the length of `same`, so comparing sizes would miss the change.
  ASSERT_TRUE(write_asset_file(dir.path(), "tool.sh", "samE", 0700));
  EXPECT_NE(inode(dir / "tool.sh"), second);
  EXPECT_EQ(read_text(dir / "tool.sh"), "samE");

  // Bytes and mode are already right; the second name alone is the reason to replace the file.
  // Otherwise a later change made through other-name would also change the asset.
  ASSERT_EQ(link((dir / "tool.sh").c_str(), (dir / "other-name").c_str()), 0);
  ASSERT_TRUE(write_asset_file(dir.path(), "tool.sh", "samE", 0700));
  EXPECT_NE(inode(dir / "tool.sh"), inode(dir / "other-name"));

  // The target already holds the wanted bytes. A comparison that follows the link would find
  // nothing to do and leave the link standing.
  write_text(dir / "target", "guard");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "guard.ts").c_str()), 0);
  ASSERT_TRUE(write_asset_file(dir.path(), "guard.ts", "guard"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "guard.ts"));
  EXPECT_EQ(read_text(dir / "guard.ts"), "guard");
}

TEST(WriteAssetFile, ReportsTheOperatingSystemError) {
  TempDir dir;
  write_text(dir / "file", "x");
  // `file` is a regular file, so no directory can be made below it. The caller gets the system's
  // own error text and not a general message.
  auto result = write_asset_file(dir / "file/sub", "a", "b");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Not a directory (os error 20)");
}

/// `prepare_image_build_context` with the warning lines it gave.
struct Prepared {
  // When this holds an error, the warnings given before the failure are still in the other member.
  Result<PreparedImageBuildContext> result;
  std::vector<std::string> warnings;
};

/// With kiv's default place elsewhere unless `default_containerfile` names it.
Prepared prepare(const std::filesystem::path& containerfile,
                 const std::optional<std::filesystem::path>& default_containerfile = std::nullopt) {
  // Filled during the call, so its lines are copied into the result afterwards.
  Warnings warnings;
  Prepared prepared{prepare_image_build_context(containerfile, default_containerfile, warnings), {}};
  for (const std::string& line : warnings.lines) prepared.warnings.push_back(line);
  return prepared;
}

/// Every entry below `dir` (links not followed) with what identifies it: its inode and, for a
/// file, its bytes; for a link, its target. The lock that refreshes take turns on is kiv's own
/// in its configuration directory, no build file, and left out.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir) {
  std::map<std::string, std::string> tree;
  for (const std::filesystem::directory_entry& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Compared by file name alone, so the lock is skipped at whatever depth the configuration
    // directory lies below `dir`.
    if (entry.path().filename() == BUILD_FILES_LOCK_NAME) continue;
    struct stat status {};
    EXPECT_EQ(lstat(entry.path().c_str(), &status), 0);
    std::string shown = std::to_string(status.st_ino) + " ";
    // The link's text is read and not what it leads to, so a dangling link can be recorded, and a
    // link pointed somewhere else counts as a change.
    if (S_ISLNK(status.st_mode)) shown += "-> " + std::filesystem::read_symlink(entry.path()).string();
    if (S_ISREG(status.st_mode)) shown += read_text(entry.path());
    tree[entry.path().lexically_relative(dir).string()] = shown;
  }
  return tree;
}

TEST(PrepareImageBuildContext, WritesEveryFileIntoANewDirectoryAndListsTheirDigests) {
  TempDir dir;
  // The context does not exist yet. With no Containerfile there, kiv counts the place as its own
  // and creates the directories as well.
  std::filesystem::path containerfile = dir / "new/dir/Containerfile";
  Prepared prepared = prepare(containerfile);
  ASSERT_TRUE(prepared.result) << prepared.result.error().display();
  EXPECT_FALSE(prepared.result->users_containerfile);
  EXPECT_EQ(prepared.warnings, std::vector<std::string>{});
  EXPECT_EQ(read_text(containerfile), containerfile_text());
  EXPECT_EQ(read_text(dir / "new/dir/tmux.conf"), tmux_config_text());
  EXPECT_EQ(read_text(dir / "new/dir/uv.toml"), uv_config_text());
  // The record's order is part of the expectation: the Containerfile, tmux.conf, uv.toml, then the
  // shim sources in the order window_shim_sources gives them. Each line is a digest, two spaces
  // and the path relative to the context.
  std::string listed =
      "# SHA-256 of the image build files kiv wrote in this directory, so that it knows them as its own.\n" +
      sha256_hex(containerfile_text()) + "  Containerfile\n" + sha256_hex(tmux_config_text()) + "  tmux.conf\n" +
      sha256_hex(uv_config_text()) + "  uv.toml\n";
  for (const WindowShimSource& source : window_shim_sources()) {
    EXPECT_EQ(read_text(dir / "new/dir/vistrel-shim" / source.file_name), source.content) << source.file_name;
    listed += sha256_hex(source.content) + "  vistrel-shim/" + std::string(source.file_name) + "\n";
  }
  EXPECT_EQ(read_text(dir / "new/dir/kiv-build-files.sha256"), listed);

  // Nothing changed since: nothing is written again, not even the list.
  const auto before = tree_of(dir / "new/dir");
  ASSERT_TRUE(prepare(containerfile).result);
  EXPECT_EQ(tree_of(dir / "new/dir"), before);
}

/// A copy of kiv's Containerfile with one line changed, as a user makes one of their own.
std::string edited_containerfile() {
  std::string text(containerfile_text());
  const std::string line = "ARG PNPM_VERSION=11.27.1\n";
  // The line must occur in the built-in text exactly as above; otherwise replace gets npos and
  // throws std::out_of_range.
  text.replace(text.find(line), line.size(), "ARG PNPM_VERSION=10.0.0\n");
  return text;
}

// What kiv finds in its build context decides what it writes: its own files (a digest it
// listed for that name; beside its Containerfile also the built-in text; at its default place
// also the Containerfile's header) are refreshed; anything else is left as it is, and a
// Containerfile of the user's own leaves everything be. An edited Containerfile that kiv
// replaces at its default place is kept beside it, in a copy of its own.
TEST(PrepareImageBuildContext, RewritesOnlyWhatKivWrote) {
  // The first line with its line feed, by which kiv knows a Containerfile at its default place.
  const std::string header(containerfile_text().substr(0, containerfile_text().find('\n') + 1));
  // An earlier wording of the first line. The case with no record beside the file depends on kiv
  // still recognising it.
  const std::string earlier_header =
      "# Sandbox image for kiv. This file is rewritten by kiv; local edits do not last.\n";
  // It reads like a file of kiv's, but that is not enough: it is refreshed only where a record
  // lists its digest, and left alone in the cases without one.
  const std::string old_tmux = "# kiv's tmux settings of an earlier version\nset -g mouse on\n";
  const std::string listing =
      "# SHA-256 of the image build files kiv wrote in this directory, so that it knows them as its own.\n";
  const std::string edited = edited_containerfile();
  struct Case {
    std::string description;
    // Receives the context directory. A case may also plant entries beside it through `..`, which
    // is why the context is a subdirectory of the test's directory.
    std::function<void(const std::filesystem::path&)> make;
    // Relative to the context; `../` reaches the entries planted beside it.
    std::vector<std::string> kept;       ///< entries that must stay exactly as they were
    std::vector<std::string> refreshed;  ///< files that must hold kiv's text afterwards
    std::vector<std::string> warned;     ///< the entries named by a "left as it is" warning, in order
    // When true, the snapshots before and after must be equal as a whole, and the second refresh
    // is not tried.
    bool users_containerfile = false;
    /// kiv's default place for its Containerfile, below the test's directory ("context" is
    /// the case's own context, "linked" a link to it); elsewhere when empty.
    std::string default_place = "home/.config/kiv/Containerfile";
    /// What Containerfile.replaced-1 must hold afterwards, named by a warning; none when empty.
    std::string replaced = {};
  };
  // Neighbouring cases differ in one fact, so a failure points to the rule that broke. A listed
  // digest that matches means a refresh without a copy. Without a match, an edited Containerfile
  // is left alone elsewhere, but at the default place it is replaced and kept as a copy. A sibling
  // without a match is left alone and named in a warning.
  std::vector<Case> cases = {
      {"the user's own Containerfile with a tmux.conf of theirs beside it",
       [](const std::filesystem::path& d) {
         write_text(d / "Containerfile", "FROM scratch\n");
         write_text(d / "tmux.conf", "set -g mouse off\n");
       },
       {"Containerfile", "tmux.conf"}, {}, {}, true, "context/Containerfile"},
      {"the user's link at the default place, to a file with kiv's header",
       [&](const std::filesystem::path& d) {
         write_text(d / "../dotfiles/Containerfile", header + "FROM scratch\n");
         // The relative target is resolved from the context directory. The file behind it has
         // kiv's header, so the expected result shows that a link at the default place counts as
         // the user's own, whatever it leads to.
         std::filesystem::create_symlink("../dotfiles/Containerfile", d / "Containerfile");
       },
       {"Containerfile", "../dotfiles/Containerfile"}, {}, {}, true, "context/Containerfile"},
      {"a copy of kiv's Containerfile with one line changed, elsewhere, nothing beside it",
       [&](const std::filesystem::path& d) { write_text(d / "Containerfile", edited); },
       {"Containerfile"}, {}, {}, true},
      {"an unchanged copy of kiv's Containerfile elsewhere, nothing beside it",
       [&](const std::filesystem::path& d) { write_text(d / "Containerfile", std::string(containerfile_text())); },
       {"Containerfile"}, {}, {}, true},
      {"an edited copy elsewhere, with the record of kiv's own directory copied beside it",
       [&](const std::filesystem::path& d) {
         write_text(d / "Containerfile", edited);
         // The record lists the digest of the built-in text, which the edited file does not match.
         // A record copied along with the file therefore does not make the file kiv's.
         write_text(d / "kiv-build-files.sha256", listing + sha256_hex(containerfile_text()) + "  Containerfile\n");
       },
       {"Containerfile", "kiv-build-files.sha256"}, {}, {}, true},
      {"kiv's Containerfile of an earlier version elsewhere, known by the digest kiv listed for it",
       [&](const std::filesystem::path& d) {
         write_text(d / "Containerfile", earlier_header + "FROM fedora:40\n");
         // The digest is that of the old file's exact bytes, so kiv refreshes it even outside the
         // default place. Nothing of the user's is lost, hence no copy and no warning.
         write_text(d / "kiv-build-files.sha256",
                    listing + sha256_hex(earlier_header + "FROM fedora:40\n") + "  Containerfile\n");
       },
       {}, {"Containerfile", "tmux.conf", "uv.toml", "vistrel-shim/main.cpp"}, {}},
      {"kiv's Containerfile of an earlier version at the default place, as kiv wrote it",
       [&](const std::filesystem::path& d) {
         write_text(d / "Containerfile", earlier_header + "FROM fedora:40\n");
         // The header would identify this file too, but the matching digest also proves it
         // unedited, so no copy is expected.
         write_text(d / "kiv-build-files.sha256",
                    listing + sha256_hex(earlier_header + "FROM fedora:40\n") + "  Containerfile\n");
       },
       {}, {"Containerfile", "tmux.conf", "uv.toml", "vistrel-shim/main.cpp"}, {}, false, "context/Containerfile"},
      {"kiv's Containerfile edited at the default place: the record lists what kiv wrote",
       [&](const std::filesystem::path& d) {
         write_text(d / "Containerfile", edited);
         // The record holds what kiv wrote and the file on disk differs from it: that mismatch is
         // how an edit is noticed and kept.
         write_text(d / "kiv-build-files.sha256", listing + sha256_hex(containerfile_text()) + "  Containerfile\n");
       },
       {}, {"Containerfile", "tmux.conf"}, {}, false, "context/Containerfile", edited},
      {"kiv's Containerfile of an earlier version at the default place with no record, an older copy beside it",
       [&](const std::filesystem::path& d) {
         // Without a record kiv cannot tell whether the old file was edited, so it is kept to be
         // sure. The unnumbered copy beside it stays as it is, and the new one starts at number 1.
         write_text(d / "Containerfile", earlier_header + "FROM fedora:40\n");
         write_text(d / "Containerfile.replaced", "an older copy\n");
       },
       {}, {"Containerfile", "tmux.conf"}, {}, false, "context/Containerfile", earlier_header + "FROM fedora:40\n"},
      {"kiv's Containerfile edited at the default place, named through a link to its directory",
       [&](const std::filesystem::path& d) {
         write_text(d / "Containerfile", header + "FROM fedora:40\n");
         // The default place is spelled through this link while the refresh is given the direct
         // path. Comparing the two as text would take the file for one kept elsewhere.
         std::filesystem::create_directory_symlink("context", d / "../linked");
       },
       {}, {"Containerfile"}, {}, false, "linked/Containerfile", header + "FROM fedora:40\n"},
      {"kiv's earlier tmux.conf, known by the digest kiv listed for it",
       [&](const std::filesystem::path& d) {
         write_text(d / "tmux.conf", old_tmux);
         write_text(d / "kiv-build-files.sha256", listing + sha256_hex(old_tmux) + "  tmux.conf\n");
       },
       {}, {"Containerfile", "tmux.conf"}, {}},
      {"a tmux.conf, a uv.toml link and a shim source of the user's beside kiv's Containerfile",
       [&](const std::filesystem::path& d) {
         write_text(d / "tmux.conf", old_tmux);
         write_text(d / "elsewhere.toml", "precious\n");
         // The link points to a file inside the same context. Both the link and that file must
         // stay, and the warning names the link.
         std::filesystem::create_symlink("elsewhere.toml", d / "uv.toml");
         // Only main.cpp is the user's, so the other shim sources are still written beside it:
         // files are judged one by one, not by directory.
         write_text(d / "vistrel-shim/main.cpp", "int main() {}\n");
       },
       {"tmux.conf", "uv.toml", "elsewhere.toml", "vistrel-shim/main.cpp"}, {"Containerfile", "vistrel-shim/Makefile"},
       {"tmux.conf", "uv.toml", "vistrel-shim/main.cpp"}},
      {"a link where the shim's directory belongs",
       [&](const std::filesystem::path& d) {
         std::filesystem::create_directories(d / "../shim-elsewhere");
         // With the directory itself a link, a single warning for `vistrel-shim` is expected and
         // not one for each source. The check of entries outside the context would catch a source
         // written through the link.
         std::filesystem::create_symlink("../shim-elsewhere", d / "vistrel-shim");
       },
       {"vistrel-shim"}, {"Containerfile", "tmux.conf"}, {"vistrel-shim"}},
      {"a list at the record's name that kiv did not write: neither trusted nor rewritten",
       [&](const std::filesystem::path& d) {
         write_text(d / "tmux.conf", old_tmux);
         // The digest is right but the heading line is missing, so the list does not count as
         // kiv's. It is left unchanged and gets a warning of its own after the one for tmux.conf.
         write_text(d / "kiv-build-files.sha256", sha256_hex(old_tmux) + "  tmux.conf\n");
       },
       {"tmux.conf", "kiv-build-files.sha256"}, {"Containerfile"}, {"tmux.conf", "kiv-build-files.sha256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    TempDir dir;
    const std::filesystem::path context = dir / "context";
    std::filesystem::create_directories(context);
    c.make(context);
    // kiv's configuration directory, which holds the lock, is there before a refresh.
    std::filesystem::create_directories((dir / c.default_place).parent_path());
    const std::map<std::string, std::string> before = tree_of(dir.path());
    Prepared prepared = prepare(context / "Containerfile", dir / c.default_place);
    ASSERT_TRUE(prepared.result) << prepared.result.error().display();
    EXPECT_EQ(prepared.result->users_containerfile, c.users_containerfile);
    const std::map<std::string, std::string> after = tree_of(dir.path());
    for (const std::string& entry : c.kept) {
      // Normalising turns `context/../dotfiles/Containerfile` into `dotfiles/Containerfile`, the
      // form in which tree_of stores its keys.
      const std::string name = std::filesystem::path("context/" + entry).lexically_normal().string();
      // Fatal because at() below would throw for a missing name.
      ASSERT_TRUE(after.contains(name) && before.contains(name)) << name;
      EXPECT_EQ(after.at(name), before.at(name)) << entry;
    }
    if (c.users_containerfile) {
      EXPECT_EQ(after, before) << "nothing is written beside the user's own";
    }
    for (const auto& [name, shown] : after) {
      if (name.starts_with("context/")) continue;
      // An entry that was not there before is compared with `(new)`, which no snapshot value
      // equals, so anything written outside the context fails here with its name.
      EXPECT_EQ(before.contains(name) ? before.at(name) : "(new)", shown) << "outside the context: " << name;
    }
    std::map<std::string, std::string_view> texts = {
        {"Containerfile", containerfile_text()}, {"tmux.conf", tmux_config_text()}, {"uv.toml", uv_config_text()}};
    for (const WindowShimSource& source : window_shim_sources()) {
      // The same path the record uses, so `refreshed` can name shim files like the others.
      texts["vistrel-shim/" + std::string(source.file_name)] = source.content;
    }
    for (const std::string& file : c.refreshed) EXPECT_EQ(read_text(context / file), texts.at(file)) << file;
    // Built in the order kiv gives its warnings: the replaced Containerfile first, then the
    // entries left alone in the order of the case.
    std::vector<std::string> warned;
    std::vector<std::filesystem::path> left;
    if (!c.replaced.empty()) {
      EXPECT_EQ(read_text(context / "Containerfile.replaced-1"), c.replaced);
      EXPECT_EQ(prepared.result->kept_copies, std::vector<std::filesystem::path>{context / "Containerfile.replaced-1"});
      warned.push_back("warning: replaced " + (context / "Containerfile").string() +
                       ", which was not as kiv wrote it; the file as it was is kept as " +
                       (context / "Containerfile.replaced-1").string() +
                       " (a Containerfile of your own belongs elsewhere, named in [sandbox].containerfile)");
    } else {
      EXPECT_EQ(prepared.result->kept_copies, std::vector<std::filesystem::path>{});
      EXPECT_FALSE(after.contains("context/Containerfile.replaced-1"));
    }
    if (before.contains("context/Containerfile.replaced")) {
      // The value includes the inode, so an older copy must be neither renamed nor rewritten when
      // a new one is made.
      EXPECT_EQ(after.at("context/Containerfile.replaced"), before.at("context/Containerfile.replaced"));
    }
    for (const std::string& entry : c.warned) {
      warned.push_back("warning: " + (context / entry).string() + " was not written by kiv; left as it is");
      left.push_back(context / entry);
    }
    EXPECT_EQ(prepared.warnings, warned);
    EXPECT_EQ(prepared.result->left_alone, left);

    // Once refreshed, the context is kiv's as it wrote it: nothing is written or kept again.
    if (c.users_containerfile) continue;
    // A repeat may warn again about the entries left alone, so only the kept copies and the tree
    // are checked. The Containerfile now matches the built-in text and must not be taken for
    // another edit.
    Prepared again = prepare(context / "Containerfile", dir / c.default_place);
    ASSERT_TRUE(again.result) << again.result.error().display();
    EXPECT_EQ(again.result->kept_copies, std::vector<std::filesystem::path>{});
    EXPECT_EQ(tree_of(dir.path()), after);
  }
}

// Each refresh of an edited Containerfile at kiv's default place keeps that edit in a copy of
// its own, named by its own warning; an edit whose bytes are kept already (an earlier kiv's
// unnumbered copy included) makes no second copy, and the warning names the one that holds it.
TEST(PrepareImageBuildContext, EachEditOfTheDefaultContainerfileIsKeptOnce) {
  const std::string header(containerfile_text().substr(0, containerfile_text().find('\n') + 1));
  struct Refresh {
    const char* description;
    std::string edit;      ///< written over the Containerfile before the refresh
    std::string kept_as;   ///< the copy the warning names
  };
  // The refreshes share one directory and build on each other. A number is used up only by a new
  // copy: the two repeats reuse what is there, so the third distinct edit gets 3 and not 5.
  const std::vector<Refresh> refreshes = {
      {"a first edit", header + "FROM fedora:40\n", "Containerfile.replaced-1"},
      {"a second edit", header + "FROM fedora:41\n", "Containerfile.replaced-2"},
      {"the first edit made again", header + "FROM fedora:40\n", "Containerfile.replaced-1"},
      {"what an earlier kiv kept", header + "FROM fedora:39\n", "Containerfile.replaced"},
      {"a third edit", header + "FROM fedora:42\n", "Containerfile.replaced-3"},
  };
  TempDir dir;
  const std::filesystem::path containerfile = dir / "Containerfile";
  write_text(dir / "Containerfile.replaced", header + "FROM fedora:39\n");
  std::map<std::string, std::string> copies = {{"Containerfile.replaced", header + "FROM fedora:39\n"}};
  for (const Refresh& refresh : refreshes) {
    SCOPED_TRACE(refresh.description);
    write_text(containerfile, refresh.edit);
    Prepared prepared = prepare(containerfile, containerfile);
    ASSERT_TRUE(prepared.result) << prepared.result.error().display();
    const std::filesystem::path kept = dir / refresh.kept_as;
    EXPECT_EQ(prepared.result->kept_copies, std::vector<std::filesystem::path>{kept});
    // The message is built by the same function kiv provides for it and lacks the `warning: `
    // prefix, which is added here.
    EXPECT_EQ(prepared.warnings,
              std::vector<std::string>{"warning: " + replaced_containerfile_message(containerfile, kept)});
    EXPECT_EQ(read_text(containerfile), containerfile_text());
    // emplace leaves an existing entry alone, so a repeated edit does not change the expected set.
    copies.emplace(refresh.kept_as, refresh.edit);
    // Every edit so far is on disk, each once.
    std::map<std::string, std::string> found;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      // This prefix also matches the unnumbered copy, so a change to it, or a surplus numbered
      // one, makes the two maps differ.
      if (name.starts_with("Containerfile.replaced")) found[name] = read_text(entry.path());
    }
    EXPECT_EQ(found, copies);
  }
}

/// Processes that refresh one build context again and again, each until the test closes its
/// end of the stop pipe; each says once, on the started pipe, that its first refresh is done,
/// and exits 0 only when every refresh succeeded. Dropping the guard kills what still runs.
class Refreshers {
 public:
  Refreshers(const std::filesystem::path& containerfile, int count) {
    int started[2] = {-1, -1};
    int stop[2] = {-1, -1};
    // On failure the constructor returns without children; all_started then answers false and the
    // test stops there.
    if (pipe2(started, O_CLOEXEC) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "no pipes";
      return;
    }
    // The parent keeps the reading end of `started` and the writing end of `stop`. Nothing is ever
    // written to `stop`; closing its last writing end is the signal.
    started_.reset(started[0]);
    stop_.reset(stop[1]);
    for (int index = 0; index < count; ++index) {
      const pid_t child = fork();
      if (child == 0) {
        close(started[0]);
        // Without this the child would hold a writing end of the stop pipe itself, and the
        // parent's close would never reach it as an end of file.
        close(stop[1]);
        bool told = false;
        while (true) {
          Warnings warnings;
          // The child leaves through _exit and never returns into the test, so it does not run the
          // parent's destructors, which would delete the temporary directory, or flush its
          // buffered output a second time.
          if (!prepare_image_build_context(containerfile, containerfile, warnings)) _exit(1);
          // `told` stays false if the byte could not be written, and the child tries again after
          // its next refresh.
          if (!told) told = write(started[1], "x", 1) == 1;
          pollfd ended{stop[0], POLLIN, 0};
          // With a timeout of 0 the poll returns at once: 0 while the pipe is open, which starts
          // the next refresh, and non-zero once the parent has closed its end.
          if (poll(&ended, 1, 0) != 0) _exit(0);
        }
      }
      if (child < 0) {
        ADD_FAILURE() << "cannot fork";
        break;
      }
      children_.push_back(child);
    }
    // With the parent's copy closed, the read in all_started ends when the children have exited
    // instead of waiting for ever.
    close(started[1]);
    close(stop[0]);
  }

  /// Whether every one of them has refreshed once.
  bool all_started() {
    // Each child sends one byte, so counting bytes counts children. The read blocks until one
    // arrives; an end of file means that a child ended before it reported, and the counts then
    // differ.
    std::size_t said = 0;
    char byte = 0;
    while (said < children_.size() && read(started_.get(), &byte, 1) == 1) ++said;
    return said == children_.size() && !children_.empty();
  }

  /// Tells them to stop and waits for each: whether all of them ended well.
  bool stop() {
    // Closes the last writing end, which wakes each child's poll after the refresh it is busy
    // with.
    stop_.reset();
    bool well = true;
    // The list is emptied before the waiting starts, so the destructor does not signal or wait for
    // processes that are already collected and whose numbers may belong to others by then.
    for (pid_t child : std::exchange(children_, {})) {
      int status = 0;
      // waitpid comes first and `well` last in the chain, so each child is waited for even after
      // an earlier one has failed.
      well = waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && well;
    }
    return well;
  }

  ~Refreshers() {
    // Runs when a fatal check leaves the test early. Waiting after the kill leaves no zombies and
    // makes sure that nobody writes any more when the temporary directory is removed.
    for (pid_t child : children_) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }

  Refreshers(const Refreshers&) = delete;
  Refreshers& operator=(const Refreshers&) = delete;

 private:
  UniqueFd started_;
  UniqueFd stop_;
  std::vector<pid_t> children_;
};

// Two refreshes in two processes at once, while an editor appends lines to the Containerfile
// at kiv's default place: every line ends up in the Containerfile or in a kept copy, once.
TEST(PrepareImageBuildContext, RefreshesAtOnceBesideAWriterLoseNoLine) {
  TempDir home;
  const std::filesystem::path context = home / ".config/kiv";
  const std::filesystem::path containerfile = context / "Containerfile";
  // A first refresh creates the Containerfile, which the writer below opens without O_CREAT.
  ASSERT_TRUE(prepare(containerfile, containerfile).result);
  constexpr int LINES = 120;
  constexpr int BURST = 4;
  {
    // The guard lives in a block of its own, so no refresh runs during the checks after it.
    Refreshers refreshers(containerfile, 2);
    ASSERT_TRUE(refreshers.all_started());
    for (int line = 1; line <= LINES; ++line) {
      // Opened by name for each line, so the writer sees the file that is current at that moment.
      // Without O_CREAT the open fails if a refresh leaves the name empty even briefly. A line
      // appended to a file that was replaced just after the open has to turn up in that file's
      // kept copy.
      UniqueFd file(open(containerfile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_TRUE(file) << os_error_text(errno);
      const std::string text = "# appended line " + std::to_string(line) + "\n";
      // The line goes out in one write, so a refresh cannot come between two halves of it.
      ASSERT_EQ(write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
      // Now and then the writer waits until a refresh has taken what it wrote, so that the
      // lines spread over many refreshes.
      if (line % BURST == 0) {
        // The Containerfile equals the built-in text again only when the lines appended so far
        // have been moved into a copy, so each group of four yields at least one copy.
        ASSERT_TRUE(test_support::wait_for_condition([&] { return read_text(containerfile) == containerfile_text(); }));
      }
    }
    EXPECT_TRUE(refreshers.stop());
  }
  // Takes up what was appended after the children's last refresh. From here on the lines can only
  // be in the copies.
  Prepared last = prepare(containerfile, containerfile);
  ASSERT_TRUE(last.result) << last.result.error().display();
  EXPECT_EQ(read_text(containerfile), containerfile_text());

  std::string everything;
  std::size_t copies = 0;
  for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(context)) {
    if (!entry.path().filename().string().starts_with("Containerfile.replaced-")) continue;
    ++copies;
    everything += read_text(entry.path());
  }
  // 120 lines in groups of 4 make 30 waits, each of which needed a copy with new lines.
  EXPECT_GE(copies, static_cast<std::size_t>(LINES / BURST));
  for (int line = 1; line <= LINES; ++line) {
    const std::string text = "# appended line " + std::to_string(line) + "\n";
    const std::size_t at = everything.find(text);
    EXPECT_NE(at, std::string::npos) << "lost: " << text;
    if (at != std::string::npos) {
      // A second hit means that two copies hold the same line, as when both processes keep one
      // edit or a copy is made before a late line arrives and again after it.
      EXPECT_EQ(everything.find(text, at + 1), std::string::npos) << "twice: " << text;
    }
  }
}

// A refresh that cannot write kiv's new file (here: a file size limit the new Containerfile
// exceeds) replaces nothing: the edited Containerfile stays where it is, and nothing is kept.
TEST(PrepareImageBuildContext, AnEditedContainerfileStaysWhenItCannotBeReplaced) {
  TempDir dir;
  const std::string edited = edited_containerfile();
  write_text(dir / "Containerfile", edited);
  // The child cannot hand its result back in memory, so it writes the message to this file and
  // puts the rest into its exit status.
  const std::filesystem::path result = dir / "result";
  // The hard limit, once lowered, cannot be raised again without privilege, so it is set in a
  // child and the remaining tests are not affected.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, the error the test expects to be reported.
    signal(SIGXFSZ, SIG_IGN);
    // 1024 bytes are too few for the Containerfile but enough for the short message the child
    // writes afterwards under the same limit.
    const rlimit limit{1024, 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    Prepared prepared = prepare(dir / "Containerfile", dir / "Containerfile");
    const std::string said = prepared.result ? "prepared" : prepared.result.error().display();
    FILE* out = fopen(result.c_str(), "w");
    // Output through a FILE is buffered, so an error may show only when fclose flushes it; its
    // result counts too.
    const bool told = out != nullptr && fputs(said.c_str(), out) >= 0 && fclose(out) == 0;
    // No warning may have been given, because nothing was replaced or kept.
    _exit(told && prepared.warnings.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(result), "could not replace " + (dir / "Containerfile").string() + ": " +
                                   os_error_text(EFBIG));
  EXPECT_EQ(read_text(dir / "Containerfile"), edited);
  EXPECT_FALSE(std::filesystem::exists(dir / "Containerfile.replaced-1"));
  // The failure ends the preparation before the sibling files, so no half-refreshed context is
  // left beside the edit.
  EXPECT_FALSE(std::filesystem::exists(dir / "tmux.conf"));
}

TEST(PrepareImageBuildContext, APathEndingInASlashIsNoPlaceForKivsFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "myimg");
  // The path is joined as text to keep the closing slash. Such a path has an empty file name and
  // names the directory itself, so kiv treats it as the user's and must not put its files into it.
  Prepared prepared = prepare(dir.path().string() + "/myimg/");
  ASSERT_TRUE(prepared.result) << prepared.result.error().display();
  EXPECT_TRUE(prepared.result->users_containerfile);
  EXPECT_TRUE(std::filesystem::is_empty(dir / "myimg"));
}

TEST(DefaultContainerfilePath, LiesInTheHomesConfigurationDirectory) {
  EXPECT_EQ(default_containerfile_path(test_support::fake_host({{"HOME", "/home/u"}})),
            std::filesystem::path("/home/u/.config/kiv/Containerfile"));
  // The place install writes does not follow XDG_CONFIG_HOME.
  EXPECT_EQ(default_containerfile_path(test_support::fake_host({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}})),
            std::filesystem::path("/home/u/.config/kiv/Containerfile"));
  // Without HOME there is no default place, and the answer is an empty optional and not a path
  // relative to the working directory.
  EXPECT_EQ(default_containerfile_path(test_support::fake_host({})), std::nullopt);
}

TEST(Containerfile, ItsHeaderSaysWhereKivRewritesItAndThatACopyElsewhereIsTheUsers) {
  // The wording is pinned because it promises the user what kiv does with edits, which the
  // preparation tests above check. Its first line also serves as the header in those tests.
  const std::string text(containerfile_text());
  EXPECT_TRUE(text.starts_with(
      "# Sandbox image for kiv.\n"
      "# At its default place, ~/.config/kiv/Containerfile, kiv rewrites this file whenever it\n"
      "# prepares the image, and keeps each edit made there in a numbered copy beside it\n"
      "# (Containerfile.replaced-1, -2, ...). A copy you keep anywhere else and name in\n"
      "# [sandbox].containerfile is your own: kiv builds it as it is and writes nothing beside it."))
      << text.substr(0, 600);
}

TEST(PrepareImageBuildContext, KeepsThePermissionsOfTheFileItRefreshes) {
  TempDir dir;
  const std::string header(containerfile_text().substr(0, containerfile_text().find('\n') + 1));
  // 0640 is set on purpose, so that a file written with some fixed default mode would be told from
  // one that takes over the old permissions. The kept copy must not become readable to more users
  // than the original was.
  write_text(dir / "Containerfile", header + "FROM fedora:40\n", 0640);
  ASSERT_TRUE(prepare(dir / "Containerfile", dir / "Containerfile").result);
  EXPECT_EQ(read_text(dir / "Containerfile"), containerfile_text());
  EXPECT_EQ(test_support::mode_of(dir / "Containerfile"), 0640u);
  EXPECT_EQ(test_support::mode_of(dir / "Containerfile.replaced-1"), 0640u);
}

TEST(PrepareImageBuildContext, FailsWhenTheDirectoryCannotBeCreated) {
  TempDir dir;
  // A file stands where the context directory belongs. Creating the directory fails before any
  // file is written, so the plain system error comes back without the `could not replace` text.
  write_text(dir / "blocker", "x");
  Prepared prepared = prepare(dir / "blocker/Containerfile");
  ASSERT_FALSE(prepared.result);
  EXPECT_EQ(prepared.result.error().display(), "Not a directory (os error 20)");
}

TEST(ImageSettings, SizesAndKeySettings) {
  EXPECT_EQ(tmux_config_text(), test_support::asset_source_text("image/tmux.conf"));
  EXPECT_EQ(uv_config_text(), test_support::asset_source_text("image/uv.toml"));
  // The comparison with the sources follows whatever is edited there; these settings are named so
  // that an edit cannot drop them unnoticed.
  for (std::string_view setting : {"exclude-newer = \"1 week\"\n", "verify-hashes = true\n"}) {
    EXPECT_NE(uv_config_text().find(setting), std::string_view::npos) << setting;
  }
  std::string tmux(tmux_config_text());
  EXPECT_TRUE(tmux.starts_with("# Minimal tmux defaults for KIV sandbox team-pane workflows."));
  // Sample lines from different parts of the settings, most of them with their line feed so that a
  // longer value would not match.
  for (std::string_view expected : {"set -g history-limit 100000\n", "display-message \"tmux config reloaded\"",
                                    "set -g status-position top\n", "fg=colour39"}) {
    EXPECT_NE(tmux.find(expected), std::string::npos) << expected;
  }
  std::string uv(uv_config_text());
  for (std::string_view expected :
       {"exclude-newer = \"1 week\"\n", "index-strategy = \"first-index\"\n", "[pip]\n", "verify-hashes = true\n"}) {
    EXPECT_NE(uv.find(expected), std::string::npos) << expected;
  }
}

TEST(Containerfile, StagesArgumentsAndNoInstallerScripts) {
  std::string text(containerfile_text());
  // The COPY lines name uv.toml, tmux.conf and vistrel-shim/, the same names
  // prepare_image_build_context writes. Renaming one in the Containerfile alone would break the
  // build.
  for (std::string_view expected : {
           "FROM fedora:44 AS vistrel-builder\n",
           "COPY vistrel-shim/ /src/vistrel-shim/\n",
           "/out/vistrel-shim",
           "FROM fedora:44 AS tooling-builder\n",
           "ARG PNPM_VERSION=11.27.1\n",
           "COPY uv.toml /etc/uv/uv.toml\n",
           "dnf -y copr enable quellbrook/mise",
           "RUN dnf -y install git openssh-clients && dnf clean all\n",
           "ARG EXTRA_DNF_PACKAGES=\"gh fd-find ripgrep rsync tmux kitty-terminfo socat make pkgconf-pkg-config "
           "sccache\"\n",
           "ARG EXTRA_TOOL_DOWNLOADS_B64=W10=\n",
           "dnf -y install cargo clippy rust rustfmt && dnf clean all",
           "COPY --from=vistrel-builder /out/vistrel-shim /opt/kiv/vistrel-shim\n",
           "COPY --chown=dev:dev tmux.conf /home/dev/.tmux.conf\n",
           "USER dev\n",
           "WORKDIR /workspace\n",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // Nothing downloaded is run unchecked: no installer script piped into a shell.
  for (std::string_view forbidden : {"rustup.rs", "rustup-init", "| sh ", "| sh;", "| bash", "sh -c \"$(curl"}) {
    EXPECT_EQ(text.find(forbidden), std::string::npos) << forbidden;
  }
}

/// The RUN instruction that follows `marker`, continuation lines joined, without "RUN ".
std::string run_instruction_after(std::string_view text, std::string_view marker) {
  std::size_t at = text.find(marker);
  // A missing marker gives an empty script, which the ToolDownloadStep fixture checks for before
  // it goes on.
  if (at == std::string_view::npos) return {};
  at = text.find("RUN ", at);
  std::string script;
  // Skips the four characters of `RUN `, so the script starts at the command itself.
  std::size_t position = at + 4;
  for (;;) {
    std::size_t end = text.find('\n', position);
    std::string_view line = text.substr(position, end - position);
    // The first line without a closing backslash ends the instruction. For example, `a && \`
    // followed by a line `b` gives `a && b`.
    if (!line.ends_with("\\")) {
      script.append(line);
      break;
    }
    // Like the build, a continuation joins the lines: backslash and line feed vanish.
    script.append(line.substr(0, line.size() - 1));
    position = end + 1;
  }
  return script;
}

TEST(Containerfile, EveryRunInstructionPassesBashSyntaxCheck) {
  std::string text(containerfile_text());
  std::size_t count = 0;
  // The line feed in the search text limits the matches to instructions at the start of a line and
  // leaves out the word inside comments or commands.
  for (std::size_t at = text.find("\nRUN "); at != std::string::npos; at = text.find("\nRUN ", at + 1)) {
    std::string script = run_instruction_after(std::string_view(text).substr(at), "\nRUN ");
    // With -n bash parses the script and runs none of it, so no package command reaches the host.
    auto result = run_captured({"bash", "-n", "-c", script});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->status.success()) << script << result->stderr_text;
    ++count;
  }
  // The count makes the test fail if the search finds too little, and it has to be changed when a
  // RUN instruction is added or removed.
  EXPECT_EQ(count, 12u);
}

/// Runs the Containerfile's tool download step on the host: a fake curl serves archives from
/// a local directory, an optional fake uname names the machine, and the install directory is
/// a temporary one instead of /usr/local/bin.
class ToolDownloadStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Takes the first RUN instruction after the argument's declaration, so the download step must
    // remain the one that follows it.
    script_ = run_instruction_after(containerfile_text(), "ARG EXTRA_TOOL_DOWNLOADS_B64");
    ASSERT_FALSE(script_.empty());
    std::filesystem::create_directories(dir_ / "install");
    std::filesystem::create_directories(dir_ / "served");
    std::size_t at;
    while ((at = script_.find("/usr/local/bin/")) != std::string::npos) {
      // 15 is the length of `/usr/local/bin/`. The loop ends because the temporary path put in its
      // place does not contain that text.
      script_.replace(at, 15, (dir_ / "install").string() + "/");
    }
    // Serves https://tools.test/<name> from the "served" directory.
    write_text(dir_ / "bin/curl",
               "#!/bin/bash\nout=''; url=''\nwhile [ $# -gt 0 ]; do case \"$1\" in --output) out=\"$2\"; shift 2;; "
               "https://*) url=\"$1\"; shift;; *) shift;; esac; done\ncp \"" +
                   (dir_ / "served").string() + "/${url#https://tools.test/}\" \"$out\"\n",
               0755);
  }

  /// A tar.gz archive named `name` holding `files` (relative path, content); gives its SHA-256.
  std::string make_archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    TempDir tree;
    // The archive is written outside the directory that is packed, and the members are named one
    // by one instead of as `.`, so they are stored as `tool-a` and not `./tool-a`, which an exact
    // match on the name needs.
    std::vector<std::string> argv = {"tar", "-czf", (dir_ / "served" / name).string(), "-C", tree.path().string()};
    for (const auto& [path, content] : files) {
      write_text(tree / path, content);
      argv.push_back(path);
    }
    auto result = run_captured(argv);
    EXPECT_TRUE(result && result->status.success());
    // Computed from the archive as it will be served, so an entry using it passes the digest check
    // unless the test gives another value.
    return sha256_hex(read_text(dir_ / "served" / name));
  }

  static std::string entry(const std::string& id, const std::string& member, const std::string& member_match,
                           const std::string& archive_name, const std::string& sha256,
                           const std::string& architecture = "x86_64") {
    // An empty value leaves the key out altogether, which tests the default of an exact member
    // name. The arguments go into the JSON unescaped and must need no escaping.
    std::string match = member_match.empty() ? "" : ",\"member_match\":\"" + member_match + "\"";
    return "{\"id\":\"" + id + "\",\"download\":{\"version\":\"1.2.3\",\"archive\":\"tar.gz\",\"member\":\"" + member +
           "\"" + match + ",\"install_as\":\"" + id + "\",\"artifacts\":{\"" + architecture +
           "\":{\"url\":\"https://tools.test/" + archive_name + "\",\"sha256\":\"" + sha256 + "\"}}}}";
  }

  CapturedOutput run_step(const std::string& lock_json, const std::string& machine = "x86_64") {
    // The fake answers with the wanted machine whatever its arguments are, so both architectures
    // can be tested on one host.
    write_text(dir_ / "bin/uname", "#!/bin/sh\necho " + machine + "\n", 0755);
    CaptureOptions options;
    // `bin` comes first, so the fake curl and uname are found before the host's, while tools such
    // as tar still come from the system directories. The lock is passed in base64, as the build
    // argument is.
    options.environment = std::vector<std::string>{"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
                                                   "EXTRA_TOOL_DOWNLOADS_B64=" + base64_encode(lock_json)};
    auto result = run_captured({"bash", "-c", script_}, options);
    EXPECT_TRUE(result);
    return result ? *result : CapturedOutput{};
  }

  TempDir dir_;
  std::string script_;
};

TEST_F(ToolDownloadStep, EmptyLockInstallsNothing) {
  CapturedOutput result = run_step("[]");
  EXPECT_TRUE(result.status.success()) << result.stderr_text;
  // An empty array is a valid lock: the step must succeed without installing anything, unlike the
  // object `{}` among the bad entries below.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "install"));
}

TEST_F(ToolDownloadStep, VerifiedArchivesAreInstalled) {
  std::string exact = make_archive("exact.tar.gz", {{"tool-a", "binary a"}});
  // tool-b lies two directories deep and is found by its base name, which needs `unique_basename`;
  // the README beside it must not disturb the match.
  std::string nested = make_archive("nested.tar.gz", {{"dist/x/tool-b", "binary b"}, {"README", "r"}});
  CapturedOutput result = run_step("[" + entry("tool-a", "tool-a", "", "exact.tar.gz", exact) + "," +
                                   entry("tool-b", "tool-b", "unique_basename", "nested.tar.gz", nested) + "]");
  ASSERT_TRUE(result.status.success()) << result.stderr_text;
  EXPECT_EQ(read_text(dir_ / "install/tool-a"), "binary a");
  EXPECT_EQ(read_text(dir_ / "install/tool-b"), "binary b");
  EXPECT_NE(result.stdout_text.find("Installing tool-a 1.2.3 for x86_64\n"), std::string::npos);
  struct stat status {};
  ASSERT_EQ(stat((dir_ / "install/tool-b").c_str(), &status), 0);
  // Installed tools must be executable whatever mode they had in the archive.
  EXPECT_EQ(status.st_mode & 0777, 0755u);
}

TEST_F(ToolDownloadStep, Arm64UsesTheAarch64Artifact) {
  std::string digest = make_archive("arm.tar.gz", {{"tool-a", "arm binary"}});
  // The machine reports arm64 while the lock has only an aarch64 artifact, so the step has to map
  // one name to the other before it looks up the download.
  CapturedOutput result = run_step("[" + entry("tool-a", "tool-a", "", "arm.tar.gz", digest, "aarch64") + "]", "arm64");
  ASSERT_TRUE(result.status.success()) << result.stderr_text;
  EXPECT_EQ(read_text(dir_ / "install/tool-a"), "arm binary");
}

TEST_F(ToolDownloadStep, BadEntriesFailTheBuild) {
  std::string good = make_archive("good.tar.gz", {{"tool-a", "a"}});
  // Two members share the base name, so a match by base name has no single answer; the step must
  // stop and report how many it found.
  std::string twice = make_archive("twice.tar.gz", {{"x/tool-a", "1"}, {"y/tool-a", "2"}});
  // The archive and its digest are in order, so only a check of the extracted member can refuse
  // this entry.
  std::string empty = make_archive("empty.tar.gz", {{"tool-a", ""}});
  // As long as a real SHA-256 in hex, so the entry is refused for the comparison with the archive
  // and not for its form.
  std::string wrong_digest(64, '0');
  struct Case {
    std::string lock;
    std::string machine;
    std::string stderr_part;
  };
  // Each row spoils one thing in an otherwise working call. In the last one the entry is good and
  // only the machine is unknown. `./tool-a` is refused although it would lead to the same file,
  // and `tool-*` because a member must be a plain name and not a pattern.
  std::vector<Case> cases = {
      {"{}", "x86_64", "tool download lock must be an array"},
      {"[" + entry("tool-a", "tool-a", "", "good.tar.gz", wrong_digest) + "]", "x86_64", "did NOT match"},
      {"[" + entry("tool-a", "tool-a", "unique_basename", "twice.tar.gz", twice) + "]", "x86_64", "found 2"},
      {"[" + entry("tool-a", "../tool-a", "", "good.tar.gz", good) + "]", "x86_64", "invalid download.member"},
      {"[" + entry("tool-a", "./tool-a", "", "good.tar.gz", good) + "]", "x86_64", "invalid download.member"},
      {"[" + entry("tool-a", "tool-*", "", "good.tar.gz", good) + "]", "x86_64", "invalid download.member"},
      {"[" + entry("Tool", "tool-a", "", "good.tar.gz", good) + "]", "x86_64", "invalid tool id"},
      {"[" + entry("tool-a", "tool-a", "fuzzy", "good.tar.gz", good) + "]", "x86_64", "invalid download.member_match"},
      {"[" + entry("tool-a", "tool-a", "", "good.tar.gz", good, "aarch64") + "]", "x86_64", "missing architecture"},
      {"[" + entry("tool-a", "tool-a", "", "empty.tar.gz", empty) + "]", "x86_64", "is empty"},
      {"[" + entry("tool-a", "tool-a", "", "good.tar.gz", good) + "]", "riscv64",
       "unsupported architecture for downloaded tools: riscv64"},
  };
  for (const Case& c : cases) {
    CapturedOutput result = run_step(c.lock, c.machine);
    EXPECT_FALSE(result.status.success()) << c.lock;
    // The message is checked as well as the exit status, so a row cannot pass by failing for a
    // reason other than its own.
    EXPECT_NE(result.stderr_text.find(c.stderr_part), std::string::npos) << c.lock << "\n" << result.stderr_text;
    // The rows share one install directory, so a tool left behind by a failed step would be
    // noticed at once, before the next row runs.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "install/tool-a")) << c.lock;
  }
}

}  // namespace
}  // namespace kiv
