/*
 * Checks how a seccomp profile is rewritten to refuse set-ID mode bits, and how Podman's default
 * profile is found. The derivation tests pass JSON text through derive_setid_seccomp_profile and
 * compare parsed values, so key order does not count but rule order does. The lookup tests write
 * configuration files under a temporary directory and query as they go; files pile up within a
 * test, so later expectations depend on earlier writes.
 */
#include "podman/seccomp_profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace kiv {
namespace {

using nlohmann::json;
using test_support::TempDir;
using test_support::write_text;

// A failed derivation is reported here and yields a null value, so the calling test goes on to its
// own comparisons.
json derived(const std::string& profile) {
  auto text = derive_setid_seccomp_profile(profile);
  EXPECT_TRUE(text.has_value()) << text.error().display();
  return text ? json::parse(*text) : json();
}

// A masked comparison holds when argument & value equals valueTwo; 3072 is 2048 + 1024, the
// set-user-ID and set-group-ID bits. Mode 0755 leaves 0 under 3072 and is allowed. Mode 04755
// leaves 2048, so the allowing rule misses and the 2048 rule answers errno 1. The index is the
// mode's position: 1 in chmod, 2 in fchmodat2, 3 in openat.
TEST(SetidSeccompProfile, ModeCallsAreAllowedOnlyWithoutSetIdBitsAndTheRestStays) {
  const json profile = json::parse(R"({
    "defaultAction": "SCMP_ACT_ERRNO",
    "defaultErrnoRet": 38,
    "archMap": [{"architecture": "SCMP_ARCH_X86_64", "subArchitectures": ["SCMP_ARCH_X86"]}],
    "syscalls": [
      {"names": ["read", "chmod", "openat", "openat2"], "action": "SCMP_ACT_ALLOW", "args": [],
       "comment": "", "includes": {}, "excludes": {}},
      {"names": ["fchmodat2"], "action": "SCMP_ACT_ALLOW", "includes": {"minKernel": "6.6"}},
      {"names": ["personality"], "action": "SCMP_ACT_ALLOW",
       "args": [{"index": 0, "value": 8, "valueTwo": 0, "op": "SCMP_CMP_EQ"}]},
      {"names": ["mknod"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1}
    ]
  })");
  // Each call that takes a mode: allowed when the mode has neither bit, EPERM for either bit.
  // openat2 carries its mode where seccomp cannot look: ENOSYS, and callers use openat.
  const json expected_rules = json::parse(R"([
    {"names": ["read"], "action": "SCMP_ACT_ALLOW", "args": [], "comment": "", "includes": {}, "excludes": {}},
    {"names": ["personality"], "action": "SCMP_ACT_ALLOW",
     "args": [{"index": 0, "value": 8, "valueTwo": 0, "op": "SCMP_CMP_EQ"}]},
    {"names": ["mknod"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1},
    {"names": ["chmod"], "action": "SCMP_ACT_ALLOW", "includes": {}, "excludes": {},
     "args": [{"index": 1, "value": 3072, "valueTwo": 0, "op": "SCMP_CMP_MASKED_EQ"}]},
    {"names": ["chmod"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1, "includes": {}, "excludes": {},
     "args": [{"index": 1, "value": 2048, "valueTwo": 2048, "op": "SCMP_CMP_MASKED_EQ"}]},
    {"names": ["chmod"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1, "includes": {}, "excludes": {},
     "args": [{"index": 1, "value": 1024, "valueTwo": 1024, "op": "SCMP_CMP_MASKED_EQ"}]},
    {"names": ["openat"], "action": "SCMP_ACT_ALLOW", "includes": {}, "excludes": {},
     "args": [{"index": 3, "value": 3072, "valueTwo": 0, "op": "SCMP_CMP_MASKED_EQ"}]},
    {"names": ["openat"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1, "includes": {}, "excludes": {},
     "args": [{"index": 3, "value": 2048, "valueTwo": 2048, "op": "SCMP_CMP_MASKED_EQ"}]},
    {"names": ["openat"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1, "includes": {}, "excludes": {},
     "args": [{"index": 3, "value": 1024, "valueTwo": 1024, "op": "SCMP_CMP_MASKED_EQ"}]},
    {"names": ["openat2"], "action": "SCMP_ACT_ERRNO", "errnoRet": 38, "includes": {}, "excludes": {}},
    {"names": ["fchmodat2"], "action": "SCMP_ACT_ALLOW", "includes": {"minKernel": "6.6"},
     "args": [{"index": 2, "value": 3072, "valueTwo": 0, "op": "SCMP_CMP_MASKED_EQ"}]},
    {"names": ["fchmodat2"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1, "includes": {"minKernel": "6.6"},
     "args": [{"index": 2, "value": 2048, "valueTwo": 2048, "op": "SCMP_CMP_MASKED_EQ"}]},
    {"names": ["fchmodat2"], "action": "SCMP_ACT_ERRNO", "errnoRet": 1, "includes": {"minKernel": "6.6"},
     "args": [{"index": 2, "value": 1024, "valueTwo": 1024, "op": "SCMP_CMP_MASKED_EQ"}]}
  ])");

  json result = derived(profile.dump());
  // Arrays compare in order: surviving rules come first in their old order, then the new ones in
  // the order their calls were named. The fchmodat2 rule, left without names, disappears.
  EXPECT_EQ(result["syscalls"], expected_rules) << result["syscalls"].dump(1);
  result.erase("syscalls");
  json rest = profile;
  rest.erase("syscalls");
  EXPECT_EQ(result, rest);
}

// Splitting existing rules is not enough when the default allows: calls the profile does not
// mention, such as creat, need rules too. Both entries here use the single "name" form.
TEST(SetidSeccompProfile, AProfileThatAllowsWhatItDoesNotNameGetsRulesForEveryModeCall) {
  json result = derived(R"({"defaultAction": "SCMP_ACT_ALLOW",
                            "syscalls": [{"name": "chmod", "action": "SCMP_ACT_ERRNO"},
                                         {"name": "fchmod", "action": "SCMP_ACT_ALLOW"}]})");
  std::vector<std::string> allowed;
  for (const json& rule : result["syscalls"]) {
    // The action is tested first because the chmod rule has no "names" key, and indexing a const
    // JSON object with a missing key is undefined.
    if (rule["action"] == "SCMP_ACT_ALLOW") allowed.push_back(rule["names"].dump());
  }
  // chmod stays refused; the others get a rule per position of the mode argument.
  EXPECT_EQ(allowed, (std::vector<std::string>{R"(["fchmod","creat","mknod"])",
                                               R"(["fchmodat","fchmodat2","open","mknodat"])", R"(["openat"])"}));
  EXPECT_EQ(result["syscalls"][0], json::parse(R"({"name": "chmod", "action": "SCMP_ACT_ERRNO"})"));
  EXPECT_EQ(result["syscalls"].back(),
            json::parse(R"({"names": ["openat2", "io_uring_setup"], "action": "SCMP_ACT_ERRNO", "errnoRet": 38})"));
}

// An fchmod rule that already tests an argument is refused rather than combined with the mode
// test. A similar condition on personality passes above, as that call takes no mode.
TEST(SetidSeccompProfile, RefusesWhatItCannotExtend) {
  struct Case {
    std::string profile;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", "the profile is not a JSON object"},
      {"[]", "the profile is not a JSON object"},
      {R"({"syscalls": {}})", "the profile's \"syscalls\" is not a list"},
      {R"({"syscalls": [{"names": ["fchmod"], "action": "SCMP_ACT_ALLOW",
                         "args": [{"index": 0, "value": 3, "op": "SCMP_CMP_EQ"}]}]})",
       "the profile allows fchmod only for some arguments"},
  };
  for (const Case& c : cases) {
    auto result = derive_setid_seccomp_profile(c.profile);
    ASSERT_FALSE(result.has_value()) << c.profile;
    EXPECT_EQ(result.error().display(), c.message);
  }
}

class PodmanSeccompDefaultTest : public ::testing::Test {
 protected:
  // emplace keeps a HOME the caller passes and otherwise adds the temporary one, so the real
  // user's configuration is not consulted.
  PodmanSeccompDefault find(std::map<std::string, std::string> environment = {}) {
    environment.emplace("HOME", (temp_ / "home").string());
    return find_podman_seccomp_default(test_support::fake_host(environment), locations_);
  }
  void set_in(const std::filesystem::path& file, const std::string& value) {
    write_text(file, "[engine]\nruntime = \"runc\"\n[containers]\nseccomp_profile = \"" + value + "\"\n");
  }

