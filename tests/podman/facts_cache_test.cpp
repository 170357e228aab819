#include "podman/facts_cache.h"

#include <gtest/gtest.h>

#include "support/fake_podman.h"

namespace kiv {
namespace {

using test_support::FakePodmanTest;
using test_support::write_text;

using PodmanFactsCache = FakePodmanTest;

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
  remember_image_facts(podman, "localhost/a", ImageFacts{});
  EXPECT_EQ(cached_image_facts(podman, "localhost/a"), ImageFacts{});
  EXPECT_EQ(cached_image_facts(podman, "localhost/b"), (ImageFacts{true, std::nullopt}));

  for (std::string broken : {"", "not json", "[1,2]", "{\"images\": 3}", "{\"images\": {\"localhost/b\": 3}}",
                             "{\"images\": {\"localhost/b\": {\"seen\": \"yes\"}}}"}) {
    write_text(temp_ / "cache" / "sandbox-images.json", broken);
    EXPECT_EQ(cached_image_facts(podman, "localhost/b"), ImageFacts{}) << broken;
  }
  std::filesystem::remove(temp_ / "cache" / "sandbox-images.json");
  std::filesystem::create_directory(temp_ / "cache" / "sandbox-images.json");
  EXPECT_EQ(cached_image_facts(podman, "localhost/b"), ImageFacts{});
}

TEST(PodmanFactsCacheWithoutDirectory, NothingIsRemembered) {
  PodmanHost podman;
  podman.cache_directory.reset();
  remember_image_facts(podman, "x", ImageFacts{true, true});
  EXPECT_EQ(cached_image_facts(podman, "x"), ImageFacts{});
}

}  // namespace
}  // namespace kiv
