/*
 * Checks how the sandbox image is found, built and asked about, using a fake podman script that
 * answers each call and logs it. A test first sets the script, then calls the image functions with
 * host(), then compares both the result and the logged command lines, so an extra podman process
 * fails as clearly as a wrong answer. Facts remembered about an image are read back through
 * cached_image_facts.
 */
#include "podman/image.h"

#include <gtest/gtest.h>

#include "podman/facts_cache.h"
#include "support/fake_podman.h"

namespace kiv {
namespace {

using test_support::FakePodmanTest;

using SandboxImage = FakePodmanTest;

// The two packages reach the build as one argument, `EXTRA_DNF_PACKAGES=a b`, and the
// Containerfile's directory `/ctx` becomes the build context.
SandboxImageRecipe recipe() { return SandboxImageRecipe{"localhost/img", "/ctx/Containerfile", {"a", "b"}, {}}; }

TEST_F(SandboxImage, AnImageSeenBeforeIsNotAskedFor) {
  install("exit 0");
  auto first = ensure_sandbox_image(host(), recipe());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(*first, ImageState::confirmed);
  // The log still holds one line after this call, so the answer came from memory without a second
  // process.
  auto second = ensure_sandbox_image(host(), recipe());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, ImageState::remembered);
  EXPECT_EQ(calls(), std::vector<std::string>{"image exists localhost/img"});
}

TEST_F(SandboxImage, AMissingImageIsBuiltWithItsArguments) {
  install("exit 0", 1);
  auto state = ensure_sandbox_image(host(), recipe());
  ASSERT_TRUE(state.has_value()) << state.error().display();
  EXPECT_EQ(*state, ImageState::confirmed);
  auto logged = calls();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1],
            "build -t localhost/img -f /ctx/Containerfile --build-arg EXTRA_DNF_PACKAGES=a b --build-arg "
            "EXTRA_TOOL_DOWNLOADS_B64=W10= --pull /ctx");
  EXPECT_TRUE(cached_image_facts(host(), "localhost/img").seen);
}

TEST_F(SandboxImage, APodmanThatCannotSayWhetherTheImageExistsBuildsNothing) {
  struct Case {
    const char* name;
    std::string image_answer;
    std::string message;
  };
  // Exit status 1 from `podman image exists` would mean a missing image; 125 or a signal is no
  // answer at all. Podman's own stderr text goes into the message, and if there is none the
  // message names the command and how it ended.
  const Case cases[] = {
      {"podman's own message", "echo 'Error: database is locked' >&2; exit 125",
       "could not check image: Error: database is locked"},
      {"no message", "exit 125", "could not check image: podman image exists exited with exit status: 125"},
      {"killed", "kill -KILL $$", "could not check image: podman image exists exited with signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only `image` calls get the failing answer. A build would fall through the case and end
    // normally, so it is the log check that proves none was started.
    install_script("case \"$1\" in image) " + c.image_answer + " ;; esac\n");
    std::filesystem::remove(temp_ / "calls");
    auto state = ensure_sandbox_image(host(), recipe());
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().display(), c.message);
    EXPECT_EQ(calls(), std::vector<std::string>{"image exists localhost/img"});
    auto exists = podman_image_exists(host(), "localhost/img");
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ("could not check image: " + exists.error().display(), c.message);
  }
}

TEST_F(SandboxImage, ThePresenceOfAnImageAndItsIdAreOneQuestion) {
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  install_script("case \"$1 $2\" in 'image inspect') echo " + id + " ;; esac\n");
  auto presence = podman_image_presence(host(), "localhost/img");
  ASSERT_TRUE(presence.has_value()) << presence.error().display();
  EXPECT_EQ(*presence, (ImagePresence{true, id}));
  EXPECT_EQ(calls(), std::vector<std::string>{"image inspect --format {{.Id}} localhost/img"});
}

