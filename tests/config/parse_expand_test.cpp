/*
 * Exercises the expansion of config values: home and environment references, relative paths,
 * command names, string lists and package names. The environment, current directory and
 * password-database home all come from a fake host, so each case states its own surroundings.
 * References are replaced first, and a result that is still relative is joined to the current
 * directory. The path work is on text alone, so none of the paths needs to exist. Error texts are
 * compared whole, with the label and the value as the user wrote it.
 */
#include "config/parse_expand.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "config/parse.h"
#include "support/test_support.h"

namespace kiv {
namespace {

// By default the password database offers no home, so a test that leaves HOME unset gets the
// failure unless it passes one.
ExpansionHost host_with(std::map<std::string, std::string> environment, std::string current = "/w",
                        std::optional<std::string> password_home = std::nullopt) {
  // The lambda holds its own copy of the directory, so the returned host stays usable after this
  // function's parameter is gone.
  return ExpansionHost{test_support::fake_host(std::move(environment), std::move(password_home)),
                       [current]() -> Result<std::filesystem::path> { return std::filesystem::path(current); }};
}

// The odd entries each serve an edge case: a name with a blank can be reached just through braces,
// EMPTY is set but has no text, BAD is not valid UTF-8, and TILDE yields a "~" that must not be
// expanded again.
ExpansionHost standard_host() {
  return host_with({{"HOME", "/home/u"},
                    {"A B", "/spaced"},
                    {"TILDE", "~"},
                    {"EMPTY", ""},
                    {"BAD", "\xff\xfe"},
                    {"X", "x"},
                    {"Y1", "y"}});
}

struct PathCase {
  std::string value;
  std::string expected;
};

// Pins the exact text of resolved paths. A ".." step is kept, because removing it without looking
// at the disk could name another place when the step before it is a symbolic link.
TEST(ConfigExpand, ResolvesPathsLexically) {
  const ExpansionHost host = standard_host();
  // Unknown, unclosed or unreadable references stay as written. In "$$HOME" the first "$" has no
  // name after it and stays, the rest expands to "$/home/u", and as that is relative it becomes
  // "/w/$/home/u". In "$X$Y1.$X" the dot ends the name Y1, giving "xy.x". A "~" is expanded just
  // at the start and before variables, so the one from $TILDE stays literal. Single "." steps and
  // doubled slashes go, a trailing slash stays, and exactly two leading slashes are kept while
  // three become one.
  const std::vector<PathCase> cases = {
      {"~", "/home/u"},
      {"~/.ssh/key", "/home/u/.ssh/key"},
      {"~other/x", "/w/~other/x"},
      {"a/~/b", "/w/a/~/b"},
      {"$HOME/.cache", "/home/u/.cache"},
      {"${HOME}/.cache", "/home/u/.cache"},
      {"$UNSET/x", "/w/$UNSET/x"},
      {"${UNSET}/x", "/w/${UNSET}/x"},
      {"${A B}/x", "/spaced/x"},
      {"${HOME/x", "/w/${HOME/x"},
      {"$1/x", "/w/$1/x"},
      {"$-x", "/w/$-x"},
      {"a$", "/w/a$"},
      {"$$HOME", "/w/$/home/u"},
      {"$X$Y1.$X", "/w/xy.x"},
      {"$TILDE/x", "/w/~/x"},
      {"$BAD/x", "/w/$BAD/x"},
      {"./a/../b/./c", "/w/a/../b/c"},
      {"a//b/", "/w/a/b/"},
      {".", "/w"},
      {"./", "/w/"},
      {"   ", "/w/   "},
      {"/abs//p/./q/", "/abs/p/q/"},
      {"//net/./x", "//net/x"},
      {"///x", "/x"},
      {"/", "/"},
  };
  for (const PathCase& c : cases) {
    auto path = resolve_config_path(c.value, "[sandbox].cache_dir", host);
    ASSERT_TRUE(path.has_value()) << c.value << ": " << path.error().display();
    // Compares the raw text, since comparing path objects goes element by element and would treat
    // "a//b" and "a/b" as equal.
    EXPECT_EQ(path->native(), c.expected) << c.value;
  }
}

TEST(ConfigExpand, RelativePathsUseTheCurrentDirectoryGiven) {
  // The root already ends in a slash, so joining must not produce "//x/y", which would be a
  // different kind of path.
  auto path = resolve_config_path("x/y", "L", host_with({{"HOME", "/h"}}, "/"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->native(), "/x/y");
}

TEST(ConfigExpand, PathFailuresNameTheLabelAndTheValueAsWritten) {
  const ExpansionHost host = standard_host();
  auto empty = resolve_config_path("", "[sandbox].cache_dir", host);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(),
            "[sandbox].cache_dir: failed to resolve path '': cannot make an empty path absolute");
  // EMPTY is set, so it is replaced by nothing and the path fails like an empty one; an unset
  // variable would have stayed as text. The message shows '$EMPTY', not the expanded value.
  auto empty_variable = resolve_config_path("$EMPTY", "[[mount]] #0.host", host);
  ASSERT_FALSE(empty_variable.has_value());
  EXPECT_EQ(empty_variable.error().display(),
            "[[mount]] #0.host: failed to resolve path '$EMPTY': cannot make an empty path absolute");

  // The current directory cannot be read on this host, and a relative path needs it, so the
  // system's error text is passed on behind the label.
  const ExpansionHost no_cwd{test_support::fake_host({{"HOME", "/h"}}),
                             []() -> Result<std::filesystem::path> { return os_failure(ENOENT); }};
  auto lost = resolve_config_path("rel", "L", no_cwd);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().display(), "L: failed to resolve path 'rel': " + os_error_text(ENOENT));

