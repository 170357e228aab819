/*
 * Checks the life of agent runtime generations in a cache directory: finding which ones containers
 * mount, removing those nobody needs, and publishing a new one by switching the `current` and
 * `previous` selection files. The fixture builds a store by hand and a fake podman script that
 * answers from text files, so each test decides what is mounted, leased, locked or selected. An
 * update begins with a candidate directory, fills it, publishes it and then cleans up. The last
 * tests kill or fail a publication at each disk synchronisation in turn, and run lease holders
 * against updates.
 */
#include "cmd/update_agents/runtime_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "agent_runtime/runtime_manifest_json.h"
#include "agent_runtime/runtime_publish.h"
#include "cmd/update_agents/runtime_references.h"
#include "crypto/sha256.h"
#include "support/fake_podman.h"
#include "support/flock_holder.h"
#include "util/temporary_file.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::FlockHolder;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Whole seconds, so a file time computed from it by `set_age` is exact with zero nanoseconds.
const auto fixed_now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

/// One container as `podman container inspect` prints it, with the given mount sources.
std::string inspection(const std::string& name, const std::string& status, const std::vector<std::string>& sources) {
  // A comma goes before every mount but the first, so no sources give `[]` and two give
  // `[{...},{...}]`. Names and paths are pasted in without JSON escaping and must not hold quotes
  // or backslashes.
  std::string mounts;
  for (const std::string& source : sources) {
    mounts += std::string(mounts.empty() ? "" : ",") + R"({"Type":"bind","Source":")" + source +
              R"(","Destination":"/x","RW":false})";
  }
  // `Running` is false whatever the status says; the tests look at the status text.
  return R"([{"Id":"abc","Name":")" + name + R"(","State":{"Status":")" + status + R"(","Running":false},"Mounts":[)" +
         mounts + "]}]\n";
}

/// A cache directory with a store, a fake podman that lists the containers written with
/// `add_container`, and a clock fixed at `fixed_now`.
class RuntimeCleanup : public test_support::FakePodmanTest {
 protected:
  void SetUp() override {
    fs::create_directories(temp_ / "cache");
    // Resolved to its real path, because mount sources are resolved through symbolic links and the
    // expected roots are compared as paths. A temporary directory that is itself reached through a
    // link would otherwise fail the comparisons.
    cache_ = fs::canonical(temp_ / "cache");
    store_ = cache_ / "agent-runtimes";
    fs::create_directories(store_);
    fs::create_directories(temp_ / "containers");
    // Starts empty, meaning no containers; `add_container` reads this file before adding to it.
    write_text(temp_ / "containers" / "ps", "");
    // `ps` prints the listing. `container exists X` ends with the result of testing for the file
    // `exists-X`, as a bare `exit` passes on the last status. Any other `container` call prints
    // `inspect-X`, or complains on standard error and exits with 125 when there is no such file.
    install_script("dir=\"" + (temp_ / "containers").string() +
                   "\"\n"
                   "case \"$1\" in\n"
                   "  ps) cat \"$dir/ps\" ;;\n"
                   "  container) [[ $2 == exists ]] && { [[ -f $dir/exists-$3 ]]; exit; }\n"
                   "    [[ -f $dir/inspect-$3 ]] || { echo \"Error: no such container $3\" >&2; exit 125; }\n"
                   "    cat \"$dir/inspect-$3\" ;;\n"
                   "esac\n");
  }

  PodmanHost podman() const {
    // `this->` is needed because the new variable `host` already hides the method of that name
    // here.
    PodmanHost host = this->host();
    host.facts.now = [] { return fixed_now; };
    return host;
  }

  void add_container(const std::string& id, const std::string& name, const std::string& status,
                     const std::vector<std::string>& sources) {
    // Rewrites the listing with the new id at its end, so containers are listed in the order the
    // tests add them. Tests that index the usages rely on that.
    write_text(temp_ / "containers" / "ps", read_text(temp_ / "containers" / "ps") + id + "\n");
    write_text(temp_ / "containers" / ("inspect-" + id), inspection(name, status, sources));
  }

  /// A generation directory with its four runtime directories.
  fs::path make_generation(const std::string& name) const {
    const fs::path generation = store_ / name;
    for (std::string_view runtime : runtime_directory_names) fs::create_directories(generation / runtime);
    return generation;
  }

  /// A generation that looks like an install candidate whose marker was touched `age` ago.
  fs::path make_candidate(const std::string& name, std::chrono::seconds age) const {
    const fs::path generation = make_generation(name);
    write_text(generation / ".installing", "");
    // Comes after the write, which would itself set the file's time to the real present.
    set_age(generation / ".installing", age);
    return generation;
  }