// The inspect succeeds in each case, so the image still counts as present; only the ID is dropped,
// and no second call is made for it.
TEST_F(SandboxImage, AnIdOfAnyOtherShapeIsUnknown) {
  const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string answer;  ///< shell commands, the ID in $id
  };
  // A usable answer is 64 lower-case hexadecimal digits and one line break, 65 bytes in all. The
  // NUL case prints 63 digits, a NUL and a line break, also 65 bytes, so a check of the length
  // alone would accept it.
  const Case cases[] = {
      {"nothing", ":"},
      {"no line break", "printf %s $id"},
      {"two line breaks", "printf '%s\\n\\n' $id"},
      {"a blank after it", "echo \"$id \""},
      {"upper case", "echo $id | tr a-f A-F"},
      {"a digit short", "echo $id | cut -c2-"},
      {"a digit more", "echo ${id}0"},
      {"with its algorithm", "echo sha256:$id"},
      {"two images", "echo $id; echo $id"},
      {"not hexadecimal", "echo $id | tr 0 g"},
      {"a NUL byte", "printf '%.63s\\0\\n' $id"},
      {"far too long", "echo $id; head -c 100000 /dev/zero | tr '\\0' a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    install_script("id=" + id + "\ncase \"$1 $2\" in 'image inspect') " + c.answer + " ;; esac\n");
    std::filesystem::remove(temp_ / "calls");
    auto presence = podman_image_presence(host(), "localhost/img");
    ASSERT_TRUE(presence.has_value()) << presence.error().display();
    EXPECT_EQ(*presence, (ImagePresence{true, std::nullopt}));
    EXPECT_EQ(calls().size(), 1u);
  }
}

// When inspect fails, `image exists` decides: exit 1 gives an absent image, exit 0 a present one
// without an ID, and 125 an error carrying podman's text.
TEST_F(SandboxImage, AFailedInspectLeavesTheImageExistsQuestionToTellMissingFromBroken) {
  struct Case {
    const char* name;
    std::string exists_answer;
    Result<ImagePresence> presence;
  };
  const Case cases[] = {
      {"missing", "exit 1", ImagePresence{false, std::nullopt}},
      {"there after all", "exit 0", ImagePresence{true, std::nullopt}},
      {"a broken store", "echo 'Error: database is locked' >&2; exit 125",
       std::unexpected(Error("Error: database is locked"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Podman says the same for a missing image and a store it cannot read.
    install_script(
        "case \"$1 $2\" in\n  'image inspect') echo 'Error: image not known' >&2; exit 125 ;;\n  'image exists') " +
        c.exists_answer + " ;;\nesac\n");
    std::filesystem::remove(temp_ / "calls");
    auto presence = podman_image_presence(host(), "localhost/img");
    ASSERT_EQ(presence.has_value(), c.presence.has_value());
    if (presence) {
      EXPECT_EQ(*presence, *c.presence);
    } else {
      EXPECT_EQ(presence.error().display(), c.presence.error().display());
    }
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"image inspect --format {{.Id}} localhost/img", "image exists localhost/img"}));
  }
  std::filesystem::remove(temp_ / "calls");
  PodmanHost gone = host();
  gone.program = (temp_ / "no-podman").string();
  auto presence = podman_image_presence(gone, "localhost/img");
  ASSERT_FALSE(presence.has_value());
  EXPECT_EQ(presence.error().display(), "failed to start podman: " + gone.program + " does not exist");
}

TEST_F(SandboxImage, AFailedBuildSaysHowPodmanEnded) {
  // Exit 1 for `image` reports the image missing, which leads to the build, whose exit 3 ends up
  // in the message. The cache must not list the image as seen afterwards.
  install_script("case \"$1\" in image) exit 1 ;; build) exit 3 ;; esac\n");
  auto state = ensure_sandbox_image(host(), recipe());
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().display(), "image build failed: podman build exited with exit status: 3");
  EXPECT_FALSE(cached_image_facts(host(), "localhost/img").seen);
}

TEST_F(SandboxImage, TheGuardAnswerIsRememberedUntilTheImageIsBuiltAgain) {
  install("exit 1");  // `command -v dcg` fails: no guard
  auto first = image_has_command_guard(host(), "localhost/img");
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_FALSE(*first);
  EXPECT_EQ(image_has_command_guard(host(), "localhost/img").value(), false);
  EXPECT_EQ(calls().size(), 1u);

  ASSERT_TRUE(build_sandbox_image(host(), recipe(), false).has_value());
  // The build marks the image as seen but forgets the guard answer, since the new contents may
  // differ. The fake then answers the other way, so `true` can come only from asking again.
  EXPECT_EQ(cached_image_facts(host(), "localhost/img"), (ImageFacts{true, std::nullopt}));
  install("exit 0");
  EXPECT_EQ(image_has_command_guard(host(), "localhost/img").value(), true);
}

// Status 125 is podman's own failure, unlike the 1 above that stood for the command's result. It
// gives an error and leaves the cache untouched, so it is not mistaken for an image without a
// guard.
TEST_F(SandboxImage, APodmanThatCannotRunTheImageIsNoAnswer) {
  install("echo 'Error: image not known' >&2; exit 125");
  auto answer = image_has_command_guard(host(), "localhost/img");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display(), "podman exited with exit status: 125");
  EXPECT_EQ(cached_image_facts(host(), "localhost/img"), ImageFacts{});
}

}  // namespace
}  // namespace kiv
