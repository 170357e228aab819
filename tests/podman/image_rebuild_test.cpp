/*
 * Checks the rebuild of the sandbox image, which notes the ID of the present image, builds, reads
 * the ID again and removes the replaced image if no container uses it. The fake podman takes its
 * answers from queue files, so a test sets up a whole course of events before it calls `rebuild`.
 * That helper captures standard output and standard error, and the call log shows how far the
 * rebuild got. A previous image that has to stay leads to a warning and success, while a failed
 * lookup of its ID, build or removal is an error.
 */
#include "podman/image_rebuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "podman/facts_cache.h"
#include "support/fake_podman.h"
#include "util/output.h"

namespace kiv {
namespace {

using test_support::FakePodmanTest;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// One ID has the `sha256:` prefix and the other has not, as the code under test must cope with
// both forms.
const std::string old_id = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string new_id = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

/// What an action wrote to standard output and standard error (its children's included).
struct Written {
  std::string out;
  std::string err;
};

// Redirects the descriptors themselves rather than the C++ streams, so that what child processes
// write is caught too.
Written capture_output(const std::function<void()>& action) {
  TempDir temp;
  auto redirect = [](int fd, const std::filesystem::path& file) {
    int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (sink < 0) throw std::runtime_error("cannot open the capture file");
    // Keeps the original target to be put back later. The copy that `dup2` makes is not
    // close-on-exec, unlike `sink`, so children inherit it.
    int saved = ::dup(fd);
    ::dup2(sink, fd);
    ::close(sink);
    return saved;
  };
  // Text still in the buffer would otherwise be flushed into the capture file.
  std::fflush(stdout);
  int saved_out = redirect(1, temp / "out");
  int saved_err = redirect(2, temp / "err");
  action();
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  // Both files are read before `temp` goes out of scope.
  return {read_text(temp / "out"), read_text(temp / "err")};
}

/// A fake podman whose answers are queued in files: each "image exists" takes the next exit
/// code of `exists` (0 when none is left), each "image inspect" the next line of `ids`, each
/// "ps" the content of `ps.N` for the N-th lookup (or, when there is a `ps.N.error`, that as
/// its error output and exit code 125), each "image rm" the next exit code of `rm`; "build"
/// exits with the content of `build` (0 when missing).
class ImageRebuild : public FakePodmanTest {
 protected:
  // `next` prints the first line of a queue file and deletes it, and fails once the file is empty
  // or missing. The round number of `ps` is kept in a file because each podman call is a new
  // process. An unforeseen call ends with 99, so it cannot pass for success.
  void SetUp() override {
    std::string dir = temp_.path().string();
    install_script("dir='" + dir +
                   "'\n"
                   "next() { local f=\"$dir/$1\"; [[ -s $f ]] || return 1; head -n1 \"$f\"; sed -i 1d \"$f\"; }\n"
                   "case \"$1 $2\" in\n"
                   "  'image exists') code=$(next exists) || code=0; exit \"$code\" ;;\n"
                   "  'image inspect') id=$(next ids) || { echo 'Error: no such image' >&2; exit 125; }\n"
                   "    echo \"$id\"; exit 0 ;;\n"
                   "  'image rm') code=$(next rm) || code=0\n"
                   "    if [[ $code == 0 ]]; then echo \"Deleted: $3\"; else echo 'Error: image is in use' >&2; fi\n"
                   "    exit \"$code\" ;;\n"
                   "  'ps --all') round=$(( $(cat \"$dir/ps-round\" 2>/dev/null || echo 0) + 1 ))\n"
                   "    echo $round > \"$dir/ps-round\"\n"
                   "    [[ -f $dir/ps.$round.error ]] && { cat \"$dir/ps.$round.error\" >&2; exit 125; }\n"
                   "    cat \"$dir/ps.$round\" 2>/dev/null; exit 0 ;;\n"
                   "  build*) echo 'STEP 1/1: FROM scratch'; exit \"$(cat \"$dir/build\" 2>/dev/null || echo 0)\" ;;\n"
                   "esac\nexit 99\n");
    // A rebuild ends at once when the Containerfile is missing, so one is put in place for every
    // test.
    write_text(temp_ / "ctx/Containerfile", "FROM scratch\n");
  }

 public:
  /// Queues answers of the fake (see the class comment).
  void answers(const std::string& name, const std::string& lines) { write_text(temp_ / name, lines); }

