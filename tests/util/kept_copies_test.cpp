#include "util/kept_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace fs = std::filesystem;

/// A directory with its descriptor open, as the owners of kept copies hold theirs.
struct CopiesDirectory {
  TempDir dir;
  UniqueFd fd{open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};

  fs::path operator/(const std::string& name) const { return dir / name; }

  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }
};

// A copy takes the first free number, never the unnumbered name and never a name that holds
// anything, and where the same bytes are kept already (the unnumbered copy of an earlier kiv
// included) no copy is made and that one is named. A link at a numbered name is neither
// followed nor replaced, even when it leads to the very bytes.
TEST(KeepCopy, TakesTheFirstFreeNumberOrNamesTheCopyThatHoldsTheBytes) {
  struct Case {
    const char* description;
    std::function<void(const CopiesDirectory&)> make;
    std::string bytes;
    KeptCopy expected;
  };
  const std::vector<Case> cases = {
      {"nothing kept yet", [](const CopiesDirectory&) {}, "new\n", {"f.replaced-1", true}},
      {"an earlier kiv's copy under the unnumbered name, other bytes",
       [](const CopiesDirectory& d) { write_text(d / "f.replaced", "old\n"); },
       "new\n",
       {"f.replaced-1", true}},
      {"an earlier kiv's copy under the unnumbered name, the same bytes",
       [](const CopiesDirectory& d) { write_text(d / "f.replaced", "new\n"); },
       "new\n",
       {"f.replaced", false}},
      {"two copies, the first holding the bytes",
       [](const CopiesDirectory& d) {
         write_text(d / "f.replaced-1", "new\n");
         write_text(d / "f.replaced-2", "other\n");
       },
       "new\n",
       {"f.replaced-1", false}},
      {"two copies with other bytes, one of another length",
       [](const CopiesDirectory& d) {
         write_text(d / "f.replaced-1", "nex\n");
         write_text(d / "f.replaced-2", "longer\n");
       },
       "new\n",
       {"f.replaced-3", true}},
      {"a gap where a copy was removed",
       [](const CopiesDirectory& d) { write_text(d / "f.replaced-2", "other\n"); },
       "new\n",
       {"f.replaced-1", true}},
      {"a link at the first number, to a file holding the bytes",
       [](const CopiesDirectory& d) {
         write_text(d / "target", "new\n");
         fs::create_symlink(d / "target", d / "f.replaced-1");
       },
       "new\n",
       {"f.replaced-2", true}},
      {"a dangling link and a directory at the first numbers",
       [](const CopiesDirectory& d) {
         fs::create_symlink(d / "nowhere", d / "f.replaced-1");
         fs::create_directory(d / "f.replaced-2");
       },
       "new\n",
       {"f.replaced-3", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    CopiesDirectory d;
    c.make(d);
    std::map<std::string, std::string> before;
    for (const std::string& name : d.names()) {
      const fs::path path = d / name;
      before[name] = fs::is_symlink(path)        ? "-> " + fs::read_symlink(path).string()
                     : fs::is_regular_file(path) ? read_text(path)
                                                 : "(directory)";
    }
    auto kept = keep_copy(d.fd.get(), "f.replaced", c.bytes, 0640);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(*kept, c.expected);
    for (const auto& [name, shown] : before) {
      const fs::path path = d / name;
      const std::string now = fs::is_symlink(path)        ? "-> " + fs::read_symlink(path).string()
                              : fs::is_regular_file(path) ? read_text(path)
                                                          : "(directory)";
      EXPECT_EQ(now, shown) << name << " was written over";
    }
    std::set<std::string> expected_names;
    for (const auto& [name, shown] : before) expected_names.insert(name);
    expected_names.insert(c.expected.name);
    EXPECT_EQ(d.names(), expected_names);
    EXPECT_EQ(read_text(d / c.expected.name), c.bytes);
    if (c.expected.made) {
      EXPECT_FALSE(fs::is_symlink(d / c.expected.name));
      EXPECT_EQ(test_support::mode_of(d / c.expected.name), 0640u);
    }
  }
}

// An entry is moved aside whole, whatever it is, to the first free number; a link is moved,
// never followed; nothing there is no failure.
// A file written at the first free name is told of before it takes that name: a record of it
// made then names it whenever a kill finds it there.
TEST(WriteAtFirstFreeName, TellsWhatTheFileIsBeforeItTakesItsName) {
  CopiesDirectory d;
  write_text(d / "index.aside-1", "taken\n");
  std::optional<FileKey> told;
  auto written = write_at_first_free_name(d.fd.get(), "index.aside", "repaired\n", 0600, 16, Durability::none,
                                          [&](const FileKey& identity) {
                                            told = identity;
                                            EXPECT_FALSE(fs::exists(d / "index.aside-2"));
                                          });
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->first, "index.aside-2");
  ASSERT_TRUE(told.has_value());
  EXPECT_EQ(*told, written->second);
  struct stat status {};
  ASSERT_EQ(stat((d / "index.aside-2").c_str(), &status), 0);
  EXPECT_EQ(*told, (FileKey{status.st_dev, status.st_ino}));
  EXPECT_EQ(read_text(d / "index.aside-2"), "repaired\n");
  EXPECT_EQ(read_text(d / "index.aside-1"), "taken\n");
}

TEST(MoveAside, MovesAnyEntryToTheFirstFreeNumberWithOneRename) {
  CopiesDirectory d;
  write_text(d / "target", "precious\n");
  fs::create_symlink(d / "target", d / "index");
  write_text(d / "index.aside-1", "taken\n");

  auto moved = move_aside(d.fd.get(), "index", "index.aside", 16);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, std::optional<std::string>("index.aside-2"));
  EXPECT_TRUE(fs::is_symlink(d / "index.aside-2"));
  EXPECT_EQ(read_text(d / "target"), "precious\n");
  EXPECT_EQ(read_text(d / "index.aside-1"), "taken\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d / "index")));

  fs::create_directories(d / "index/deep/tree");
  auto tree = move_aside(d.fd.get(), "index", "index.aside", 16);
  ASSERT_TRUE(tree) << tree.error().display();
  EXPECT_EQ(*tree, std::optional<std::string>("index.aside-3"));
  EXPECT_TRUE(fs::is_directory(d / "index.aside-3/deep/tree"));

  auto nothing = move_aside(d.fd.get(), "index", "index.aside", 16);
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_EQ(*nothing, std::nullopt);
}

// Past the ordered numbers a random one is taken, so a directory filled with the first names
// costs no more than they do.
TEST(MoveAside, TakesARandomNumberOnceTheOrderedOnesAreTaken) {
  CopiesDirectory d;
  write_text(d / "hooks", "planted\n");
  for (int number = 1; number <= 3; ++number) write_text(d / ("hooks.aside-" + std::to_string(number)), "taken\n");
  auto moved = move_aside(d.fd.get(), "hooks", "hooks.aside", 3);
  ASSERT_TRUE(moved) << moved.error().display();
  ASSERT_TRUE(*moved);
  EXPECT_TRUE((*moved)->starts_with("hooks.aside-")) << **moved;
  EXPECT_FALSE(fs::exists(d / "hooks"));
  EXPECT_EQ(d.names().size(), 4u);
  EXPECT_EQ(read_text(d / **moved), "planted\n");
}

/// What stood at the name before `replace_keeping`.
enum class Before { Missing, KivsText, OtherText, TextKeptBefore, Link };

// A replacement puts what stood at the name in a kept copy at once and looks at it there: kiv's
// own text goes, bytes an earlier copy holds go with that copy named, anything else stays as
// the copy; a link is kept as a link, its target never read or touched.
TEST(ReplaceKeeping, KeepsWhatStoodAtTheNameUnlessItIsKivsOwnOrKeptAlready) {
  struct Case {
    const char* description;
    Before before;
    std::optional<KeptCopy> expected;
  };
  const std::vector<Case> cases = {
      {"nothing there", Before::Missing, std::nullopt},
      {"kiv's own text", Before::KivsText, std::nullopt},
      {"an edit", Before::OtherText, KeptCopy{"f.replaced-2", true}},
      {"an edit kept before", Before::TextKeptBefore, KeptCopy{"f.replaced-1", false}},
      {"a link", Before::Link, KeptCopy{"f.replaced-2", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    CopiesDirectory d;
    write_text(d / "f.replaced-1", "edited\n");
    write_text(d / "target", "precious\n");
    switch (c.before) {
      case Before::Missing: break;
      case Before::KivsText: write_text(d / "f", "kiv's old\n"); break;
      case Before::OtherText: write_text(d / "f", "edited again\n", 0640); break;
      case Before::TextKeptBefore: write_text(d / "f", "edited\n"); break;
      case Before::Link: fs::create_symlink(d / "target", d / "f"); break;
    }
    auto replaced = replace_keeping(d.fd.get(), "f", "kiv's new\n", 0644, "f.replaced", 1024,
                                    [](std::string_view text) { return text == "kiv's old\n"; });
    ASSERT_TRUE(replaced) << replaced.error().display();
    EXPECT_EQ(*replaced, c.expected);
    EXPECT_FALSE(fs::is_symlink(d / "f"));
    EXPECT_EQ(read_text(d / "f"), "kiv's new\n");
    EXPECT_EQ(test_support::mode_of(d / "f"), 0644u);
    EXPECT_EQ(read_text(d / "f.replaced-1"), "edited\n");
    EXPECT_EQ(read_text(d / "target"), "precious\n");
    std::set<std::string> names = {"f", "f.replaced-1", "target"};
    if (c.expected && c.expected->made) names.insert(c.expected->name);
    EXPECT_EQ(d.names(), names);
    if (c.before == Before::OtherText) {
      EXPECT_EQ(read_text(d / "f.replaced-2"), "edited again\n");
      EXPECT_EQ(test_support::mode_of(d / "f.replaced-2"), 0640u);
    }
    if (c.before == Before::Link) {
      EXPECT_EQ(fs::read_symlink(d / "f.replaced-2"), d / "target");
    }
  }
}

// A program that holds the file open and writes after the replacement writes into the kept
// copy: what it wrote is never lost with a file that is gone.
TEST(ReplaceKeeping, AWriterStillHoldingTheReplacedFileWritesIntoTheCopy) {
  CopiesDirectory d;
  write_text(d / "f", "first line\n");
  UniqueFd writer(open((d / "f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer);
  auto replaced = replace_keeping(d.fd.get(), "f", "kiv's\n", std::nullopt, "f.replaced", 1024,
                                  [](std::string_view) { return false; });
  ASSERT_TRUE(replaced) << replaced.error().display();
  ASSERT_EQ(*replaced, (std::optional<KeptCopy>(KeptCopy{"f.replaced-1", true})));
  ASSERT_EQ(write(writer.get(), "second line\n", 12), 12);
  EXPECT_EQ(read_text(d / "f.replaced-1"), "first line\nsecond line\n");
  EXPECT_EQ(read_text(d / "f"), "kiv's\n");
}

}  // namespace
}  // namespace kiv
