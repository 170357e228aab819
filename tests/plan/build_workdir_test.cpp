/*
 * Checks how a working directory becomes a container name and a pair of host and container paths.
 * A name is built from a readable slug of the base path, which for a linked worktree is its main
 * repository, and a hash suffix of start time and process id. The slug and suffix tests use fixed
 * tables, and one test starts many threads to show that simultaneous runs get different names. The
 * path tests use temporary directories, symbolic links and real git repositories.
 */
#include "plan/build_workdir.h"

#include <unistd.h>

#include <latch>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Expected suffixes depend on the exact nanosecond, so the clock's duration must be able to hold
// it. With a coarser clock the cast would truncate and the table values would no longer match.
Clock::time_point at_nanoseconds(std::int64_t nanoseconds) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

TEST(WorkspaceSlug, FollowsTheNamingRule) {
  struct Case {
    std::string base;
    std::string slug;
  };
  const std::string sixty_a(60, 'a');
  // The last three named components are lowercased, other characters become single dashes, and the
  // result is cut at 40 characters. "/srv/" with sixty letters keeps "srv-" plus 36 of them. "."
  // and ".." are dropped rather than resolved, so "/x/./y/../z" still contains y. When nothing
  // usable is left, the slug is "work".
  std::vector<Case> cases = {
      {"/home/u/My Project", "home-u-my-project"},
      {"/srv/caf\xc3\xa9", "srv-caf"},
      {"/", "work"},
      {"/a/b/c/d", "b-c-d"},
      {"/a/b/c/d/e/f", "d-e-f"},
      {"/tmp/___", "tmp"},
      {"/srv/" + sixty_a, "srv-" + std::string(36, 'a')},
      // The cut ends in "-", which goes as well.
      {"/" + std::string(39, 'x') + "/yy", std::string(39, 'x')},
      {"/x/./y/../z", "x-y-z"},
      {"/___/...", "work"},
      {"/Srv/Data.V2", "srv-data-v2"},
      {"/srv/bad\xff", "srv-bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_slug(c.base), c.slug) << c.base;
}

TEST(ContainerName, SuffixIsTheLowThirtyTwoBitsOfSipHash13) {
  struct Case {
    std::string description;
    std::int64_t nanoseconds;
    std::uint32_t process_id;
    std::string suffix;
  };
  // Independently computed SipHash-1-3 (zero key) values of the 20-byte layout.
  const std::vector<Case> cases = {
      {"a time of these days", 1700000000123456789, 4242, "eceed94b"},
      {"the smallest time and id", 1, 1, "dc100fcd"},
      {"the epoch", 0, 0, "95c400b0"},
      {"before the epoch the time counts as zero", -5, 0, "95c400b0"},
      {"zero-padded to eight digits", 1700000000123456789, 278, "000b4353"},
      // Two runs in the same nanosecond whose digests share their low 16 bits.
      {"one of two runs at once", 1700000000123456789, 1074, "6eae72b5"},
      {"the other of two runs at once", 1700000000123456789, 1220, "5ac272b5"},
  };
  // The suffix is eight lowercase hex digits, so small values need their leading zeros, as in
  // "000b4353". Two table entries both end in "72b5": a suffix of four digits would have given
  // those runs the same name. Because the values are written out, a change to what is hashed fails
  // here.
  for (const Case& c : cases) {
    EXPECT_EQ(container_name_suffix(at_nanoseconds(c.nanoseconds), c.process_id), c.suffix) << c.description;
  }
}

TEST(ContainerName, JoinsSlugAndSuffix) {
  EXPECT_EQ(make_container_name("home-u-my-project", at_nanoseconds(1700000000123456789), 4242),
            "kiv-home-u-my-project-eceed94b");
  // With the real clock the suffix is unknown, so just its shape is matched.
  std::string name = make_container_name(workspace_slug("/home/u/My Project"), Clock::now(), 77);
  EXPECT_TRUE(std::regex_match(name, std::regex("kiv-home-u-my-project-[0-9a-f]{8}"))) << name;
}

TEST(ContainerName, SixtyFourRunsStartedAtOnceInOneWorkspaceGetDistinctNames) {
  // Each thread stands for a run of its own process, and all read the clock at the same moment.
  constexpr std::size_t RUNS = 64;
  const std::string slug = workspace_slug("/home/u/project");
  const std::uint32_t first_process = static_cast<std::uint32_t>(getpid());
  std::vector<std::string> names(RUNS);
  // The latch count must equal the number of threads, since each one waits until all have arrived.
  // With fewer threads the test would hang.
  std::latch start(RUNS);
  {
    // The block joins the threads, as jthread does on destruction, before names is read. The
    // vector already has its full size, so threads write separate elements and need no lock.
    std::vector<std::jthread> runs;
    for (std::size_t i = 0; i < RUNS; ++i) {
      runs.emplace_back([&, i] {
        start.arrive_and_wait();
        // Clock readings may coincide, but the process ids differ by i, so the hashed inputs are
        // distinct.
        names[i] = make_container_name(slug, Clock::now(), first_process + static_cast<std::uint32_t>(i));
      });
    }
  }
  const std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), RUNS) << fmt::format("{}", fmt::join(names, "\n"));
}

TEST(ResolveWorkdir, KeepsTheGivenPathForTheContainer) {
  test_support::TempDir temp;
  fs::path real = fs::canonical(temp.path()) / "real";
  fs::create_directories(real);
  fs::create_symlink(real, temp / "link");

  CanonicalPaths paths;
  auto resolved = resolve_workdir(temp / "link", paths);
  ASSERT_TRUE(resolved.has_value());
  // The host side is the resolved directory, while the container side keeps the spelling the user
  // gave, here the link.
  EXPECT_EQ(resolved->workspace_host, real);
  EXPECT_EQ(resolved->workdir, (temp / "link").string());

  auto missing = resolve_workdir(temp / "gone", paths);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "workdir resolve error: " + (temp / "gone").string() + ": No such file or directory (os error 2)");
}

TEST(ContainerNameBase, LinkedWorktreeUsesItsMainRepository) {
  test_support::TempDir temp;
  fs::path main = fs::canonical(temp.path()) / "main";
  test_support::make_repository(main);
  test_support::git(main, {"worktree", "add", "-q", "../linked"});
  fs::path linked = fs::canonical(temp.path()) / "linked";
  fs::create_directories(main / "sub");

  EXPECT_EQ(container_name_base(linked, query_git_repository(linked)), main);
  EXPECT_EQ(container_name_base(main / "sub", query_git_repository(main / "sub")),
            main / "sub");  // an ordinary checkout: itself
  // Relies on the temporary directory not lying inside a git checkout.
  EXPECT_EQ(container_name_base(temp.path(), query_git_repository(temp.path())), temp.path());  // outside git: itself
}

}  // namespace
}  // namespace kiv