 protected:
  SandboxImageRecipe recipe() const {
    return SandboxImageRecipe{"localhost/img", temp_ / "ctx/Containerfile", {"git", "tmux"}, {}};
  }

  // The log parts arguments by spaces, so a comparison with this line proves their text and order
  // but not where one argument ends.
  std::string build_call() const {
    return "build -t localhost/img -f " + (temp_ / "ctx/Containerfile").string() +
           " --build-arg EXTRA_DNF_PACKAGES=git tmux --build-arg EXTRA_TOOL_DOWNLOADS_B64=W10= --pull " +
           (temp_ / "ctx").string();
  }

  /// The fake's host, its progress shown as `update-image` shows it: steps on standard
  /// output, warnings on standard error.
  PodmanHost showing_host() const {
    PodmanHost podman = host();
    podman.progress = [](ProgressKind kind, std::string_view text) {
      (void)(kind == ProgressKind::step ? write_stdout(text) : write_stderr(text));
    };
    return podman;
  }

  /// Runs the rebuild; the outcome ("ok" or the error's display) and what it and podman wrote.
  std::pair<std::string, Written> rebuild(ImageRebuildOptions options = {}, SandboxImageRecipe image = {},
                                          std::optional<PodmanHost> podman = std::nullopt) {
    // An empty image name stands for the default recipe, which a default argument could not build
    // from the fixture's directory.
    if (image.image.empty()) image = recipe();
    if (!podman) podman = showing_host();
    std::string outcome;
    Written written = capture_output([&] {
      auto result = rebuild_sandbox_image(*podman, image, options);
      outcome = result ? "ok" : result.error().display();
    });
    return {outcome, written};
  }
};

const std::string closing =
    "\nDone. Image rebuilt with the configured tools.\nRun 'kiv update-agents' to install/update agent CLIs in "
    "volumes.\n";

// Keeping the old image makes its ID irrelevant, so there is no lookup before or after the build.
TEST_F(ImageRebuild, KeepExistingOnlyBuilds) {
  ImageRebuildOptions options;
  options.keep_existing = true;
  auto [outcome, written] = rebuild(options);
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(calls(), std::vector<std::string>{build_call()});
  EXPECT_EQ(written.out,
            "Rebuilding localhost/img\nSTEP 1/1: FROM scratch\n"
            "Keeping previous image because --keep-existing was provided.\n" +
                closing);
  EXPECT_EQ(written.err, "");
  // The per-user cache knows the new image and nothing of its commands.
  EXPECT_EQ(cached_image_facts(host(), "localhost/img"), (ImageFacts{true, std::nullopt}));
}

// The warning about the old image is told before the closing text, so the order of the list
// matters here.
TEST_F(ImageRebuild, ItsProgressGoesToTheSinkAndNothingElseIsWrittenButPodmansOwnOutput) {
  answers("ids", old_id + "\n" + new_id + "\n");
  answers("ps.1", "aaa\t" + old_id + "\n");
  std::vector<std::pair<ProgressKind, std::string>> told;
  PodmanHost podman = host();
  podman.progress = [&](ProgressKind kind, std::string_view text) { told.emplace_back(kind, text); };
  auto [outcome, written] = rebuild({}, recipe(), podman);
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(written.out, "STEP 1/1: FROM scratch\n");
  EXPECT_EQ(written.err, "");
  EXPECT_EQ(told, (std::vector<std::pair<ProgressKind, std::string>>{
                      {ProgressKind::step, "Rebuilding localhost/img\n"},
                      {ProgressKind::warning,
                       "warning: previous image 0123456789ab is still used by container(s) aaa; keeping it\n"
                       "  remove those containers when no longer needed, then run: podman image rm " +
                           old_id + "\n"},
                      {ProgressKind::step, closing},
                  }));
}

// `image exists` ends with 1, so there is no ID to compare and the build is the last call.
TEST_F(ImageRebuild, AFirstBuildSaysNothingAboutAPreviousImage) {
  answers("exists", "1\n");
  auto [outcome, written] = rebuild();
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(calls(), (std::vector<std::string>{"image exists localhost/img", build_call()}));
  EXPECT_EQ(written.out, "Rebuilding localhost/img\nSTEP 1/1: FROM scratch\n" + closing);
}

// The ID is the same before and after, so the old image is the current one. Looking for its
// containers or removing it would be wrong, and neither call is made.
TEST_F(ImageRebuild, AnUnchangedImageIsLeftAlone) {
  answers("ids", old_id + "\n" + old_id + "\n");
  auto [outcome, written] = rebuild();
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "image exists localhost/img", "image inspect --format {{.Id}} localhost/img", build_call(),
                         "image exists localhost/img", "image inspect --format {{.Id}} localhost/img"}));
  EXPECT_EQ(written.out, "Rebuilding localhost/img\nSTEP 1/1: FROM scratch\n" + closing);
}

