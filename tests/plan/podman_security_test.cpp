/*
 * Fixes the podman options and the network mode of a run as literal values, so that any change to
 * them has to be made here as well. The named option sets are checked first, then the choice among
 * them by the lockdown and root switches, then the network mode.
 */
#include "plan/podman_security.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

// Values go by position, so they must follow the member order of `PodmanSecurity`.
PodmanSecurity ordinary_set() {
  return {{"no-new-privileges", "label=disable"}, {}, "keep-id:uid=1000,gid=1000", std::nullopt, "all", 4096};
}

TEST(PodmanSecurity, NamedSetsHoldTheirOptions) {
  EXPECT_EQ(default_podman_security(), ordinary_set());
  EXPECT_EQ(root_podman_security(), (PodmanSecurity{{"label=disable"}, {}, std::nullopt, "root", std::nullopt, 4096}));
  // Lockdown is the ordinary set plus three size-limited tmpfs mounts.
  PodmanSecurity lockdown = ordinary_set();
  lockdown.tmpfs = {"/tmp:rw,nosuid,nodev,size=1g", "/var/tmp:rw,nosuid,nodev,noexec,size=256m",
                    "/run:rw,nosuid,nodev,noexec,size=64m"};
  EXPECT_EQ(lockdown_podman_security(), lockdown);
}

TEST(PodmanSecurity, SelectionPerRunSwitches) {
  struct Case {
    bool lockdown;
    bool root;
    PodmanSecurity expected;
  };
  std::vector<Case> cases = {
      {false, false, default_podman_security()},
      {false, true, root_podman_security()},
      {true, false, lockdown_podman_security()},
      {true, true, lockdown_podman_security()},  // refused earlier by the run; lockdown would win
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_podman_security(c.lockdown, c.root), c.expected) << c.lockdown << c.root;
  }
}

TEST(NetworkMode, HostLoopbackOnlyForTheBrowserOutsideLockdown) {
  struct Case {
    bool browser;
    bool lockdown;
    std::string expected;
  };
  // All four combinations: host loopback is allowed for browser without lockdown, and lockdown
  // overrides the browser.
  std::vector<Case> cases = {
      {false, false, "slirp4netns:allow_host_loopback=false"},
      {true, false, "slirp4netns:allow_host_loopback=true"},
      {false, true, "slirp4netns:allow_host_loopback=false"},
      {true, true, "slirp4netns:allow_host_loopback=false"},
  };
  for (const Case& c : cases) EXPECT_EQ(network_mode(c.browser, c.lockdown), c.expected) << c.browser << c.lockdown;
}

}  // namespace
}  // namespace kiv