  // Neither HOME nor the password database gives a home. Unlike the other path failures, this
  // message carries no label.
  auto homeless = resolve_config_path("~/x", "L", host_with({}));
  ASSERT_FALSE(homeless.has_value());
  EXPECT_TRUE(homeless.error().is_invalid());
  EXPECT_EQ(homeless.error().display(), "cannot determine home directory");
}

TEST(ConfigExpand, HomeComesFromThePasswordDatabaseWhenHomeIsUnset) {
  auto path = resolve_config_path("~/k", "L", host_with({}, "/w", "/pw/home"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->native(), "/pw/home/k");
}

TEST(ConfigExpand, HomeThatIsNotUtf8IsKeptAsBytes) {
  // File names on Linux are bytes, so the path must keep the 0xFF unchanged to reach the same
  // directory. A command is returned as text, where the invalid byte becomes the replacement
  // character U+FFFD.
  const ExpansionHost host = host_with({{"HOME", "/home/\xff"}});
  auto path = resolve_config_path("~/x", "L", host);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->native(), "/home/\xff/x");
  auto command = resolve_command_path("~/x", "L", host);
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(*command, "/home/\uFFFD/x");
}

// Calls the variable step by itself, without tilde or path handling, so "$TILDE" gives a plain
// "~". A closing brace without an opening one is ordinary text: "$X}" becomes "x}".
TEST(ConfigExpand, VariablesExpandOnceAndLeaveTheRestAlone) {
  const HostFacts facts = standard_host().facts;
  EXPECT_EQ(expand_env_vars("no dollar", facts), "no dollar");
  EXPECT_EQ(expand_env_vars("${X}${Y1}", facts), "xy");
  EXPECT_EQ(expand_env_vars("${}", facts), "${}");
  EXPECT_EQ(expand_env_vars("$", facts), "$");
  EXPECT_EQ(expand_env_vars("${X", facts), "${X");
  EXPECT_EQ(expand_env_vars("$X}", facts), "x}");
  EXPECT_EQ(expand_env_vars("$TILDE", facts), "~");
  // The length is given because building the string from the literal alone would stop at the NUL
  // and drop "B}". A name with a NUL inside leaves the reference untouched.
  EXPECT_EQ(expand_env_vars(std::string("${A\0B}", 6), facts), std::string("${A\0B}", 6));
}

TEST(ConfigExpand, CommandPaths) {
  const ExpansionHost host = standard_host();
  // A word without a slash is returned as it is, blanks included, and "$BROWSER" stays because it
  // is unset. A value with a slash, such as "bin/x", is resolved like a path.
  const std::vector<PathCase> cases = {
      {"chromium", "chromium"}, {"$BROWSER", "$BROWSER"},     {"~/bin/x", "/home/u/bin/x"}, {"~", "/home/u"},
      {"bin/x", "/w/bin/x"},    {"/usr/bin/x", "/usr/bin/x"}, {" spaced ", " spaced "},
  };
  for (const PathCase& c : cases) {
    auto command = resolve_command_path(c.value, "[browser].command", host);
    ASSERT_TRUE(command.has_value()) << c.value;
    EXPECT_EQ(*command, c.expected);
  }
  // Blank commands are refused, though "   " is accepted as a path. The wide space U+3000 counts
  // as blank too, so the test goes beyond ASCII.
  for (std::string blank : {"", "  ", "\u3000\t"}) {
    auto command = resolve_command_path(blank, "[browser].command", host);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error().display(), "[browser].command must be a non-empty string");
  }
}

