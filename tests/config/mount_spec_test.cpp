/*
 * Exercises the step that turns raw config entries for mounts, agent mounts and tools into checked
 * specs with resolved host paths and parsed words. The caller passes a label such as "[[mount]]
 * #0", and the expansion extends it with the field at fault, so the tests pin both the label and
 * the wording. When an entry has several faults, the first check in a fixed order decides the
 * message. A tool expands into several parts at once: its own spec, a list of mounts and a list of
 * secrets.
 */
#include "config/mount_spec.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

// "~" resolves to /home/u and relative paths start at /w, whatever the real environment holds.
ExpansionHost test_host() {
  return ExpansionHost{test_support::fake_host({{"HOME", "/home/u"}}),
                       []() -> Result<std::filesystem::path> { return std::filesystem::path("/w"); }};
}

// Returns "ok" on success, so a check that wrongly passes shows up as a text mismatch rather than
// an access to an absent error.
std::string failure_of(const ConfigResult<MountSpec>& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST(MountSpec, WordsAreComparedAfterLowerCasing) {
  EXPECT_EQ(*parse_mount_mode("RW", "L.mode"), MountMode::rw);
  EXPECT_EQ(*parse_mount_kind("File", "L.kind"), MountKind::file);
  EXPECT_EQ(*parse_mount_when("BROWSER", "L.when"), MountWhen::browser);
  // Case is folded but blanks are not trimmed, so "ro " is refused although "RO" would match.
  EXPECT_EQ(parse_mount_mode("ro ", "L.mode").error().display(), "L.mode must be 'ro' or 'rw'");
  EXPECT_EQ(parse_mount_kind("", "L.kind").error().display(), "L.kind must be 'dir' or 'file'");
  EXPECT_EQ(parse_mount_when("never", "L.when").error().display(), "L.when must be 'always' or 'browser'");
  EXPECT_EQ(format_mount_kind(MountKind::dir), "dir");
  EXPECT_EQ(format_mount_kind(MountKind::file), "file");
}

TEST(MountSpec, ExpandsAMountEntry) {
  // The entries are filled by position, and the raw and the expanded type order their fields
  // differently: the source comes last in the raw mount but third in the spec. Reordering fields
  // of the same type would still compile and quietly change what is tested.
  auto mount = expand_mount(RawMount{"~/data", " /data ", "RW", "File", true, true, "Browser", "mine"}, "[[mount]] #0",
                            test_host());
  ASSERT_TRUE(mount.has_value()) << mount.error().display();
  // The host path is expanded, while the container path keeps its surrounding blanks exactly as
  // written.
  EXPECT_EQ(*mount, (MountSpec{"/home/u/data", " /data ", "mine", MountMode::rw, MountKind::file, MountWhen::browser,
                               true, true}));
}

TEST(MountSpec, MountChecksRunInOrder) {
  const ExpansionHost host = test_host();
  EXPECT_EQ(failure_of(expand_mount(RawMount{"h", "c", "read-only"}, "[[mount]] #0", host)),
            "[[mount]] #0.mode must be 'ro' or 'rw'");
  // Both the container and the mode are wrong, and the container is reported. With the host empty
  // as well, as in the next case, the host is reported first, so the order is host, container,
  // mode.
  EXPECT_EQ(failure_of(expand_mount(RawMount{"h", "", "bad"}, "[[mount]] #2", host)),
            "[[mount]] #2.container must be a non-empty string");
  EXPECT_EQ(failure_of(expand_mount(RawMount{"", "", "bad"}, "[[mount]] #1", host)),
            "[[mount]] #1.host: failed to resolve path '': cannot make an empty path absolute");
  // Kind and when are both wrong here, and the kind is reported first.
  RawMount bad_kind{"h", "c", "ro"};
  bad_kind.kind = "folder";
  bad_kind.when = "x";
  EXPECT_EQ(failure_of(expand_mount(bad_kind, "[[mount]] #0", host)), "[[mount]] #0.kind must be 'dir' or 'file'");
}

TEST(MountSpec, AgentMountsAreFixedReadWriteMounts) {
  auto mount = expand_agent_mount(RawAgentMount{"~/.claude.json", "/home/dev/.claude.json", "FILE"},
                                  "[[agent_mount]] #0", test_host());
  ASSERT_TRUE(mount.has_value());
  // The raw entry supplies just host, container and kind. The source "agent_mount", read-write
  // mode, "always" and both false flags are set by the expansion.
  EXPECT_EQ(*mount, (MountSpec{"/home/u/.claude.json", "/home/dev/.claude.json", "agent_mount", MountMode::rw,
                               MountKind::file, MountWhen::always, false, false}));
  EXPECT_EQ(failure_of(expand_agent_mount(RawAgentMount{"h", "c", "x"}, "[[agent_mount]] #3", test_host())),
            "[[agent_mount]] #3.kind must be 'dir' or 'file'");
  // A container of nothing but a tab counts as empty, although blanks around other text are kept.
  EXPECT_EQ(failure_of(expand_agent_mount(RawAgentMount{"h", "\t"}, "[[agent_mount]] #1", test_host())),
            "[[agent_mount]] #1.container must be a non-empty string");
}

// A tool that expands without errors. Tests that need a failure take a fresh copy and spoil one
// field, so the message can be traced to that change.
RawTool rg_tool() {
  RawTool tool{"rg", "~/bin/rg", "/usr/local/bin/rg"};
  tool.optional = true;
  // The source "own" is given here so that the expansion can be seen to replace it.
  tool.directory = {RawMount{"~/.config/rg", "/home/dev/.config/rg", "ro", "dir", false, false, "always", "own"},
                    RawMount{"/cache", "/cache", "rw"}};
  RawSecret secret;
  secret.env = "RG_TOKEN";
  // This is the secret's single source; clearing it is enough to make the secret invalid.
  secret.from_env = "HOST_RG_TOKEN";
  tool.secret = {secret};
  return tool;
}

TEST(MountSpec, ToolsBringTheirProgramDirectoriesAndSecrets) {
  auto tool = expand_tool(rg_tool(), "[[tool]] #0", test_host());
  ASSERT_TRUE(tool.has_value()) << tool.error().display();
  // Mode and when were not set on the raw tool, so "ro" and "always" are the defaults.
  EXPECT_EQ(tool->tool,
            (ToolSpec{"rg", "/home/u/bin/rg", "/usr/local/bin/rg", MountMode::ro, MountWhen::always, true}));
  // One mount for the program itself comes first, then the two directories in the order they were
  // listed.
  ASSERT_EQ(tool->mounts.size(), 3u);
  EXPECT_EQ(tool->mounts[0], (MountSpec{"/home/u/bin/rg", "/usr/local/bin/rg", "tool:rg:binary", MountMode::ro,
                                        MountKind::file, MountWhen::always, false, true}));
  // The directory's own source "own" is gone: the expansion overwrites it with one built from the
  // tool's name, so a mount can be traced back to its tool.
  EXPECT_EQ(tool->mounts[1].source, "tool:rg:directory");
  EXPECT_EQ(tool->mounts[1].host, "/home/u/.config/rg");
  EXPECT_EQ(tool->mounts[2].source, "tool:rg:directory");
  EXPECT_EQ(tool->mounts[2].mode, MountMode::rw);
  ASSERT_EQ(tool->secrets.size(), 1u);
  // The secret keeps its position in the config as a label and also records which tool brought it
  // in.
  EXPECT_EQ(tool->secrets[0], (SecretSpec{SecretSource{SecretSource::FromEnv{"HOST_RG_TOKEN"}}, "RG_TOKEN",
                                          "[[tool]] #0.secret[0]", std::string("rg")}));
}

// A name must contain something other than blanks, but it is not trimmed, so the blanks also end
// up in the mount source: "tool: rg :binary".
TEST(MountSpec, ToolNamesKeepTheirBlanks) {
  RawTool tool{" rg ", "/bin/rg", "/rg"};
  auto expanded = expand_tool(tool, "[[tool]] #0", test_host());
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(expanded->tool.name, " rg ");
  EXPECT_EQ(expanded->mounts[0].source, "tool: rg :binary");
}

TEST(MountSpec, ToolFailuresNameTheNestedLabel) {
  const ExpansionHost host = test_host();
  RawTool bad_when = rg_tool();
  // The second directory is spoiled and the label says directory[1], because nested entries are
  // counted from zero.
  bad_when.directory[1].when = "sometimes";
  EXPECT_EQ(expand_tool(bad_when, "[[tool]] #0", host).error().display(),
            "[[tool]] #0.directory[1].when must be 'always' or 'browser'");
  RawTool no_secret_source = rg_tool();
  no_secret_source.secret[0].from_env.reset();
  EXPECT_EQ(expand_tool(no_secret_source, "[[tool]] #2", host).error().display(),
            "[[tool]] #2.secret[0] must define at least one source: from_env, secret_store, command, or provider");
  // Two blanks alone are refused, whereas " rg " is accepted with its blanks.
  EXPECT_EQ(expand_tool(RawTool{"  ", "p", "c"}, "[[tool]] #0", host).error().display(),
            "[[tool]] #0.name must be a non-empty string");
  EXPECT_EQ(expand_tool(RawTool{"n", "p", ""}, "[[tool]] #0", host).error().display(),
            "[[tool]] #0.container_path must be a non-empty string");
  RawTool bad_mode{"n", "p", "c"};
  bad_mode.mode = "x";
  EXPECT_EQ(expand_tool(bad_mode, "[[tool]] #1", host).error().display(), "[[tool]] #1.mode must be 'ro' or 'rw'");
}

}  // namespace
}  // namespace kiv
