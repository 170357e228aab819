/*
 * Tests two ways of following symbolic links. `resolve_path_links` takes an absolute path and
 * splits it into the part that exists, the part that is missing and the links met on the way.
 * `CanonicalPaths` gives the same answers as the standard library's canonical form, but remembers
 * what it has looked up, so one instance can go on answering from an older state of the disk.
 */
#include "util/path_links.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::TempDir;

TEST(ResolvePathLinks, ReportsEveryLinkOnTheWayAndWhatIsMissing) {
  TempDir temp;
  // The temporary directory may itself lie behind a link, which would otherwise show up in `links`
  // and change the expected paths.
  const std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "real/inner");
  std::filesystem::create_directories(base / "ws");
  // safe -> ws/hop (a link inside the workspace) -> real
  std::filesystem::create_directory_symlink(base / "ws/hop", base / "safe");
  // A relative target counts from the directory holding the link: "../real" seen from `ws` is
  // `base/real`.
  std::filesystem::create_directory_symlink("../real", base / "ws/hop");
  // `safe` leads to `ws/hop`, which leads to `real`; `inner` exists there and `new` does not. The
  // walk stops at `new` and keeps "new/deeper" as the missing part, with the links listed in the
  // order they were met.
  auto resolved = resolve_path_links(base / "safe/inner/new/deeper");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().display();
  EXPECT_EQ(resolved->existing, base / "real/inner");
  EXPECT_EQ(resolved->missing, std::filesystem::path("new/deeper"));
  EXPECT_EQ(resolved->links, (std::vector<std::filesystem::path>{base / "safe", base / "ws/hop"}));
  EXPECT_EQ(resolved->resolved(), base / "real/inner/new/deeper");
}

TEST(ResolvePathLinks, PlainPathsAndFailures) {
  TempDir temp;
  const std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "a/b");
  auto plain = resolve_path_links(base / "a/./x/../b");
  // "x" is missing, so the ".." after it cannot be resolved.
  EXPECT_EQ(plain.error().os_code, EINVAL);
  // The trailing slash leaves no empty last component in the result.
  auto exact = resolve_path_links(base / "a/b/");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->resolved(), base / "a/b");
  EXPECT_TRUE(exact->links.empty());
  test_support::write_text(base / "file", "");
  EXPECT_EQ(resolve_path_links(base / "file/x").error().os_code, ENOTDIR);
  std::filesystem::create_symlink("loop", base / "loop");
  EXPECT_EQ(resolve_path_links(base / "loop").error().os_code, ELOOP);
  // A relative path is refused here, whereas `CanonicalPaths` resolves one against the working
  // directory.
  EXPECT_EQ(resolve_path_links("relative").error().os_code, EINVAL);
}

// Uses std::filesystem::canonical as the reference for both results and error codes, so a case
// needs no expected value of its own. To cover another shape of path, add its text to `cases`.
TEST(CanonicalPaths, AgreesWithTheLibrarysCanonicalForm) {
  TempDir temp;
  const std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "real/inner");
  std::filesystem::create_directories(base / "other");
  test_support::write_text(base / "real/file", "");
  std::filesystem::create_directory_symlink("real", base / "relative");
  std::filesystem::create_directory_symlink(base / "relative/inner", base / "absolute");
  std::filesystem::create_directory_symlink("../other", base / "real/up");
  std::filesystem::create_symlink("file", base / "real/file-link");
  std::filesystem::create_symlink("missing", base / "dangling");
  std::filesystem::create_symlink("loop", base / "loop");
  // Several cases go wrong if ".." is removed as text before links are followed. "absolute/.."
  // leads through `relative/inner` to `real/inner`, so its parent is `real`, not `base`. Likewise
  // "relative/up/../real" goes to `other`, up to `base` and then to `real`.
  const std::vector<std::string> cases = {
      "real",
      "relative/inner",
      "absolute",
      "absolute/..",
      "relative/up",
      "relative/up/../real",
      "real/./inner/",
      "real/file-link",
      "real/file",
      "real/file/",
      "real/file/..",
      "real/missing",
      "dangling",
      "loop",
      "relative/file-link/x",
      ".",
      "real/inner/../../other",
  };
  CanonicalPaths paths;
  // Twice through: the second round answers from what the first one learnt.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& text : cases) {
      const std::filesystem::path path = base / text;
      std::error_code error;
      const std::filesystem::path expected = std::filesystem::canonical(path, error);
      auto resolved = paths.resolve(path);
      if (error) {
        ASSERT_FALSE(resolved.has_value()) << text << " gave " << resolved->string();
        // The kind of failure must agree as well, not just the fact that both failed.
        EXPECT_EQ(resolved.error().os_code, error.value()) << text;
      } else {
        ASSERT_TRUE(resolved.has_value()) << text << ": " << resolved.error().display();
        EXPECT_EQ(*resolved, expected) << text;
      }
    }
  }
  EXPECT_EQ(paths.resolve("").error().os_code, ENOENT);
  // On failure this variant hands back the path it was given.
  EXPECT_EQ(paths.resolve_or_self(base / "real/missing"), base / "real/missing");
}

TEST(CanonicalPaths, RemembersWhatExistedAndLooksAgainForWhatDidNot) {
  TempDir temp;
  const std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "first");
  std::filesystem::create_directories(base / "second");
  std::filesystem::create_directory_symlink("first", base / "link");
  CanonicalPaths paths;
  ASSERT_EQ(paths.resolve(base / "link").value(), base / "first");
  // Asked before `first/new` exists. Were this failure remembered, the lookup after its creation
  // below would still fail.
  EXPECT_EQ(paths.resolve(base / "link/new").error().os_code, ENOENT);

  // The link is read once: a new target is not seen by the same instance, a fresh one sees it.
  std::filesystem::remove(base / "link");
  std::filesystem::create_directory_symlink("second", base / "link");
  std::filesystem::create_directories(base / "first/new");
  // Shows both halves at once: the remembered link still leads to `first`, and `new`, missing
  // before, is now found there.
  EXPECT_EQ(paths.resolve(base / "link/new").value(), base / "first/new");
  EXPECT_EQ(CanonicalPaths().resolve(base / "link").value(), base / "second");
}

TEST(CanonicalPaths, RelativePathsStartAtTheWorkingDirectory) {
  TempDir temp;
  const std::filesystem::path base = std::filesystem::canonical(temp.path());
  std::filesystem::create_directories(base / "inner");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(base);
  CanonicalPaths paths;
  auto parent = paths.resolve("inner/..");
  auto inner = paths.resolve("inner");
  // The working directory belongs to the whole process, so it is put back before the results are
  // checked; `value()` may throw on an error.
  std::filesystem::current_path(previous);
  EXPECT_EQ(parent.value(), base);
  EXPECT_EQ(inner.value(), base / "inner");
}

}  // namespace
}  // namespace kiv
