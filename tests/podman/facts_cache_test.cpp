/*
 * Checks the cache that spares later runs their questions to podman: the version for each podman
 * executable in one JSON file, and what is known of each image name in another. An answer is
 * stored with a `remember_` function and read back with its `cached_` counterpart. Whatever cannot
 * be read or does not match is a miss, not an error, so the caller asks podman again and stores
 * the answer anew. The tests write broken files straight into the cache directory to prove this.
 */
#include "podman/facts_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_podman.h"

namespace kiv {
namespace {

using test_support::FakePodmanTest;
using test_support::write_text;

using PodmanFactsCache = FakePodmanTest;

// An executable is known by its path, device, inode, size and times, so an upgrade in place is
// noticed without running podman. The path is stored in canonical form, and the file can be read
// and written by its owner alone.
TEST_F(PodmanFactsCache, VersionIsKeptPerExecutableIdentity) {
  install("exit 0");
  PodmanHost podman = host();
  auto identity = identify_podman(podman);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->path, std::filesystem::canonical(temp_ / "podman").native());
  EXPECT_EQ(cached_podman_version(podman, *identity), std::nullopt);

  remember_podman_version(podman, *identity, "5.1.0");
  EXPECT_EQ(cached_podman_version(podman, *identity), "5.1.0");
  EXPECT_EQ(test_support::mode_of(temp_ / "cache" / "podman-version.json"), 0600u);

  // Replacing the executable (another size) makes the remembered version a miss.
  install("exit 0 # a newer podman");
  auto replaced = identify_podman(podman);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(*replaced, *identity);
  EXPECT_EQ(cached_podman_version(podman, *replaced), std::nullopt);
}

TEST_F(PodmanFactsCache, PodmansAtSeveralPathsKeepTheirOwnAnswers) {
  // Each executable remembered in turn; only the one asked longest ago is dropped once the
  // cache is full, and a replaced executable takes its path's place instead of adding one.
  PodmanHost podman = host();
  std::vector<ExecutableIdentity> identities;
  // The ninth entry pushes out `podman-0`, which shows that the cache holds eight.
  for (std::size_t i = 0; i < 9; ++i) {
    write_text(temp_ / fmt::format("podman-{}", i), "#!/bin/sh\nexit 0\n", 0755);
    podman.program = (temp_ / fmt::format("podman-{}", i)).string();
    auto identity = identify_podman(podman);
    ASSERT_TRUE(identity.has_value());
    identities.push_back(*identity);
    remember_podman_version(podman, *identity, fmt::format("5.{}.0", i));
  }
  EXPECT_EQ(cached_podman_version(podman, identities[0]), std::nullopt);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_EQ(cached_podman_version(podman, identities[i]), fmt::format("5.{}.0", i));

  write_text(temp_ / "podman-1", "#!/bin/sh\nexit 0 # upgraded\n", 0755);
  podman.program = (temp_ / "podman-1").string();
  auto upgraded = identify_podman(podman);
  ASSERT_TRUE(upgraded.has_value());
  EXPECT_EQ(cached_podman_version(podman, *upgraded), std::nullopt);
  // Storing the upgrade replaces the old entry of `podman-1`, so entries 2 to 8 still answer
  // afterwards.
  remember_podman_version(podman, *upgraded, "6.0.0");
  EXPECT_EQ(cached_podman_version(podman, *upgraded), "6.0.0");
  EXPECT_EQ(cached_podman_version(podman, identities[1]), std::nullopt);
  for (std::size_t i = 2; i < 9; ++i) EXPECT_EQ(cached_podman_version(podman, identities[i]), fmt::format("5.{}.0", i));
}

// Each content below is wrong at a different depth: no JSON, the wrong container type, an unusable
// version or another executable. Every one must read as a miss and must not hinder the next store.
TEST_F(PodmanFactsCache, UnreadableVersionCachesAreMissesAndAreReplaced) {
  install("exit 0");
  PodmanHost podman = host();
  auto identity = identify_podman(podman);
  ASSERT_TRUE(identity.has_value());
  // Matches the real executable in every field, so the variants made from it fail through their
  // version alone.
  nlohmann::json entry = {
      {"path", identity->path}, {"device", identity->device},           {"inode", identity->inode},
      {"size", identity->size}, {"modified_ns", identity->modified_ns}, {"changed_ns", identity->changed_ns}};
  nlohmann::json without_version = entry;
  nlohmann::json numeric_version = entry;
  numeric_version["version"] = 5;
  nlohmann::json empty_version = entry;
  empty_version["version"] = "";
  nlohmann::json other_inode = entry;
  other_inode["version"] = "5.1.0";
  // One differing field is enough for a miss, even with a valid version beside it.
  other_inode["inode"] = identity->inode + 1;
  for (std::string broken :
       {std::string(), std::string("not json"), std::string("[]"), std::string("{\"executables\": {}}"),
        // the single-executable form of earlier versions
        nlohmann::json{{"executable", entry}, {"version", "5.1.0"}}.dump(),
        nlohmann::json{{"executables", {3, without_version}}}.dump(),
        nlohmann::json{{"executables", {numeric_version}}}.dump(),
        nlohmann::json{{"executables", {empty_version}}}.dump(),
        nlohmann::json{{"executables", {other_inode}}}.dump()}) {
    write_text(temp_ / "cache" / "podman-version.json", broken);
    EXPECT_EQ(cached_podman_version(podman, *identity), std::nullopt) << broken;
    remember_podman_version(podman, *identity, "5.2.0");
    EXPECT_EQ(cached_podman_version(podman, *identity), "5.2.0") << broken;
  }
}

// A bare name is looked up in the `PATH` of the host facts, not in that of the test process. A
// directory that does not exist is passed over, and without a `PATH` there is no identity at all.
TEST_F(PodmanFactsCache, ANameIsFoundOnThePathOfTheHostFacts) {
  install("exit 0");
  PodmanHost podman = host();
  podman.program = "podman";
  podman.facts = test_support::fake_host({{"PATH", "/nonexistent:" + temp_.path().string()}});
  auto identity = identify_podman(podman);
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->path, std::filesystem::canonical(temp_ / "podman").native());
  podman.facts = test_support::fake_host({});
  EXPECT_EQ(identify_podman(podman), std::nullopt);
}

