/*
 * Exercises resolve_selected_tool_downloads, which turns a configurator model into the list of
 * locked downloads. The tests take the sample model, some with a changed selection or earlier
 * locks, and pass a ReleaseSource that answers locally in place of GitHub. The returned entries,
 * and in many tests the recorded lookups, show whether a release was pinned anew or an earlier
 * entry was kept. The last two tests cover a failed lookup and pins that are refused after a
 * successful one.
 */
#include "tools/release_pinning.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tool_catalog_fixture.h"

namespace kiv::tools {
namespace {

using nlohmann::ordered_json;

/// A release source that pins every repository at `version` and records what was asked.
struct FakeReleases {
  std::string version = "2.0.0";
  std::vector<std::string> asked;
  std::vector<std::uint32_t> ages;
  // A lookup of this repository returns a fetch error instead of a pin.
  std::string failing_repository;

  // The returned function holds a pointer to this object, so the object has to outlive it. Because
  // it writes to the members and not to a copy, a test can read `asked` and `ages` after the call.
  ReleaseSource source() {
    return [this](const GitHubReleaseSource& release, std::uint32_t minimum_age) -> std::expected<ToolDownloadSource, GitHubReleaseError> {
      // Recorded before the failure check, so that a failing lookup leaves a trace too.
      asked.push_back(release.repository);
      ages.push_back(minimum_age);
      if (release.repository == failing_repository) {
        return std::unexpected(GitHubReleaseError{GitHubReleaseError::Fetch{release.repository, "curl exited with 6"}});
      }
      // The pin installs the command the catalog names, because the resolver refuses a pin with
      // another one.
      return test_support::download_source(release.install_as, version);
    };
  }
};

ordered_json catalog_with_two_releases() {
  ordered_json catalog = test_support::sample_catalog_json();
  catalog["tools"].push_back({{"id", "delta"}, {"name", "delta"}, {"description", "Diffs"}, {"default", true},
                              {"github_release", test_support::release_source_json("delta")}});
  // A tool outside every subcategory fails catalog validation, so delta is listed next to bat.
  catalog["groups"][0]["subcategories"][1]["tools"] = {"bat", "delta"};
  return catalog;
}

std::vector<std::string> ids(const std::vector<LockedToolDownload>& entries) {
  std::vector<std::string> result;
  for (const auto& entry : entries) result.push_back(entry.id);
  return result;
}

TEST(ReleasePinning, WithoutReleaseToolsNothingIsFetched) {
  ToolConfiguratorModel model = test_support::sample_model();
  model.tools[3].selected = false;  // bat
  model.tools[2].selected = true;   // fd, a fixed download
  FakeReleases releases;
  auto entries = resolve_selected_tool_downloads(model, 10, releases.source());
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_TRUE(releases.asked.empty());
  ASSERT_EQ(entries->size(), 1u);
  // A fixed download needs no lookup: the entry carries the source from the catalog as it is.
  EXPECT_EQ((*entries)[0], (LockedToolDownload{"fd", *model.tools[2].definition.download}));
}

TEST(ReleasePinning, ASelectedReleaseIsPinnedWithTheMinimumAge) {
  ToolConfiguratorModel model = test_support::sample_model();
  FakeReleases releases;
  auto entries = resolve_selected_tool_downloads(model, 1440, releases.source());
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(releases.asked, (std::vector<std::string>{"example/bat"}));
  EXPECT_EQ(releases.ages, (std::vector<std::uint32_t>{1440}));
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0], test_support::locked_download("bat", "bat", "2.0.0"));
}

TEST(ReleasePinning, AnUntouchedReleaseKeepsItsPinnedEntry) {
  ConfiguratorStart start;
  // This lock has the id and the command of the catalog's bat, but version 1.0.0 where the fake
  // would give 2.0.0. The version in the result therefore tells a kept entry from a new one.
  start.current_tool_locks = std::vector<LockedToolDownload>{test_support::locked_download("bat", "bat", "1.0.0")};
  ToolConfiguratorModel model = test_support::sample_model(test_support::sample_catalog_json(), start);
  ASSERT_TRUE(model.tools[3].selected);
  FakeReleases releases;
  auto entries = resolve_selected_tool_downloads(model, 0, releases.source());
  ASSERT_TRUE(entries);
  EXPECT_TRUE(releases.asked.empty());
  EXPECT_EQ(*entries, (std::vector<LockedToolDownload>{test_support::locked_download("bat", "bat", "1.0.0")}));

  // Toggling off and on marks it touched: the next save resolves it afresh.
  model.tools[3].touched = true;
  entries = resolve_selected_tool_downloads(model, 0, releases.source());
  ASSERT_TRUE(entries);
  // The recorder has seen both calls. The first added nothing, so the 1 is the lookup made just
  // now.
  EXPECT_EQ(releases.asked.size(), 1u);
  EXPECT_EQ(*entries, (std::vector<LockedToolDownload>{test_support::locked_download("bat", "bat", "2.0.0")}));
}