TEST(ConfigExpand, StringListsRefuseBlankElements) {
  EXPECT_EQ(*validate_string_list({"a", " b "}, "[sandbox].bootstrap_files"), (std::vector<std::string>{"a", " b "}));
  // The no-break space U+00A0 counts as blank as well. The index in the message is that of the
  // faulty element, counted from zero, and accepted elements such as " b " keep their blanks.
  auto blank = validate_string_list({"a", "ok", "\u00a0"}, "[sandbox].passthrough_env");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().display(), "[sandbox].passthrough_env[2] must be a non-empty string");
}

TEST(ConfigExpand, PackageNames) {
  // A name starts with an ASCII letter or digit; "+", "-", "." and "_" may follow but not lead,
  // which keeps "-x" from being taken for an option.
  for (std::string good : {"git", "gcc-c++", "python3.12", "a_b", "7zip"}) {
    EXPECT_TRUE(is_valid_package_name(good)) << good;
  }
  for (std::string bad : {"", "-x", "a;b", "a b", "\u00e9", ".a", "a$(x)", "+a"}) {
    EXPECT_FALSE(is_valid_package_name(bad)) << bad;
  }
  EXPECT_TRUE(validate_extra_dnf_packages({"git", "gcc-c++"}).has_value());
  auto option = validate_extra_dnf_packages({"git", "--nogpgcheck"});
  ASSERT_FALSE(option.has_value());
  EXPECT_EQ(option.error().display(),
            "[sandbox].extra_dnf_packages[1] must be a package name, not an option or shell expression");
  // An empty name also fails the name check, but it gets its own message, so emptiness has to be
  // tested before the form of the name.
  auto empty = validate_extra_dnf_packages({""});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().display(), "[sandbox].extra_dnf_packages[0] must be a non-empty string");
}

TEST(ConfigExpand, StarterPathsExpandUnderHomeWhateverTheConfigDirectory) {
  // XDG_CONFIG_HOME and the config file both point elsewhere, to show that the starter text's
  // paths follow HOME and neither of those.
  const ExpansionHost host = host_with({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/elsewhere"}});
  auto raw = parse_raw_config(starter_config_text(), "/elsewhere/kiv/config.toml");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(resolve_config_path(raw->sandbox.containerfile, "[sandbox].containerfile", host)->native(),
            "/home/u/.config/kiv/Containerfile");
  EXPECT_EQ(resolve_config_path(raw->sandbox.cache_dir, "[sandbox].cache_dir", host)->native(), "/home/u/.cache/kiv");
  // The index relies on the order of the agent mounts in the starter text, so inserting one before
  // the fifth shifts this check to another entry.
  EXPECT_EQ(resolve_config_path(raw->agent_mount[4].host, "[[agent_mount]] #4.host", host)->native(),
            "/home/u/.config/opencode");
}

}  // namespace
}  // namespace kiv
