/*
 * Checks how expand_secret turns a raw [[secret]] entry into a list of SecretSpec values, or into
 * an error that names the faulty field. The tests start from a RawSecret with just env set, fill
 * in the optional fields under test, and expand it against a fake host, so results don't depend on
 * the real environment. Successful lists are compared in order, and failures by their exact
 * message text.
 */
#include "config/secret_spec.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kiv {
namespace {

// Expected paths below rest on these values: "~/bin/get-token" becomes "/home/u/bin/get-token" and
// "$BIN/../get" becomes "/opt/bin/../get". The callback's "/w" appears in no expected result.
ExpansionHost test_host() {
  return ExpansionHost{test_support::fake_host({{"HOME", "/home/u"}, {"BIN", "/opt/bin"}}),
                       []() -> Result<std::filesystem::path> { return std::filesystem::path("/w"); }};
}

RawSecret secret_named(std::string env) {
  RawSecret secret;
  secret.env = std::move(env);
  return secret;
}

// Success becomes the plain text "ok", so a case that wrongly expands shows up as an ordinary
// mismatch with its expected message, and error() is read just when there is one.
std::string failure_of(const RawSecret& raw) {
  auto specs = expand_secret(raw, "[[secret]] #0", test_host());
  return specs ? std::string("ok") : specs.error().display();
}

// The label repeats the one the tests pass to expand_secret.
SecretSpec item(SecretSource source, std::string env) {
  return SecretSpec{std::move(source), std::move(env), "[[secret]] #0", std::nullopt};
}

// One entry may name several sources at once; each gives its own spec for the same env name, in
// the order from_env, secret_store, command, provider. The last FromEnv{"TOKEN"} comes from
// provider "env", which falls back to the entry's env name because var is unset.
TEST(SecretSpec, EachSourceGivesASpecInFixedOrder) {
  RawSecret raw = secret_named("TOKEN");
  raw.provider = "env";
  // Just the program, element 0, is expanded; "$HOME" as a later argument must reach the command
  // literally.
  raw.command = std::vector<std::string>{"~/bin/get-token", "--id", "$HOME"};
  raw.secret_store = std::map<std::string, std::string>{{"service", "s"}};
  raw.from_env = "HOST_TOKEN";
  auto specs = expand_secret(raw, "[[secret]] #0", test_host());
  ASSERT_TRUE(specs.has_value()) << specs.error().display();
  EXPECT_EQ(*specs, (std::vector<SecretSpec>{
                        item(SecretSource{SecretSource::FromEnv{"HOST_TOKEN"}}, "TOKEN"),
                        item(SecretSource{SecretSource::SecretStore{{{"service", "s"}}}}, "TOKEN"),
                        item(SecretSource{SecretSource::Command{{"/home/u/bin/get-token", "--id", "$HOME"}}}, "TOKEN"),
                        item(SecretSource{SecretSource::FromEnv{"TOKEN"}}, "TOKEN"),
                    }));
}

TEST(SecretSpec, Providers) {
  RawSecret upper = secret_named("T");
  upper.provider = "ENV";
  EXPECT_EQ(*expand_secret(upper, "[[secret]] #0", test_host()),
            (std::vector<SecretSpec>{item(SecretSource{SecretSource::FromEnv{"T"}}, "T")}));

  // The fallback to env depends on var being absent, not empty: var "" gives FromEnv{""}, not
  // FromEnv{"T"}. The empty attributes map, an error for secret-tool, is ignored by the env
  // provider.
  RawSecret with_var = secret_named("T");
  with_var.provider = "env";
  with_var.var = "";
  with_var.attributes = std::map<std::string, std::string>{};
  EXPECT_EQ(*expand_secret(with_var, "[[secret]] #0", test_host()),
            (std::vector<SecretSpec>{item(SecretSource{SecretSource::FromEnv{""}}, "T")}));

  // The secret-tool provider does the reverse: it takes attributes, ignores var, and yields the
  // same SecretStore source that a secret_store table would.
  RawSecret keyring = secret_named("T");
  keyring.provider = "secret-tool";
  keyring.var = "ignored";
  keyring.attributes = std::map<std::string, std::string>{{"a", "1"}};
  EXPECT_EQ(*expand_secret(keyring, "[[secret]] #0", test_host()),
            (std::vector<SecretSpec>{item(SecretSource{SecretSource::SecretStore{{{"a", "1"}}}}, "T")}));
}

TEST(SecretSpec, FailuresInTheOrderOfTheEntry) {
  struct Case {
    RawSecret raw;
    std::string expected;
  };
  std::vector<Case> cases;
  auto add = [&](std::function<void(RawSecret&)> change, std::string expected) {
    RawSecret raw = secret_named("T");
    change(raw);
    cases.push_back({raw, std::move(expected)});
  };
  add(
      [](RawSecret& r) {
        // A blank env counts as empty and is reported even though from_env is usable.
        r.env = " ";
        r.from_env = "X";
      },
      "[[secret]] #0.env must be a non-empty string");
  add([](RawSecret& r) { r.from_env = ""; }, "[[secret]] #0.from_env must be a non-empty string");
  add(
      [](RawSecret& r) {
        // A valid provider doesn't make up for an empty secret_store: a source that is present
        // must itself be valid.
        r.secret_store = std::map<std::string, std::string>{};
        r.provider = "env";
      },
      "[[secret]] #0.secret_store must include at least one lookup attribute");
  add(
      [](RawSecret& r) {
        r.from_env = "X";
        r.command = std::vector<std::string>{};
      },
      "[[secret]] #0.command must include at least one argv element");
  add(
      [](RawSecret& r) {
        r.command = std::vector<std::string>{"  ", "x"};
      },
      "[[secret]] #0.command[0] must be a non-empty string");
  // A bare program name is refused, not joined to the host's "/w" to make it absolute.
  add([](RawSecret& r) { r.command = std::vector<std::string>{"get-token"}; },
      "[[secret]] #0.command[0] must resolve to an absolute executable path");
  // Replacing the unset NOPE with nothing would give "/x", which is absolute, so this message
  // requires that an unset variable doesn't simply vanish.
  add([](RawSecret& r) { r.command = std::vector<std::string>{"$NOPE/x"}; },
      "[[secret]] #0.command[0] must resolve to an absolute executable path");
  add([](RawSecret& r) { r.provider = "secret-tool"; }, "[[secret]] #0.attributes required for secret-tool provider");
  add(
      [](RawSecret& r) {
        r.provider = "secret-tool";
        r.attributes = std::map<std::string, std::string>{};
      },
      "[[secret]] #0.attributes must include at least one lookup attribute");
  // The message quotes the name after lower-casing, hence 'keyring' for "Keyring". Spaces are not
  // trimmed, so " env" in the next case is no match for "env".
  add([](RawSecret& r) { r.provider = "Keyring"; },
      "[[secret]] #0.provider must be 'env' or 'secret-tool', got 'keyring'");
  add([](RawSecret& r) { r.provider = " env"; }, "[[secret]] #0.provider must be 'env' or 'secret-tool', got ' env'");
  add([](RawSecret&) {}, "[[secret]] #0 must define at least one source: from_env, secret_store, command, or provider");
  add(
      [](RawSecret& r) {
        // var and attributes merely qualify a provider; without one they don't count as a source.
        r.var = "V";
        r.attributes = std::map<std::string, std::string>{{"a", "b"}};
      },
      "[[secret]] #0 must define at least one source: from_env, secret_store, command, or provider");
  for (const Case& c : cases) EXPECT_EQ(failure_of(c.raw), c.expected);
}

// The ".." must survive expansion, and the absolute-path check accepts it as it stands.
TEST(SecretSpec, CommandProgramExpandsVariablesButIsNotNormalised) {
  RawSecret raw = secret_named("T");
  raw.command = std::vector<std::string>{"$BIN/../get", "~/x"};
  auto specs = expand_secret(raw, "[[secret]] #0", test_host());
  ASSERT_TRUE(specs.has_value());
  EXPECT_EQ(std::get<SecretSource::Command>((*specs)[0].source.kind).argv,
            (std::vector<std::string>{"/opt/bin/../get", "~/x"}));
}

// With no HOME, the "~" failure passes through with its own text, without the "[[secret]] #0"
// label that the other errors carry.
TEST(SecretSpec, CommandWithoutHomeFailsWithTheHomeMessage) {
  RawSecret raw = secret_named("T");
  raw.command = std::vector<std::string>{"~/get"};
  const ExpansionHost homeless{test_support::fake_host({}),
                               []() -> Result<std::filesystem::path> { return std::filesystem::path("/w"); }};
  EXPECT_EQ(expand_secret(raw, "[[secret]] #0", homeless).error().display(), "cannot determine home directory");
}

}  // namespace
}  // namespace kiv
