#include "run/setid_protection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "podman/seccomp_profile.h"
#include "support/fake_podman.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::capture_stderr;
using test_support::mode_of;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

constexpr std::string_view DEFAULT_PROFILE =
    R"({"defaultAction": "SCMP_ACT_ERRNO", "syscalls": [{"names": ["read", "fchmod"], "action": "SCMP_ACT_ALLOW"}]})";

/// A run's plan with a read-write workspace and a read-only mount, and podman's configuration
/// naming a default profile of the test's.
class SetidProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plan_ = test_support::sample_plan();
    plan_.security.security_opts = {"no-new-privileges"};
    plan_.mounts = {{temp_ / "workspace", "/ws", MountMode::rw, "workspace"},
                    {temp_ / "read-only", "/ro", MountMode::ro, "notes"}};
    fs::create_directories(temp_ / "workspace");
    fs::create_directories(temp_ / "read-only");
    write_text(temp_ / "seccomp.json", std::string(DEFAULT_PROFILE));
    podman_setting("seccomp.json");
  }

  void podman_setting(const std::string& profile) {
    write_text(temp_ / "containers.conf", "[containers]\nseccomp_profile = \"" +
                                              (profile == "unconfined" ? profile : (temp_ / profile).string()) +
                                              "\"\n");
  }

  SetidProtection protect(bool root = false) {
    HostFacts facts = test_support::fake_host({{"CONTAINERS_CONF", (temp_ / "containers.conf").string()}});
    return protect_setid_bits(plan_, root, temp_ / "run", 77, facts);
  }

  TempDir temp_;
  RunPlan plan_;
};

TEST_F(SetidProtectionTest, AnOrdinaryRunGetsPodmansProfileWithTheSetIdRulesForAsLongAsItLasts) {
  const fs::path written = temp_ / "run" / "kiv-seccomp.77";
  {
    SetidProtection protection = protect();
    EXPECT_TRUE(protection.by_profile());
    EXPECT_EQ(plan_.security.security_opts,
              (std::vector<std::string>{"no-new-privileges", "seccomp=" + written.string()}));
    EXPECT_EQ(read_text(written), *derive_setid_seccomp_profile(DEFAULT_PROFILE));
    EXPECT_EQ(mode_of(written), 0600u);
    EXPECT_EQ(capture_stderr([&] { protection.after_run(); }), "");
  }
  EXPECT_FALSE(fs::exists(written));
}

TEST_F(SetidProtectionTest, WithoutAProfileTheBitsGainedInAWritableMountAreClearedAfterTheRun) {
  struct Case {
    std::string name;
    bool root;
    std::string setting;
  };
  for (const Case& c : std::vector<Case>{{"--root run", true, "seccomp.json"},
                                         {"seccomp turned off for podman", false, "unconfined"},
                                         {"profile missing", false, "missing.json"},
                                         {"profile not JSON", false, "containers.conf"}}) {
    SCOPED_TRACE(c.name);
    podman_setting(c.setting);
    plan_.security.security_opts = {"no-new-privileges"};
    SetidProtection protection = protect(c.root);
    EXPECT_FALSE(protection.by_profile());
    EXPECT_EQ(plan_.security.security_opts, (std::vector<std::string>{"no-new-privileges"}));
    // What the container does: set bits in both mounts.
    write_text(temp_ / "workspace" / "planted", "", 04755);
    write_text(temp_ / "read-only" / "kept", "", 02755);
    EXPECT_EQ(capture_stderr([&] { protection.after_run(); }),
              "warning: the sandbox set the set-user-id or set-group-id bit on " +
                  (temp_ / "workspace" / "planted").string() + "; kiv cleared it\n");
    EXPECT_EQ(mode_of(temp_ / "workspace" / "planted"), 0755u);
    EXPECT_EQ(mode_of(temp_ / "read-only" / "kept"), 02755u);
  }
  EXPECT_FALSE(fs::exists(temp_ / "run" / "kiv-seccomp.77"));
}

}  // namespace
}  // namespace kiv