  static void set_age(const fs::path& path, std::chrono::seconds age) {
    // An age of 600 gives a time 600 seconds before `fixed_now`; a negative age such as -30 puts
    // the marker 30 seconds into the future.
    const auto when = std::chrono::duration_cast<std::chrono::seconds>(fixed_now.time_since_epoch()) - age;
    const timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
    // Sets access and modification time alike. A failed ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  void select(std::string_view selection, const std::string& name) const {
    // A selection is a small file holding the generation's directory name and a newline.
    write_text(store_ / selection, name + "\n", 0600);
  }

  RuntimeUpdate begin() const {
    // Turns a failure into an exception, since the ASSERT macros cannot be used in a function that
    // returns a value.
    auto update = begin_runtime_update(cache_);
    if (!update) throw std::runtime_error(update.error().message);
    return std::move(*update);
  }

  fs::path cache_;
  fs::path store_;
};

// File names only, each followed by a space: one path gives `generation-Age600 ` and an empty list
// gives the empty string.
std::string paths(const std::vector<fs::path>& list) {
  std::string text;
  for (const fs::path& path : list) text += path.filename().string() + " ";
  return text;
}

TEST_F(RuntimeCleanup, NoContainersMeansNoReferencesAndOnePodmanCall) {
  auto usages = find_runtime_references(podman(), cache_);
  ASSERT_TRUE(usages.has_value()) << usages.error().message;
  EXPECT_TRUE(usages->empty());
  // The exact call list shows that nothing is inspected when the listing is empty. `--all` matters
  // because stopped containers keep their mounts too.
  EXPECT_EQ(calls(), std::vector<std::string>{"ps --all --quiet --no-trunc"});
}

TEST_F(RuntimeCleanup, ReferencesAreTheGenerationsAndTheLegacyLayoutThatContainersMount) {
  const fs::path generation = make_generation("generation-Aaaaa1");
  make_generation("generation-Bbbbb2");
  fs::create_directories(cache_ / "claude-install");
  fs::create_directory_symlink(store_ / "generation-Bbbbb2", temp_ / "link-to-b");
  // An exited container still counts as a user, and `/etc/hosts` lies outside the cache and adds
  // nothing.
  add_container("c1", "stopped-one", "exited", {(generation / "pnpm-home").string(), "/etc/hosts"});
  // None of these four sources names a generation: the store itself, a file directly in it, a
  // relative path and an empty string. The container must therefore not appear at all, which
  // leaves three usages out of four containers.
  add_container("c2", "nothing-here", "running",
                {store_.string(), (store_ / "cleanup.lock").string(), "relative/path", ""});
  // Mounted through a link outside the store; the reference has to be the generation the link
  // leads to.
  add_container("c3", "linked", "running", {(temp_ / "link-to-b" / "codex-install").string()});
  // A directory of the legacy layout stands for the cache directory as its root, so this container
  // has two roots.
  add_container("c4", "legacy", "running", {(cache_ / "claude-install").string(), (generation).string()});

  auto usages = find_runtime_references(podman(), cache_);
  ASSERT_TRUE(usages.has_value()) << usages.error().message;
  ASSERT_EQ(usages->size(), 3u);
  EXPECT_EQ((*usages)[0].container.name, "stopped-one");
  EXPECT_EQ((*usages)[0].container.state.status, "exited");
  // The root is the whole generation although only its `pnpm-home` is mounted, since a generation
  // is kept or removed as one.
  EXPECT_EQ((*usages)[0].roots, (std::set<fs::path>{generation}));
  EXPECT_EQ((*usages)[1].container.name, "linked");
  EXPECT_EQ((*usages)[1].roots, (std::set<fs::path>{store_ / "generation-Bbbbb2"}));
  EXPECT_EQ((*usages)[2].roots, (std::set<fs::path>{cache_, generation}));
}

TEST_F(RuntimeCleanup, AContainerGoneSinceTheListingIsSkipped) {
  add_container("c1", "kept", "running", {(make_generation("generation-Aaaaa1") / "pnpm-home").string()});
  // `vanished` is listed but has neither an `inspect-` nor an `exists-` file, so inspecting it
  // fails and podman then says it does not exist. Only that pair of answers lets the scan pass
  // over a container.
  write_text(temp_ / "containers" / "ps", "vanished\nc1\n");
  auto usages = find_runtime_references(podman(), cache_);
  ASSERT_TRUE(usages.has_value()) << usages.error().display();
  ASSERT_EQ(usages->size(), 1u);
  EXPECT_EQ((*usages)[0].container.name, "kept");
}