TEST(ReleasePinning, AnEntryWithAnotherCommandIsNotKept) {
  ConfiguratorStart start;
  // The id matches, but the locked entry installs `batcat` where the catalog says `bat`. An equal
  // id is not enough to keep a pin, so the release is looked up although nobody touched the tool.
  start.current_tool_locks = std::vector<LockedToolDownload>{test_support::locked_download("bat", "batcat", "1.0.0")};
  ToolConfiguratorModel model = test_support::sample_model(test_support::sample_catalog_json(), start);
  FakeReleases releases;
  auto entries = resolve_selected_tool_downloads(model, 0, releases.source());
  ASSERT_TRUE(entries);
  EXPECT_EQ(releases.asked.size(), 1u);
  EXPECT_EQ(*entries, (std::vector<LockedToolDownload>{test_support::locked_download("bat", "bat", "2.0.0")}));
}

TEST(ReleasePinning, ForeignEntriesSurviveUnlessTheirCommandIsTaken) {
  ConfiguratorStart start;
  start.current_tool_locks = std::vector<LockedToolDownload>{
      test_support::locked_download("fd", "fd", "0.1.0"),          // a catalog tool that is not selected: dropped
      test_support::locked_download("own-tool", "own", "3.0.0"),   // unknown to the catalog: kept
      test_support::locked_download("old-bat", "bat", "0.9.0"),    // its command is now bat's: dropped
      test_support::locked_download("bat", "bat", "1.0.0"),
  };
  ToolConfiguratorModel model = test_support::sample_model(test_support::sample_catalog_json(), start);
  // Set outright, so that the case does not depend on how the model derives the selection of fd
  // from its lock.
  model.tools[2].selected = false;
  FakeReleases releases;
  auto entries = resolve_selected_tool_downloads(model, 0, releases.source());
  ASSERT_TRUE(entries);
  // The entry of the selected tool comes first and the kept foreign one follows, although own-tool
  // stands before bat in the locks.
  EXPECT_EQ(ids(*entries), (std::vector<std::string>{"bat", "own-tool"}));
}

TEST(ReleasePinning, TheFirstFailingReleaseStopsTheLookups) {
  ToolConfiguratorModel model = test_support::sample_model(catalog_with_two_releases());
  FakeReleases releases;
  releases.failing_repository = "example/bat";
  auto entries = resolve_selected_tool_downloads(model, 0, releases.source());
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().display(),
            "failed to resolve tool 'bat': example/bat: could not fetch GitHub release data: curl exited with 6");
  // delta is selected as well and comes after bat in the catalog. Its repository is missing here
  // because the error from bat ended the run before its turn.
  EXPECT_EQ(releases.asked, (std::vector<std::string>{"example/bat"}));
}

TEST(ReleasePinning, APinnedDownloadIsCheckedBeforeItIsAccepted) {
  struct Case {
    std::string description;
    // Spoils one part of a pin that is otherwise accepted.
    std::function<void(ToolDownloadSource&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a digest that is not SHA-256", [](ToolDownloadSource& s) { s.artifacts["x86_64"].sha256 = "abc"; },
       "failed to resolve tool 'bat': resolved github release.artifacts.x86_64.sha256 must contain 64 hexadecimal digits"},
      {"a plain HTTP download", [](ToolDownloadSource& s) { s.artifacts["aarch64"].url = "http://example.org/bat"; },
       "failed to resolve tool 'bat': resolved github release.artifacts.aarch64.url must be an HTTPS URL without "
       "credentials or a fragment"},
      {"another command", [](ToolDownloadSource& s) { s.install_as = "cat"; },
       "failed to resolve tool 'bat': resolved github release installs 'cat' instead of 'bat'"},
  };
  ToolConfiguratorModel model = test_support::sample_model();
  for (const Case& test : cases) {
    ReleaseSource source = [&](const GitHubReleaseSource& release, std::uint32_t) -> std::expected<ToolDownloadSource, GitHubReleaseError> {
      // Built afresh for each lookup, so the change of one case cannot carry over into the next.
      ToolDownloadSource pinned = test_support::download_source(release.install_as, "2.0.0");
      test.change(pinned);
      return pinned;
    };
    auto entries = resolve_selected_tool_downloads(model, 0, source);
    // The lookup itself succeeded. The refusal comes from the resolver's own check of the digest,
    // the URL and the command it was handed.
    ASSERT_FALSE(entries) << test.description;
    EXPECT_EQ(entries.error().display(), test.message) << test.description;
  }
}

}  // namespace
}  // namespace kiv::tools