TEST_F(PodmanFactsCache, ImageFactsRoundTripAndUnreadableCachesAreMisses) {
  PodmanHost podman = host();
  EXPECT_EQ(cached_image_facts(podman, "localhost/a"), ImageFacts{});
  remember_image_facts(podman, "localhost/a", ImageFacts{true, true});
  remember_image_facts(podman, "localhost/b", ImageFacts{true, std::nullopt});
  EXPECT_EQ(cached_image_facts(podman, "localhost/a"), (ImageFacts{true, true}));
  EXPECT_EQ(cached_image_facts(podman, "localhost/b"), (ImageFacts{true, std::nullopt}));
  // Storing empty facts forgets this name and leaves `localhost/b` as it was.
  remember_image_facts(podman, "localhost/a", ImageFacts{});
  EXPECT_EQ(cached_image_facts(podman, "localhost/a"), ImageFacts{});
  EXPECT_EQ(cached_image_facts(podman, "localhost/b"), (ImageFacts{true, std::nullopt}));

  for (std::string broken : {"", "not json", "[1,2]", "{\"images\": 3}", "{\"images\": {\"localhost/b\": 3}}",
                             "{\"images\": {\"localhost/b\": {\"seen\": \"yes\"}}}"}) {
    write_text(temp_ / "cache" / "sandbox-images.json", broken);
    EXPECT_EQ(cached_image_facts(podman, "localhost/b"), ImageFacts{}) << broken;
  }
  std::filesystem::remove(temp_ / "cache" / "sandbox-images.json");
  // A directory in place of the file can be opened but not read as JSON, and it must still count
  // as a miss.
  std::filesystem::create_directory(temp_ / "cache" / "sandbox-images.json");
  EXPECT_EQ(cached_image_facts(podman, "localhost/b"), ImageFacts{});
}