TEST_F(RuntimeCleanup, ScanFailuresEndTheScan) {
  // Podman cannot inspect a container that it says still exists.
  write_text(temp_ / "containers" / "ps", "stuck\n");
  // Now podman fails to inspect the container yet says it exists. Its mounts are unknown, so the
  // scan must end with an error rather than treat them as absent.
  write_text(temp_ / "containers" / "exists-stuck", "");
  auto stuck = find_runtime_references(podman(), cache_);
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error().message, "podman container inspect stuck failed: Error: no such container stuck");

  write_text(temp_ / "containers" / "ps", "two\n");
  // Valid JSON, but with no container in it.
  write_text(temp_ / "containers" / "inspect-two", "[]");
  auto empty = find_runtime_references(podman(), cache_);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "expected one inspected container for two");

  // Column 25 is the brace that closes the object: only there is it certain that `State` does not
  // appear.
  write_text(temp_ / "containers" / "inspect-two", R"([{"Name":"x","Mounts":[]}])");
  auto unreadable = find_runtime_references(podman(), cache_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, "missing field `State` at line 1 column 25");

  PodmanHost missing = podman();
  // A path inside the temporary directory where nothing was installed, so the program cannot be
  // started.
  missing.program = (temp_ / "no-podman").string();
  auto not_found = find_runtime_references(missing, cache_);
  ASSERT_FALSE(not_found.has_value());
  EXPECT_EQ(not_found.error().message, missing.program + " does not exist");
}

TEST_F(RuntimeCleanup, InstallCandidatesAreJudgedByMarkerTypeAndLockWhateverTheirAge) {
  // The caller holds the update lock, so no update of these candidates runs: however recent
  // their marker, only an installer still holding it keeps one.
  struct Case {
    const char* name;
    // Builds the generation in the state under test; it is given the full path but passes on only
    // the last part, as the helpers add the store themselves.
    std::function<void(const fs::path&)> prepare;
    bool removed;
  };
  const Case cases[] = {
      {"generation-Age000", [this](const fs::path& g) { make_candidate(g.filename(), std::chrono::seconds(0)); }, true},
      {"generation-Age600", [this](const fs::path& g) { make_candidate(g.filename(), std::chrono::seconds(600)); },
       true},
      {"generation-Future", [this](const fs::path& g) { make_candidate(g.filename(), std::chrono::seconds(-30)); },
       true},
      {"generation-DirMrk",
       [this](const fs::path& g) {
         make_generation(g.filename());
         // A directory bearing the marker's name is no marker file an installer could have left,
         // so the generation is kept.
         fs::create_directory(g / ".installing");
       },
       false},
  };
  for (const Case& item : cases) {
    const fs::path generation = store_ / item.name;
    item.prepare(generation);
    // A new report for each case, since the calls add to the one they are given.
    CleanupReport report;
    auto judged = reap_installing_generation(generation, report);
    ASSERT_TRUE(judged.has_value()) << item.name << ": " << judged.error().message;
    // True means the generation was dealt with as a candidate and entered in the report, whether
    // kept or removed. False, further below, means it has no marker and is for others to judge.
    EXPECT_TRUE(*judged) << item.name;
    EXPECT_EQ(paths(report.removed), item.removed ? std::string(item.name) + " " : "") << item.name;
    EXPECT_EQ(paths(report.kept), item.removed ? "" : std::string(item.name) + " ") << item.name;
    EXPECT_EQ(fs::exists(generation), !item.removed) << item.name;
  }

  // A marker that a live installer holds is kept; without a marker it is no candidate.
  const fs::path busy = make_candidate("generation-Busy01", std::chrono::seconds(3600));
  // Holds a shared lock on the marker for as long as this object lives, standing in for an
  // installer at work. An hour-old marker shows that age does not outweigh the lock.
  FlockHolder installer(busy / ".installing", "-s");
  CleanupReport report;
  auto judged = reap_installing_generation(busy, report);
  ASSERT_TRUE(judged.has_value());
  EXPECT_TRUE(*judged);
  EXPECT_EQ(paths(report.kept), "generation-Busy01 ");
  const fs::path plain = make_generation("generation-Plain1");
  auto not_candidate = reap_installing_generation(plain, report);
  ASSERT_TRUE(not_candidate.has_value());
  EXPECT_FALSE(*not_candidate);
}

