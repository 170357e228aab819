/*
 * Checks the Node version parser, the builder of podman helper arguments and the node command that
 * joins them. The command tests run against a fake podman that records each call, so they can
 * assert the exact command lines and their order: the image check, the probe for mise, then the
 * helper container. The fake's exit codes live in files, which lets one test fail the steps one
 * after another without new set-up. A version is validated before podman is called, and an invalid
 * one leaves the list of calls unchanged.
 */
#include "cmd/node.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_podman.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test_support::read_text;
using test_support::write_text;

TEST(NodeVersion, AcceptsNumericVersionsInTheirUsualSpellings) {
  const std::pair<const char*, const char*> cases[] = {
      {"22", "22"},
      {"22.14", "22.14"},
      {"22.14.0", "22.14.0"},
      {"v22", "22"},
      {"V22.14.0", "22.14.0"},
      {"node@22.14", "22.14"},
      {"node@v22", "22"},
      {"22.14.0\n", "22.14.0"},
      {"22.14.0\r\n", "22.14.0"},
      {"123456789", "123456789"},
  };
  // The conditional folds success and refusal into one string, so a version that is wrongly
  // refused shows its error message in the failed comparison instead of stopping the loop.
  for (const auto& [typed, expected] : cases) {
    auto version = validate_node_version(typed);
    EXPECT_EQ(version ? *version : version.error(), expected) << typed;
  }
}

TEST(NodeVersion, RefusesEverythingElseQuotingTheInput) {
  // The second column is a raw string: for the input 22, line feed, 1 it holds a backslash and the
  // letter n, so the message must show control characters escaped and stay on one line. The quoted
  // text is the input as typed, with its node@ prefix or trailing line ends still there. At most
  // one line end is dropped before checking, so two are refused, and a number of ten digits is
  // refused where nine pass.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"node@", R"("node@")"},
      {"22.14.0.1", R"("22.14.0.1")"},
      {"22..1", R"("22..1")"},
      {".22", R"(".22")"},
      {"22.", R"("22.")"},
      {"22.x", R"("22.x")"},
      {"vv22", R"("vv22")"},
      {" 22", R"(" 22")"},
      {"22 ", R"("22 ")"},
      {"22\n1", R"("22\n1")"},
      {"22\n\n", R"("22\n\n")"},
      {"1234567890", R"("1234567890")"},
      {"\"22\"", R"("\"22\"")"},
  };
  for (const auto& [typed, quoted] : cases) {
    auto version = validate_node_version(typed);
    // ASSERT rather than EXPECT, because the next statement reads the error, which exists only
    // when validation failed.
    ASSERT_FALSE(version.has_value()) << typed;
    EXPECT_EQ(version.error(), "invalid Node version " + quoted +
                                   "; expected a numeric major, minor, or patch version such as 22 or 22.14.0");
  }
}

TEST(NodeVersion, RefusesUnicodeWhiteSpace) {
  // U+00A0 is the no-break space. Only the start of the message is compared, which leaves open how
  // that character is rendered inside the quotes.
  auto version = validate_node_version("22\u00a0");
  ASSERT_FALSE(version.has_value());
  EXPECT_TRUE(version.error().starts_with("invalid Node version \"22")) << version.error();
}

// A network of "none" adds the two arguments --network none, while std::nullopt leaves the option
// out and podman's default applies. The script stays a single argument after bash -lc, so it needs
// no quoting here.
TEST(NodeHelperArgs, ListRunsWithoutNetworkOverAReadOnlyStore) {
  EXPECT_EQ(build_node_helper_args("localhost/img", "/c/mise", "mise ls", "none", "ro"),
            (std::vector<std::string>{"run", "--rm", "--userns=keep-id:uid=1000,gid=1000", "--security-opt=no-new-privileges",
                                      "--security-opt=label=disable", "--cap-drop=all", "--network", "none", "-v",
                                      "/c/mise:/opt/kiv/mise:ro", "localhost/img", "bash", "-lc", "mise ls"}));
  EXPECT_EQ(build_node_helper_args("localhost/img", "/c/mise", "x", std::nullopt, "rw"),
            (std::vector<std::string>{"run", "--rm", "--userns=keep-id:uid=1000,gid=1000", "--security-opt=no-new-privileges",
                                      "--security-opt=label=disable", "--cap-drop=all", "-v",
                                      "/c/mise:/opt/kiv/mise:rw", "localhost/img", "bash", "-lc", "x"}));
}

/// A fake podman whose image exists, whose probe for mise answers with "mise-exit" and whose
/// helper container exits with "helper-exit".
class NodeCommandTest : public test_support::FakePodmanTest {
 protected:
  void SetUp() override {
    // The arguments are joined with a space on either side, so --pull=never is matched as a whole
    // word even at the start or end. Both exit codes are read with cat when the fake runs, so a
    // test changes the outcome just by rewriting a file.
    install("if [[ \" $* \" == *' --pull=never '* ]]; then exit \"$(cat " + (temp_ / "mise-exit").string() +
            ")\"; fi\nexit \"$(cat " + (temp_ / "helper-exit").string() + ")\"");
    write_text(temp_ / "mise-exit", "0");
    write_text(temp_ / "helper-exit", "0");
    config_.image = "localhost/img";
    config_.containerfile = temp_ / "context" / "Containerfile";
    config_.cache_dir = temp_ / "cache";
  }