// The seven calls are two for the old ID, the build, two for the new ID, the listing and the
// removal. A container of the new image and an empty line in the listing do not hold the old one
// back.
TEST_F(ImageRebuild, TheReplacedImageIsRemovedWhenNoContainerUsesIt) {
  answers("ids", old_id + "\n" + new_id + "\n");
  answers("ps.1", "c1\t" + new_id + "\n\n");
  auto [outcome, written] = rebuild();
  EXPECT_EQ(outcome, "ok");
  auto logged = calls();
  ASSERT_EQ(logged.size(), 7u);
  // `--no-trunc` is needed because IDs are compared in full, and `--external` adds containers that
  // podman did not create itself.
  EXPECT_EQ(logged[5], "ps --all --external --no-trunc --format {{.ID}}\t{{.ImageID}}");
  EXPECT_EQ(logged[6], "image rm " + old_id);
  // podman's own removal output is not shown.
  EXPECT_EQ(written.out,
            "Rebuilding localhost/img\nSTEP 1/1: FROM scratch\nRemoved previous image 0123456789ab.\n" + closing);
  EXPECT_EQ(written.err, "");
}

TEST_F(ImageRebuild, AnImageInUseIsKeptWithAWarning) {
  answers("ids", old_id + "\n" + new_id + "\n");
  // The listing mixes an ID without its prefix, a trailing carriage return and spaces around the
  // fields. All are trimmed before the comparison, so `aaa` and `ccc` match and `bbb` does not.
  answers("ps.1", "aaa\t0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\r\nbbb\t" + new_id +
                      "\n ccc \t sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef \n");
  auto [outcome, written] = rebuild();
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(calls().size(), 6u);  // no removal
  EXPECT_EQ(written.out, "Rebuilding localhost/img\nSTEP 1/1: FROM scratch\n" + closing);
  EXPECT_EQ(written.err,
            "warning: previous image 0123456789ab is still used by container(s) aaa, ccc; keeping it\n"
            "  remove those containers when no longer needed, then run: podman image rm " +
                old_id + "\n");
}

// The first listing is empty, as there is no `ps.1`, so the removal is tried. Its exit code 2
// means that the image is in use, which leads to a second listing; that one finds `late` and turns
// the refusal into a warning.
TEST_F(ImageRebuild, ARemovalRefusedForAContainerThatAppearedMeanwhileIsAWarning) {
  answers("ids", old_id + "\n" + new_id + "\n");
  answers("rm", "2\n");
  answers("ps.2", "late\t" + old_id + "\n");
  auto [outcome, written] = rebuild();
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(written.err,
            "warning: previous image 0123456789ab is still used by container(s) late; keeping it\n"
            "  remove those containers when no longer needed, then run: podman image rm " +
                old_id + "\n");
}