TEST_F(RuntimeCleanup, AFailedUpdateRemovesItsOwnAndEveryOtherUnpublishedCandidateNothingUses) {
  const fs::path abandoned = make_candidate("generation-Aband1", std::chrono::seconds(10));
  const fs::path busy = make_candidate("generation-Busy01", std::chrono::seconds(10));
  const fs::path mounted = make_candidate("generation-Mount1", std::chrono::seconds(3600));
  // No marker, no manifest and not selected: nothing says it was ever published, so it goes like
  // an abandoned candidate.
  const fs::path unmarked = make_generation("generation-NoMrk1");
  const fs::path unmarked_leased = make_generation("generation-NoMrk2");
  const fs::path current = make_generation("generation-Curr01");
  const fs::path previous = make_generation("generation-Prev01");
  const fs::path retired = make_generation("generation-Retir1");
  // A manifest alone marks a generation as once published and protects it here, although neither
  // selection names it. Its presence is enough; the content is an empty object.
  write_text(retired / "runtime-manifest.json", "{}");
  select("current", "generation-Curr01");
  select("previous", "generation-Prev01");
  fs::create_directories(cache_ / "pnpm-home");
  // The container has exited, yet its mount still protects the candidate.
  add_container("c1", "uses-candidate", "exited", {(mounted / "pnpm-home").string()});
  FlockHolder installer(busy / ".installing", "-s");
  write_text(unmarked_leased / ".lease", "");
  // The lease protects this generation, which is otherwise in the same state as `unmarked`.
  FlockHolder run(unmarked_leased / ".lease", "-s");

  RuntimeUpdate update = begin();
  {
    // While the update holds its marker, its own candidate is one an installer holds.
    auto report = clean_incomplete_runtimes(update, podman());
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->removed, (std::vector<fs::path>{abandoned, unmarked}));
    EXPECT_TRUE(fs::exists(update.candidate()));
    // Searched for instead of compared as a whole list, because the candidate's name is not known
    // beforehand and decides its place among the others.
    EXPECT_NE(std::find(report->kept.begin(), report->kept.end(), update.candidate()), report->kept.end());
  }
  // From here on nothing holds the update's own marker, so its candidate looks like any other
  // abandoned one and the second pass removes it.
  update.release_candidate_marker();
  auto report = clean_incomplete_runtimes(update, podman());
  ASSERT_TRUE(report.has_value()) << report.error().message;
  // The abandoned and the unmarked generation went in the first pass, so the update's own
  // candidate is all that is left to remove.
  EXPECT_EQ(report->removed, (std::vector<fs::path>{update.candidate()}));
  // A candidate mounted by a container is kept without testing its marker's lock (which
  // nothing holds here, so a test would have removed it).
  EXPECT_EQ(report->kept, (std::vector<fs::path>{busy, mounted, unmarked_leased}));
  for (const fs::path& gone : {abandoned, unmarked, update.candidate()}) EXPECT_FALSE(fs::exists(gone)) << gone;
  // What the store says is published, or was once, stays, and so does the legacy layout.
  for (const fs::path& stays : {current, previous, retired, cache_ / "pnpm-home"}) {
    EXPECT_TRUE(fs::exists(stays)) << stays;
  }
}

TEST_F(RuntimeCleanup, AFailedUpdateRemovesNothingWhenItCannotTellWhatIsPublished) {
  const fs::path abandoned = make_candidate("generation-Aband1", std::chrono::seconds(10));
  make_generation("generation-Curr01");
  select("current", "generation-Curr01");
  // Not the name of a generation in the store, so the file cannot say which one must be kept.
  select("previous", "../elsewhere");
  RuntimeUpdate update = begin();
  // With the marker free, the unreadable selection is the only thing that keeps the update's own
  // candidate below.
  update.release_candidate_marker();
  auto report = clean_incomplete_runtimes(update, podman());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message, "invalid agent runtime generation selection");
  EXPECT_TRUE(fs::exists(abandoned));
  EXPECT_TRUE(fs::exists(update.candidate()));
}

TEST_F(RuntimeCleanup, GenerationCleanupKeepsWhatIsSelectedMountedInstallingOrLeased) {
  const fs::path current = make_generation("generation-Curr01");
  const fs::path previous = make_generation("generation-Prev01");
  const fs::path mounted = make_generation("generation-Mount1");
  const fs::path leased = make_generation("generation-Lease1");
  // Complete but neither selected, mounted nor leased. This cleanup removes such a generation,
  // whereas the one after a failed update leaves those with a manifest alone.
  const fs::path retired = make_generation("generation-Retir1");
  const fs::path abandoned = make_candidate("generation-Young1", std::chrono::seconds(10));
  const fs::path installing = make_candidate("generation-Busy01", std::chrono::seconds(10));
  select("current", "generation-Curr01");
  select("previous", "generation-Prev01");
  // A plain file under a generation's name. It is neither removed nor listed as kept, as the exact
  // comparison of both lists below shows.
  write_text(store_ / "generation-NotDir", "");
  add_container("c1", "old-run", "exited", {(mounted / "claude-install").string()});
  write_text(leased / ".lease", "");
  FlockHolder run(leased / ".lease", "-s");
  FlockHolder installer(installing / ".installing", "-s");

  RuntimeUpdate update = begin();
  auto report = clean_runtime_generations(update, podman());
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_EQ(report->removed, (std::vector<fs::path>{retired, abandoned}));
  std::vector<fs::path> kept = {current, previous, mounted, leased, installing, update.candidate()};
  // The report is ordered by path, and the place of the update's candidate in it varies with its
  // name.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(report->kept, kept);
  EXPECT_FALSE(fs::exists(retired));
  EXPECT_FALSE(fs::exists(abandoned));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(store_ / "generation-NotDir"));
}