  // Runs the command once and returns "ok" or the error text, so that one comparison covers both
  // outcomes. `out_` is cleared first and holds the printed text of the latest run only, whereas
  // the recorded calls add up over the whole test.
  std::string node(NodeCommand::Action action, std::string version = {}) {
    NodeOperations operations;
    operations.podman = host();
    operations.podman.cache_directory.reset();
    operations.print = [this](std::string_view text) { out_ += text; };
    out_.clear();
    NodeCommand command;
    command.action = action;
    command.version = std::move(version);
    auto ran = run_node_command(config_, command, operations);
    return ran ? "ok" : ran.error().display();
  }

  Config config_;
  std::string out_;
};

TEST_F(NodeCommandTest, ListAndInstallRunMiseInTheStore) {
  ASSERT_EQ(node(NodeCommand::Action::list), "ok");
  EXPECT_EQ(out_, "Running mise list in the persistent KIV Node store...\n");
  const std::string store = (temp_ / "cache" / "mise").string();
  // SetUp creates neither the store directory nor the Containerfile: both exist now because the
  // command made them.
  EXPECT_TRUE(fs::is_directory(store));
  EXPECT_TRUE(fs::is_regular_file(temp_ / "context" / "Containerfile"));
  // Stops here on a wrong count, since the checks below index into the list.
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[0], "image exists localhost/img");
  EXPECT_EQ(calls()[1], "run --rm --pull=never --entrypoint bash localhost/img -lc command -v mise >/dev/null 2>&1");
  EXPECT_EQ(calls()[2],
            "run --rm --userns=keep-id:uid=1000,gid=1000 --security-opt=no-new-privileges --security-opt=label=disable --cap-drop=all "
            "--network none -v " +
                store +
                ":/opt/kiv/mise:ro localhost/img bash -lc set -eu; export MISE_DATA_DIR=/opt/kiv/mise; export "
                "MISE_CACHE_DIR=/tmp/kiv-mise-cache; mise --no-config ls --installed node");

  ASSERT_EQ(node(NodeCommand::Action::install, "v22.14.0"), "ok");
  EXPECT_EQ(out_, "Running mise install in the persistent KIV Node store...\n");
  EXPECT_EQ(
      calls().back(),
      "run --rm --userns=keep-id:uid=1000,gid=1000 --security-opt=no-new-privileges --security-opt=label=disable --cap-drop=all -v " +
          store +
          ":/opt/kiv/mise:rw localhost/img bash -lc set -eu; export MISE_DATA_DIR=/opt/kiv/mise; export "
          "MISE_CACHE_DIR=/opt/kiv/mise/cache; mise --no-config install node@22.14.0");
}

TEST_F(NodeCommandTest, FailuresStopAtTheirStep) {
  // The two recorded calls are the image check and the failing probe. The "Running mise" line is
  // printed only after the probe succeeds, hence the empty output.
  write_text(temp_ / "mise-exit", "1");
  EXPECT_EQ(node(NodeCommand::Action::list),
            "could not prepare sandbox image context: sandbox image does not contain mise; run `kiv update-image`");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(calls().size(), 2u) << "only the probe ran";

  // The probe must succeed again, or the run would stop there and never reach the failing helper.
  write_text(temp_ / "mise-exit", "0");
  write_text(temp_ / "helper-exit", "1");
  EXPECT_EQ(node(NodeCommand::Action::list), "Node runtime list helper failed (exit status: 1)");

  // Calls from the earlier runs are still in the list, so the count is compared with this one
  // rather than with zero.
  const std::size_t calls_before = calls().size();
  EXPECT_EQ(node(NodeCommand::Action::install, "22.x"),
            "invalid Node version \"22.x\"; expected a numeric major, minor, or patch version such as 22 or 22.14.0");
  EXPECT_EQ(calls().size(), calls_before) << "no container for an invalid version";

  // A regular file stands where the cache directory should be, so creating blocked/mise under it
  // fails. The reason after the colon comes from the system, so only the text before it is
  // checked.
  write_text(temp_ / "blocked", "a file");
  config_.cache_dir = temp_ / "blocked";
  EXPECT_THAT(node(NodeCommand::Action::list),
              HasSubstr("failed to create Node runtime store " + (temp_ / "blocked" / "mise").string() + ": "));

  // The cache directory is usable again, which moves the failure on to the Containerfile. Its
  // parent is a regular file, and the system reports that as error 20, ENOTDIR.
  config_.cache_dir = temp_ / "cache";
  config_.containerfile = temp_ / "blocked" / "Containerfile";
  EXPECT_EQ(node(NodeCommand::Action::list), "could not prepare sandbox image context: Not a directory (os error 20)");

  config_.containerfile = temp_ / "context" / "Containerfile";
  // Built by hand because node() always takes the podman program from host(), while this case
  // needs a path at which no program exists.
  NodeOperations operations;
  operations.podman = host();
  operations.podman.program = (temp_ / "no-podman").string();
  operations.print = [](std::string_view) {};
  auto missing = run_node_command(config_, NodeCommand{}, operations);
  ASSERT_FALSE(missing.has_value());
  // A podman that cannot start cannot say whether the image exists: nothing is built.
  EXPECT_EQ(missing.error().display(), "could not check image: failed to start podman: " + operations.podman.program + " does not exist");
}

}  // namespace
}  // namespace kiv