TEST_F(ImageRebuild, Failures) {
  struct Case {
    std::string name;
    // The lambdas reach the fixture through an `ImageRebuild&`, which is why `answers` has to be
    // public.
    std::function<void(ImageRebuild&)> prepare;
    std::string message;
    // Shows at which step the rebuild stopped. A removal refused with 2 takes eight calls because
    // the containers are listed again, while one that fails with 125 ends at seven.
    std::size_t calls;  // podman calls made
  };
  const std::vector<Case> cases = {
      {"image exists fails", [](ImageRebuild& t) { t.answers("exists", "125\n"); },
       "failed to inspect existing image: image exists exited with exit status: 125", 1},
      {"image inspect fails", [](ImageRebuild&) {},
       "failed to inspect existing image: image inspect exited with exit status: 125", 2},
      {"empty id", [](ImageRebuild& t) { t.answers("ids", " \n"); },
       "failed to inspect existing image: image inspect returned an empty id", 2},
      {"build fails",
       [](ImageRebuild& t) {
         t.answers("exists", "1\n");
         t.answers("build", "1");
       },
       "podman build failed: exited with exit status: 1", 2},
      {"missing after the build",
       [](ImageRebuild& t) {
         t.answers("ids", old_id + "\n");
         // The image is there at the first lookup and gone at the one after the build.
         t.answers("exists", "0\n1\n");
       },
       "failed to inspect existing image: localhost/img: missing after successful build", 4},
      {"removal refused and no container found",
       [](ImageRebuild& t) {
         t.answers("ids", old_id + "\n" + new_id + "\n");
         t.answers("rm", "2\n");
       },
       "failed to remove previous image: image rm exited with exit status: 2 (Error: image is in use)", 8},
      {"removal fails otherwise",
       [](ImageRebuild& t) {
         t.answers("ids", old_id + "\n" + new_id + "\n");
         t.answers("rm", "125\n");
       },
       "failed to remove previous image: image rm exited with exit status: 125 (Error: image is in use)", 7},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(temp_ / "calls");
    // Leftover answers would feed the next case, and a kept `ps-round` would make its first
    // listing read `ps.2`.
    for (const char* file : {"exists", "ids", "rm", "build", "ps.1", "ps.2", "ps-round"}) {
      std::filesystem::remove(temp_ / file);
    }
    c.prepare(*this);
    auto [outcome, written] = rebuild();
    EXPECT_EQ(outcome, c.message) << c.name;
    EXPECT_EQ(calls().size(), c.calls) << c.name;
  }
}

// A container whose network namespace is gone makes podman's listing fail: any container may
// use the previous image then, so it stays, and the rebuilt image is no failure.
TEST_F(ImageRebuild, ContainersThatCannotBeListedKeepThePreviousImageWithAWarning) {
  const std::string broken = "Error: cannot open network namespace of container 4f2a: no such file or directory\n";
  const std::string hint = "\n  when no container uses it any more, run: podman image rm " + old_id + "\n";
  struct Case {
    std::string name;
    // Pairs of queue file and content. A `ps.N.error` file makes the N-th listing fail with 125.
    std::vector<std::pair<std::string, std::string>> answers;
    std::string lookup_error;
    std::size_t calls;  // podman calls made
  };
  // A line that cannot be read counts as much as a failed listing: it could name a container of
  // the old image, so it must not be skipped. Six calls end with the first listing; eight add the
  // refused removal and the second listing.
  const std::vector<Case> cases = {
      {"the listing fails",
       {{"ps.1.error", broken}},
       "container lookup exited with exit status: 125 (Error: cannot open network namespace of container 4f2a: no "
       "such file or directory)",
       6},
      {"a line without a tab",
       {{"ps.1", "abc " + old_id + "\n"}},
       "unexpected container lookup output: abc " + old_id,
       6},
      {"a line without a container id",
       {{"ps.1", " \t" + old_id + "\n"}},
       "container lookup returned an empty container ID",
       6},
      {"the second listing after a refused removal fails",
       {{"rm", "2\n"}, {"ps.2.error", broken}},
       "container lookup exited with exit status: 125 (Error: cannot open network namespace of container 4f2a: no "
       "such file or directory)",
       8},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(temp_ / "calls");
    for (const char* file : {"rm", "ps.1", "ps.2", "ps.1.error", "ps.2.error", "ps-round"}) {
      std::filesystem::remove(temp_ / file);
    }
    answers("ids", old_id + "\n" + new_id + "\n");
    for (const auto& [file, text] : c.answers) answers(file, text);
    auto [outcome, written] = rebuild();
    EXPECT_EQ(outcome, "ok") << c.name;
    EXPECT_EQ(written.out, "Rebuilding localhost/img\nSTEP 1/1: FROM scratch\n" + closing) << c.name;
    EXPECT_EQ(written.err, "warning: cannot tell whether previous image 0123456789ab is still used, so it is kept: " +
                               c.lookup_error + hint)
        << c.name;
    auto logged = calls();
    EXPECT_EQ(logged.size(), c.calls) << c.name;
    // The only removal tried is the one podman refused.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "image rm " + old_id), c.calls == 8 ? 1 : 0) << c.name;
  }
}

// The old ID is read before the build, but nothing is looked up or removed after a failure. The
// cache must not claim that the image was seen either.
TEST_F(ImageRebuild, AFailedBuildLeavesThePreviousImageAlone) {
  answers("ids", old_id + "\n");
  answers("build", "1");
  auto [outcome, written] = rebuild();
  EXPECT_EQ(outcome, "podman build failed: exited with exit status: 1");
  EXPECT_EQ(calls(), (std::vector<std::string>{"image exists localhost/img",
                                               "image inspect --format {{.Id}} localhost/img", build_call()}));
  EXPECT_EQ(written.out, "Rebuilding localhost/img\nSTEP 1/1: FROM scratch\n");
  EXPECT_FALSE(cached_image_facts(host(), "localhost/img").seen);
}