// Both kinds of facts share one file, so storing one kind has to carry the other over. The facts
// of a run belong to the image name, while content facts are tied to the ID stored with them.
TEST_F(PodmanFactsCache, WhatWasFoundInsideAnImageIsKeptBesideTheRunsFactsAndOutlivesThem) {
  PodmanHost podman = host();
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  EXPECT_EQ(cached_image_content_facts(podman, "localhost/a"), std::nullopt);
  remember_image_facts(podman, "localhost/a", ImageFacts{true, true});
  remember_image_content_facts(podman, "localhost/a", ImageContentFacts{first, true});
  remember_image_content_facts(podman, "localhost/b", ImageContentFacts{second, false});
  EXPECT_EQ(cached_image_content_facts(podman, "localhost/a"), (ImageContentFacts{first, true}));
  EXPECT_EQ(cached_image_content_facts(podman, "localhost/b"), (ImageContentFacts{second, false}));
  EXPECT_EQ(cached_image_facts(podman, "localhost/a"), (ImageFacts{true, true}));
  // The two records have opposite flags, so a flag that was dropped or stuck at one value would
  // show up in one of them.
  for (const ImageContentFacts& each : {ImageContentFacts{first, false, true, false},
                                        ImageContentFacts{first, true, false, true}}) {
    remember_image_content_facts(podman, "localhost/c", each);
    EXPECT_EQ(cached_image_content_facts(podman, "localhost/c"), each);
  }

  // A build forgets what the run knew of the name; what was found under an ID stays true of it.
  remember_image_facts(podman, "localhost/a", ImageFacts{true, std::nullopt});
  remember_image_facts(podman, "localhost/b", ImageFacts{});
  EXPECT_EQ(cached_image_content_facts(podman, "localhost/a"), (ImageContentFacts{first, true}));
  EXPECT_EQ(cached_image_content_facts(podman, "localhost/b"), (ImageContentFacts{second, false}));
  // Only the last ID of a name is kept.
  remember_image_content_facts(podman, "localhost/a", ImageContentFacts{second, false});
  EXPECT_EQ(cached_image_content_facts(podman, "localhost/a"), (ImageContentFacts{second, false}));
  EXPECT_EQ(cached_image_facts(podman, "localhost/a"), (ImageFacts{true, std::nullopt}));

  // A record counts only as a whole: a missing or wrongly typed ID or flag makes it a miss, and
  // the next store replaces it.
  for (const std::string& broken :
       std::vector<std::string>{"", "not json", "[1,2]", "{\"contents\": 3}", "{\"contents\": {\"localhost/b\": 3}}",
                                "{\"contents\": {\"localhost/b\": {\"dcg\": true}}}",
                                "{\"contents\": {\"localhost/b\": {\"id\": 7, \"dcg\": true}}}",
                                "{\"contents\": {\"localhost/b\": {\"id\": \"" + second + "\", \"dcg\": \"yes\"}}}",
                                // as earlier versions wrote it, without git and ssh-keygen
                                "{\"contents\": {\"localhost/b\": {\"id\": \"" + second + "\", \"dcg\": true}}}"}) {
    write_text(temp_ / "cache" / "sandbox-images.json", broken);
    EXPECT_EQ(cached_image_content_facts(podman, "localhost/b"), std::nullopt) << broken;
    remember_image_content_facts(podman, "localhost/b", ImageContentFacts{second, true});
    EXPECT_EQ(cached_image_content_facts(podman, "localhost/b"), (ImageContentFacts{second, true})) << broken;
  }
}

// Without a cache directory, storing does nothing and reading is a miss, so callers need no check
// of their own.
TEST(PodmanFactsCacheWithoutDirectory, NothingIsRemembered) {
  PodmanHost podman;
  podman.cache_directory.reset();
  remember_image_facts(podman, "x", ImageFacts{true, true});
  EXPECT_EQ(cached_image_facts(podman, "x"), ImageFacts{});
  remember_image_content_facts(podman, "x", ImageContentFacts{std::string(64, 'a'), true});
  EXPECT_EQ(cached_image_content_facts(podman, "x"), std::nullopt);
}

}  // namespace
}  // namespace kiv