TEST_F(RuntimeCleanup, GenerationCleanupNeedsValidSelectionsAndRemovesNothingOtherwise) {
  const fs::path retired = make_generation("generation-Retir1");
  RuntimeUpdate update = begin();
  // The store has generations but no `current` file. Removing everything unselected would then
  // remove them all, so the cleanup refuses.
  auto without_current = clean_runtime_generations(update, podman());
  ASSERT_FALSE(without_current.has_value());
  EXPECT_EQ(without_current.error().message, "cannot clean runtimes without a current generation");

  make_generation("generation-Curr01");
  select("current", "generation-Curr01");
  // `current` is now valid, so the refusal must come from `previous` alone.
  select("previous", "../elsewhere");
  auto invalid_previous = clean_runtime_generations(update, podman());
  ASSERT_FALSE(invalid_previous.has_value());
  EXPECT_EQ(invalid_previous.error().message, "invalid agent runtime generation selection");
  EXPECT_TRUE(fs::exists(retired));
}

TEST_F(RuntimeCleanup, LegacyDirectoriesGoTogetherUnlessMountedOrLeased) {
  make_generation("generation-Curr01");
  select("current", "generation-Curr01");
  // Two real directories of the legacy layout with something in them; the third, `codex-install`,
  // is made a link below.
  for (const char* name : {"pnpm-home", "claude-install"}) fs::create_directories(cache_ / name / "data");
  fs::create_directories(temp_ / "elsewhere");
  fs::create_directory_symlink(temp_ / "elsewhere", cache_ / "codex-install");
  RuntimeUpdate update = begin();

  // Only `claude-install` is mounted, but `pnpm-home` has to stay with it: the legacy directories
  // are kept or removed as a set.
  add_container("c1", "legacy-run", "exited", {(cache_ / "claude-install").string()});
  auto mounted = clean_runtime_generations(update, podman());
  ASSERT_TRUE(mounted.has_value()) << mounted.error().message;
  std::vector<fs::path> kept = {cache_ / "claude-install", cache_ / "pnpm-home", store_ / "generation-Curr01",
                                update.candidate()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(mounted->kept, kept);
  EXPECT_TRUE(mounted->removed.empty());

  // Emptying the listing takes the mount away, so only the lease below still protects the
  // directories.
  write_text(temp_ / "containers" / "ps", "");
  {
    // One lease file in the store covers the whole legacy layout, which has no generation
    // directory to hold its own. The inner block ends the lease before the last cleanup.
    FlockHolder run(store_ / "legacy.lease", "-s");
    auto leased = clean_runtime_generations(update, podman());
    ASSERT_TRUE(leased.has_value());
    EXPECT_TRUE(leased->removed.empty());
    EXPECT_TRUE(fs::exists(cache_ / "pnpm-home"));
  }
  auto free = clean_runtime_generations(update, podman());
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->removed, (std::vector<fs::path>{cache_ / "claude-install", cache_ / "pnpm-home"}));
  EXPECT_FALSE(fs::exists(cache_ / "pnpm-home"));
  // The link is neither removed nor reported, and its target is untouched.
  EXPECT_TRUE(fs::is_symlink(cache_ / "codex-install"));
  EXPECT_TRUE(fs::exists(temp_ / "elsewhere"));
}

/// A candidate filled with one file and the manifest describing it.
RuntimeManifest fill_candidate(const RuntimeUpdate& update, const std::string& content) {
  // Mode 0644 is the 420 in the inventory below, which writes it in decimal. The two must agree,
  // as must size and digest, or publication sees a changed candidate.
  write_text(update.candidate() / "pnpm-home" / "tool.js", content, 0644);
  const std::string digest = sha256_hex(content);
  // For the content `v1\n` the size is 3, and `raw` and `digest` both hold the SHA-256 of the same
  // three bytes.
  const std::string inventory = R"([{"key":"pnpm:tool","path":"pnpm-home/tool.js","kind":"file","mode":420,"size":)" +
                                std::to_string(content.size()) + R"(,"raw":")" + digest + R"(","digest":")" + digest +
                                R"("}])";
  // The request starts as an empty object; tests add to it to make two manifests differ while
  // their files stay equal.
  auto manifest = manifest_from_inventory(inventory, "image-id", json::Value::object());
  if (!manifest) throw std::runtime_error(manifest.error().message);
  return *manifest;
}