// An empty value still overrides a default that the Containerfile may give the argument, while
// leaving the argument out would let that default apply.
TEST_F(ImageRebuild, AnEmptyPackageListIsStillPassed) {
  answers("exists", "1\n");
  SandboxImageRecipe image = recipe();
  image.extra_packages.clear();
  auto [outcome, written] = rebuild({}, image);
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(calls().back(), "build -t localhost/img -f " + (temp_ / "ctx/Containerfile").string() +
                                " --build-arg EXTRA_DNF_PACKAGES= --build-arg EXTRA_TOOL_DOWNLOADS_B64=W10= --pull " +
                                (temp_ / "ctx").string());
}

TEST_F(ImageRebuild, AMissingContainerfileOrPodmanEndsItBeforeAnyBuild) {
  SandboxImageRecipe missing = recipe();
  missing.containerfile = temp_ / "nowhere/Containerfile";
  EXPECT_EQ(rebuild({}, missing).first, "missing Containerfile: " + missing.containerfile.string());
  // A directory does not pass as a Containerfile, although the path exists.
  missing.containerfile = "/";
  EXPECT_EQ(rebuild({}, missing).first, "missing Containerfile: /");
  EXPECT_TRUE(calls().empty());

  PodmanHost absent = host();
  absent.program = (temp_ / "no-podman").string();
  std::string inspect_outcome;
  std::string build_outcome;
  capture_output([&] {
    inspect_outcome = rebuild_sandbox_image(absent, recipe(), {}).error().display();
    // With the existing image kept there is no lookup first, so the absent podman is noticed only
    // by the build and the error has the other wording.
    build_outcome = rebuild_sandbox_image(absent, recipe(), {true, true}).error().display();
  });
  EXPECT_EQ(inspect_outcome, "failed to inspect existing image: " + absent.program + " does not exist");
  EXPECT_EQ(build_outcome, "podman build failed: " + absent.program + " does not exist");
}

TEST_F(ImageRebuild, ContainerLookupFailures) {
  install_script("echo 'boom' >&2; exit 125\n");
  auto failed = find_containers_using_image(host(), old_id);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(),
            "failed to remove previous image: container lookup exited with exit status: 125 (boom)");
  // The stray byte follows `a` at 0 and the tab at 1, hence "byte 2" in the message.
  install_script("printf 'a\\t\\xff\\n'\n");
  auto garbled = find_containers_using_image(host(), old_id);
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().display(),
            "failed to remove previous image: container lookup returned non-UTF8 output: invalid UTF-8 sequence at "
            "byte 2");
  // A prefix of the wanted id is another image.
  install_script(
      "printf 'a\\t0123456789ab\\nb\\tsha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0\\n'\n");
  // Neither the first 12 digits nor the whole ID with one more digit is a match, so the listing
  // yields an empty result and no error.
  auto none = find_containers_using_image(host(), old_id);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());
}

TEST_F(ImageRebuild, InspectOfANonUtf8Id) {
  // `image exists` has to succeed first, since the ID is inspected only for an image that is
  // there.
  install_script("[[ $2 == exists ]] && exit 0; printf 'ab\\xffcd\\n'\n");
  auto id = inspect_image_id(host(), "localhost/img");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().display(),
            "failed to inspect existing image: non-UTF8 image id: invalid UTF-8 sequence at byte 2");
}

// The prefix is dropped before the first 12 digits are taken. A shorter ID stays whole, and a bare
// prefix leaves an empty text.
TEST(ShortImageId, PrefixAndLength) {
  EXPECT_EQ(short_image_id(old_id), "0123456789ab");
  EXPECT_EQ(short_image_id(new_id), "fedcba987654");
  EXPECT_EQ(short_image_id("abc"), "abc");
  EXPECT_EQ(short_image_id("sha256:"), "");
  // There is no `--force`, so podman itself refuses to remove an image that a container still
  // uses.
  EXPECT_EQ(podman_image_rm_args("abc"), (std::vector<std::string>{"image", "rm", "abc"}));
}

}  // namespace
}  // namespace kiv
