/*
 * Checks how an update's container names are built and read back, and which containers left behind
 * get removed. The sweep runs against a scripted podman that prints a prepared listing and logs
 * its calls. The tests judge the sweep by that log: the listing comes first and the removals
 * follow. Listing and script must therefore be in place before the sweep is called.
 */
#include "cmd/update_agents/update_containers.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_podman.h"

namespace kiv {
namespace {

using test_support::write_text;

TEST(UpdateContainers, NamesCarryTheUpdatesProcess) {
  EXPECT_EQ(update_container_name(4242, UpdateContainer::install), "kiv-update-4242-install");
  EXPECT_EQ(update_container_name(4242, UpdateContainer::verify), "kiv-update-4242-verify");
  struct Case {
    std::string name;
    std::optional<pid_t> owner;
  };
  // An owner is read only from a whole match: the prefix, a positive decimal number, then one of
  // the two known suffixes. An empty number, 0 and 12x give no owner.
  const Case cases[] = {
      {"kiv-update-4242-install", 4242},       {"kiv-update-17-verify", 17},
      {"kiv-update-4242-other", std::nullopt}, {"kiv-update--install", std::nullopt},
      {"kiv-update-0-install", std::nullopt},  {"kiv-update-12x-install", std::nullopt},
      {"kiv-4242-install", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(update_container_owner(c.name), c.owner) << c.name;
}

using RemoveAbandonedUpdateContainers = test_support::FakePodmanTest;

// Three of the six entries go. The ended process's verify name is listed twice, running and
// initialized, and is removed once, so the state counts per entry. This process's own exited
// container goes too, although its owner lives.
TEST_F(RemoveAbandonedUpdateContainers, OnlyThoseThatDoNotRunAndWhoseUpdateIsGone) {
  const std::string gone = std::to_string(test_support::ended_process_id());
  // Whoever the parent is at this moment, it is a running process, so its container must stay.
  const std::string live = std::to_string(getppid());
  const std::string own = std::to_string(getpid());
  auto listed = [](const std::string& name, const std::string& state) {
    return R"({"Id":"x","Names":[")" + name + R"("],"State":")" + state + R"("})";
  };
  const std::string containers =
      "[" + listed("kiv-update-" + gone + "-install", "created") + "," +
      listed("kiv-update-" + gone + "-verify", "running") + "," + listed("kiv-update-" + live + "-install", "created") +
      "," + listed("kiv-update-" + own + "-verify", "exited") + "," + listed("kiv-update-" + gone + "-x", "created") +
      "," + listed("kiv-update-" + gone + "-verify", "initialized") + "]";
  write_text(temp_ / "ps.json", containers);
  install_script("case \"$1\" in\n  ps) cat \"$(dirname \"$log\")/ps.json\" ;;\nesac\nexit 0\n");

  remove_abandoned_update_containers(host());
  std::vector<std::string> logged = calls();
  // Stops here on an empty log, since logged[0] and begin() + 1 below need at least one call.
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0], "ps --all --filter name=^kiv-update- --format json");
  std::vector<std::string> removed(logged.begin() + 1, logged.end());
  // The order of removals is left open, so both sides are sorted before comparing.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {"rm --force --ignore --time 3 kiv-update-" + gone + "-install",
                                       "rm --force --ignore --time 3 kiv-update-" + gone + "-verify",
                                       "rm --force --ignore --time 3 kiv-update-" + own + "-verify"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
}

TEST_F(RemoveAbandonedUpdateContainers, AListingPodmanCannotGiveRemovesNothing) {
  for (const std::string& answer :
       {std::string("echo 'Error: network namespace gone' >&2; exit 125"), std::string("echo 'not json'")}) {
    SCOPED_TRACE(answer);
    // The script appends to this log, so a call from the previous round would spoil the count;
    // removing a missing file is harmless.
    std::filesystem::remove(temp_ / "calls");
    install_script("case \"$1\" in\n  ps) " + answer + " ;;\nesac\nexit 0\n");
    remove_abandoned_update_containers(host());
    // The one call is the listing itself; any removal would make it two.
    EXPECT_EQ(calls().size(), 1u);
  }
}

}  // namespace
}  // namespace kiv