TEST_F(RuntimeCleanup, PublishingPromotesThenSharesThenDiscardsAnUnchangedCandidate) {
  fs::path first;
  {
    // Each update has its own block, so it has ended before the next one begins.
    RuntimeUpdate update = begin();
    auto outcome = publish_runtime_candidate(update, fill_candidate(update, "v1\n"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // There is no current generation yet, so no file and no byte can be shared.
    EXPECT_EQ(*outcome, PublishOutcome(PublishPublished{SharedFiles{0, 0}}));
    first = update.candidate();
    EXPECT_EQ(read_text(store_ / "current"), first.filename().string() + "\n");
    // Publication takes the marker away, so later cleanups no longer see a candidate.
    EXPECT_FALSE(fs::exists(first / ".installing"));
    auto stored = read_runtime_manifest(read_text(first / "runtime-manifest.json"));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->entries.at(0).key, "pnpm:tool");
  }
  {
    // Same content under another request: published, the file shared with the current one.
    RuntimeUpdate update = begin();
    RuntimeManifest manifest = fill_candidate(update, "v1\n");
    // Makes the manifest differ from the current one although the file does not, so the update
    // cannot end as unchanged.
    manifest.request["pi"] = nullptr;
    auto outcome = publish_runtime_candidate(update, manifest);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // One shared file of three bytes, the length of `v1\n`.
    EXPECT_EQ(*outcome, PublishOutcome(PublishPublished{SharedFiles{1, 3}}));
    // Sharing is done by hard link: the same file now has one name in each of the two generations.
    EXPECT_EQ(fs::hard_link_count(first / "pnpm-home/tool.js"), 2u);
    EXPECT_EQ(read_text(store_ / "previous"), first.filename().string() + "\n");
    // Moves on to the generation just published, which the last block expects to remain current.
    first = update.candidate();
  }
  {
    RuntimeUpdate update = begin();
    RuntimeManifest manifest = fill_candidate(update, "v1\n");
    manifest.request["pi"] = nullptr;
    auto outcome = publish_runtime_candidate(update, manifest);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, PublishOutcome(PublishUnchanged{}));
    // An unchanged candidate is removed by the publication itself, without waiting for a cleanup.
    EXPECT_FALSE(fs::exists(update.candidate()));
    EXPECT_EQ(read_text(store_ / "current"), first.filename().string() + "\n");
  }
}

TEST_F(RuntimeCleanup, PublishingRefusesAChangedCandidateAndIgnoresAnUnusableCurrentManifest) {
  {
    RuntimeUpdate update = begin();
    RuntimeManifest manifest = fill_candidate(update, "v1\n");
    // The same length and mode as before, so only the content gives the change away.
    write_text(update.candidate() / "pnpm-home" / "tool.js", "v2\n", 0644);
    auto outcome = publish_runtime_candidate(update, manifest);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, "verified candidate changed before publication");
    EXPECT_FALSE(fs::exists(store_ / "current"));
  }
  fs::path first;
  {
    RuntimeUpdate update = begin();
    ASSERT_TRUE(publish_runtime_candidate(update, fill_candidate(update, "v1\n")).has_value());
    first = update.candidate();
  }
  // The current generation still has the same file but no manifest to say so. The next publication
  // must go ahead without sharing, which gives zero files, instead of failing.
  fs::remove(first / "runtime-manifest.json");
  RuntimeUpdate update = begin();
  auto outcome = publish_runtime_candidate(update, fill_candidate(update, "v1\n"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, PublishOutcome(PublishPublished{SharedFiles{0, 0}}));
}

/// Publishes a generation holding `content` in its own update; its name.
std::string publish_content(const fs::path& cache, const std::string& content) {
  // The update ends when this returns, so calling it twice makes the first generation `previous`
  // and the second `current`.
  auto update = begin_runtime_update(cache);
  if (!update) throw std::runtime_error(update.error().message);
  auto outcome = publish_runtime_candidate(*update, fill_candidate(*update, content));
  if (!outcome) throw std::runtime_error(outcome.error().message);
  return update->candidate().filename().string();
}