  // Declared before the two members below, which build their paths from it: members are
  // initialised in declaration order.
  TempDir temp_;
  PodmanConfigLocations locations_{temp_ / "share", temp_ / "etc"};
  std::filesystem::path user_conf_ = temp_ / "home/.config/containers/containers.conf";
};

TEST_F(PodmanSeccompDefaultTest, WithoutASettingTheAdministratorsProfileComesBeforeTheDistributions) {
  EXPECT_EQ(find().profile, temp_ / "share/seccomp.json");
  write_text(temp_ / "etc/seccomp.json", "{}");
  EXPECT_EQ(find().profile, temp_ / "etc/seccomp.json");
}

TEST_F(PodmanSeccompDefaultTest, TheLastFileInPodmansOrderThatSetsTheProfileWins) {
  set_in(temp_ / "share/containers.conf", "/share-set");
  EXPECT_EQ(find().profile, "/share-set");
  set_in(temp_ / "etc/containers.conf", "/etc-set");
  // 20.conf is written before 10.conf, which shows that names decide and not the order of writing.
  // 30.conf.off would sort last but does not end in .conf.
  set_in(temp_ / "etc/containers.conf.d/20.conf", "/drop-in-20");
  set_in(temp_ / "etc/containers.conf.d/10.conf", "/drop-in-10");
  write_text(temp_ / "etc/containers.conf.d/30.conf.off", "[containers]\nseccomp_profile = \"/ignored\"\n");
  EXPECT_EQ(find().profile, "/drop-in-20");
  set_in(user_conf_, "/user-set");
  EXPECT_EQ(find().profile, "/user-set");
  // A file that is no TOML, or says nothing of seccomp, changes nothing.
  write_text(user_conf_.string() + ".d/a.conf", "[containers\n");
  write_text(user_conf_.string() + ".d/b.conf", "[containers]\nshm_size = \"64m\"\n");
  EXPECT_EQ(find().profile, "/user-set");
  // XDG_CONFIG_HOME takes the place of home/.config, so the user's file drops out and the last
  // drop-in under etc wins again.
  EXPECT_EQ(find({{"XDG_CONFIG_HOME", (temp_ / "xdg").string()}}).profile, "/drop-in-20");
  // As the last setting, unconfined yields a default-constructed result, not a path of that name.
  set_in(user_conf_.string() + ".d/c.conf", "unconfined");
  EXPECT_EQ(find(), PodmanSeccompDefault{});

  // CONTAINERS_CONF alone is read; CONTAINERS_CONF_OVERRIDE after it.
  set_in(temp_ / "chosen.conf", "/chosen");
  EXPECT_EQ(find({{"CONTAINERS_CONF", (temp_ / "chosen.conf").string()}}).profile, "/chosen");
  set_in(temp_ / "override.conf", "/override");
  EXPECT_EQ(find({{"CONTAINERS_CONF", (temp_ / "chosen.conf").string()},
                  {"CONTAINERS_CONF_OVERRIDE", (temp_ / "override.conf").string()}})
                .profile,
            "/override");
}

}  // namespace
}  // namespace kiv