/// The generation a selection file names, or "none".
std::string selected(const fs::path& store, std::string_view selection) {
  if (!fs::exists(store / selection)) return "none";
  std::string name = read_text(store / selection);
  // Takes the text up to the newline; without one, the whole text is returned.
  return name.substr(0, name.find('\n'));
}

/// The entries of the store a writer leaves only while it works.
std::vector<std::string> transient_entries(const fs::path& store) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    // Replacement files not yet renamed into place, and the file kept for rolling back a
    // promotion.
    if (name.starts_with(REPLACEMENT_PREFIX) || name == promotion_rollback_name) found.push_back(name);
  }
  return found;
}

// How many synchronisations to disk the stand-ins below let pass before they act.
std::atomic<int> syncs_before_acting{0};

// Counts down and acts when it sees zero: a start of 2 lets two calls through and kills at the
// third, before that call synchronises anything. SIGKILL cannot be caught, so no destructor or
// rollback runs, much as in a power cut.
int kill_at_sync(int fd) {
  if (syncs_before_acting-- == 0) ::kill(::getpid(), SIGKILL);
  return ::fsync(fd);
}

// Fails one call as a full disk would. The counter is negative afterwards, so later
// synchronisations, those of a rollback included, work again.
int fail_at_sync(int fd) {
  if (syncs_before_acting-- == 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::fsync(fd);
}

// Every step of a publication ends in a synchronisation to disk (the store after the
// manifest, each selection file and the directory after it), so killing the publishing
// process at each one in turn stops it after every step. The next update then finds the old
// pair of selections or the new one, never `previous` equal to `current`, and an update that
// is already up to date leaves nothing temporary behind.
TEST_F(RuntimeCleanup, APublicationKilledAtAnyStepLeavesTheOldSelectionsOrTheNewOnes) {
  std::set<std::string> outcomes;
  // No upper bound: the loop ends with the first round whose child finishes, which means `kill_at`
  // has passed the last synchronisation.
  for (int kill_at = 0;; ++kill_at) {
    SCOPED_TRACE(kill_at);
    fs::remove_all(store_);
    // Every round starts from an emptied store with `old` as current and `older` as previous, so
    // both selections are known and differ.
    const std::string older = publish_content(cache_, "older\n");
    const std::string old = publish_content(cache_, "old\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto update = begin_runtime_update(cache_);
      // Exit code 2 means the update did not begin, 1 that the publication failed, 0 that it
      // finished. `_exit` leaves at once, so the child runs none of the test program's remaining
      // tests or exit handlers.
      if (!update) ::_exit(2);
      const RuntimeManifest manifest = fill_candidate(*update, "new\n");
      // Set only after the candidate is filled, so that the count covers the publication and
      // nothing before it.
      syncs_before_acting = kill_at;
      ScopedSyncCall killing(kill_at_sync);
      ::_exit(publish_runtime_candidate(*update, manifest) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const bool completed = WIFEXITED(status);
    if (completed) {
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
      // A child that ended by anything but the intended kill would make the round meaningless.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }

    // Begins before the selections are read, so the checks see the store as the next update finds
    // it after the interruption.
    RuntimeUpdate next = begin();
    const std::string current = selected(store_, "current");
    const std::string previous = selected(store_, "previous");
    if (current == old) {
      EXPECT_EQ(previous, older);
      outcomes.insert("old pair");
    } else {
      EXPECT_EQ(previous, old);
      // If `current` has moved, it must lead to the complete new content and not to a half-filled
      // generation.
      EXPECT_EQ(read_text(store_ / current / "pnpm-home/tool.js"), "new\n");
      outcomes.insert("new pair");
    }
    // Publishes the content that is already current, whichever pair survived. It must be
    // recognised as unchanged, which needs a readable manifest in the current generation.
    auto unchanged =
        publish_runtime_candidate(next, fill_candidate(next, read_text(store_ / current / "pnpm-home/tool.js")));
    ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message;
    EXPECT_EQ(*unchanged, PublishOutcome(PublishUnchanged{}));
    auto cleaned = clean_runtime_generations(next, podman());
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message;
    // By now the update and its cleanup must have cleared away what the killed process left
    // behind.
    EXPECT_EQ(transient_entries(store_), std::vector<std::string>{});
    EXPECT_EQ(selected(store_, "current"), current);
    EXPECT_EQ(selected(store_, "previous"), previous);
    EXPECT_TRUE(fs::is_regular_file(store_ / previous / "pnpm-home/tool.js")) << "the rollback target is kept";
    // Placed after the checks so that the undisturbed round is checked too.
    if (completed) break;
  }
  // Both results have to occur; otherwise the kills would have covered only one side of the
  // switch.
  EXPECT_EQ(outcomes, (std::set<std::string>{"new pair", "old pair"}));
}

// A full disk at any step: the publication fails with the system's reason and the selections
// are the old pair, or the new one when only the last synchronisation failed.
TEST_F(RuntimeCleanup, APublicationThatFailsAtAnyStepKeepsTheOldSelectionsOrTheNewOnes) {
  std::set<std::string> outcomes;
  for (int fail_at = 0;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    fs::remove_all(store_);
    const std::string older = publish_content(cache_, "older\n");
    const std::string old = publish_content(cache_, "old\n");
    RuntimeUpdate update = begin();
    const RuntimeManifest manifest = fill_candidate(update, "new\n");
    syncs_before_acting = fail_at;
    Result<PublishOutcome> outcome = std::unexpected(Error("not run"));
    {
      ScopedSyncCall failing(fail_at_sync);
      outcome = publish_runtime_candidate(update, manifest);
    }
    const std::string current = selected(store_, "current");
    const std::string previous = selected(store_, "previous");
    // Checked straight after the failure, with no further update or cleanup: here the process
    // lives on and must tidy up itself, unlike in the test with the kill.
    EXPECT_EQ(transient_entries(store_), std::vector<std::string>{});
    // Success means `fail_at` lies beyond the last synchronisation, so no call failed and every
    // step has been covered.
    if (outcome) {
      EXPECT_EQ(current, update.candidate().filename().string());
      EXPECT_EQ(previous, old);
      break;
    }
    // The error must carry the system's own code, not just a message.
    EXPECT_EQ(outcome.error().os_code, ENOSPC) << outcome.error().message;
    if (current == old) {
      EXPECT_EQ(previous, older);
      outcomes.insert("old pair");
    } else {
      // The publication reports an error although the switch has taken effect, so an error alone
      // does not tell a caller that the old pair is in place.
      EXPECT_EQ(current, update.candidate().filename().string());
      EXPECT_EQ(previous, old);
      outcomes.insert("new pair");
    }
  }
  EXPECT_EQ(outcomes, (std::set<std::string>{"new pair", "old pair"}));
}

// Runs lease generations over and over while updates publish and clean up; a lease holder
// must always find the generation it leased complete, however the steps interleave.
TEST_F(RuntimeCleanup, NothingLeasedIsRemovedWhileUpdatesPublishAndClean) {
  {
    // Published before the threads start, so there is a current generation for the first lease.
    RuntimeUpdate update = begin();
    ASSERT_TRUE(publish_runtime_candidate(update, fill_candidate(update, "v0\n")).has_value());
  }
  std::atomic<int> leases{0};
  // Counts both leases that could not be had and leased files that read as empty. The two counters
  // are declared before the threads, so they outlive them.
  std::atomic<int> broken{0};
  // Stopped and joined on every way out of the test, a failed assertion included.
  std::vector<std::jthread> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        auto lease = acquire_runtime_lease(cache_);
        if (!lease) {
          ++broken;
          continue;
        }
        ++leases;
        // Reads three times with pauses of 2 ms, so that a lease stays held while an update
        // publishes and cleans.
        for (int check = 0; check < 3; ++check) {
          if (read_text((*lease)->root() / "pnpm-home" / "tool.js").empty()) ++broken;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
  }
  for (int round = 1; round <= 12; ++round) {
    // The update lives for one round only and has ended before the next begins.
    RuntimeUpdate update = begin();
    auto published = publish_runtime_candidate(update, fill_candidate(update, "v" + std::to_string(round) + "\n"));
    ASSERT_TRUE(published.has_value()) << published.error().message;
    auto cleaned = clean_runtime_generations(update, podman());
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message;
  }
  // Destroying a `std::jthread` asks it to stop and joins it, so after this the counters are final
  // and no lease is held.
  runs.clear();
  // Without a single lease the check for broken ones would pass while proving nothing.
  EXPECT_GT(leases.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  // Once the runs are gone a last cleanup keeps only current and previous (and its own
  // candidate).
  RuntimeUpdate update = begin();
  auto cleaned = clean_runtime_generations(update, podman());
  ASSERT_TRUE(cleaned.has_value());
  // Twelve rounds leave the last two published generations as `current` and `previous`; this
  // update's candidate is the third.
  EXPECT_EQ(cleaned->kept.size(), 3u);
  std::size_t generations = 0;
  for (const auto& entry : fs::directory_iterator(store_)) {
    // Counts what is really on disk, leaving out selection and lock files, so that the report is
    // not taken at its word.
    if (entry.path().filename().string().starts_with("generation-")) ++generations;
  }
  EXPECT_EQ(generations, 3u);
}

}  // namespace
}  // namespace kiv
