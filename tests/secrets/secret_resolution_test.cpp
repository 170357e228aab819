/*
 * Checks the order in which the configured sources of a variable are asked, what happens when one
 * gives nothing or fails, and the environment and keyring lookups themselves. The resolution tests
 * replace environment, keyring and helper by lambdas that answer from fixture fields and note each
 * question in `asked_`. A test sets those fields, calls `resolve`, and compares the values, the
 * questions and the warnings. The lookup tests call the host functions with fake host facts, a
 * keyring session or a script as the client.
 */
#include "secrets/secret_resolution.h"

#include <gtest/gtest.h>

#include "support/keyring_session.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::capture_stderr;
using test_support::TempDir;
using test_support::write_text;

// The label says where the secret was configured; a warning about a failed lookup quotes it in
// parentheses.
SecretSpec from_env(std::string env, std::string variable, std::string label = "[[secret]] #0") {
  return SecretSpec{SecretSource{SecretSource::FromEnv{std::move(variable)}}, std::move(env), std::move(label), {}};
}

SecretSpec from_store(std::string env, std::map<std::string, std::string> attributes,
                      std::string label = "[[secret]] #0") {
  return SecretSpec{
      SecretSource{SecretSource::SecretStore{std::move(attributes)}}, std::move(env), std::move(label), {}};
}

SecretSpec from_command(std::string env, std::vector<std::string> argv, std::string label = "[[secret]] #0") {
  return SecretSpec{SecretSource{SecretSource::Command{std::move(argv)}}, std::move(env), std::move(label), {}};
}

/// Lookups and a helper runner that answer from tables and note every question.
class ResolveSecretsTest : public ::testing::Test {
 protected:
  // The lambdas read the fields when they are called, so a test may change `environment_`,
  // `keyring_` or `helper_` between two resolves.
  void SetUp() override {
    lookup_.lookup_env_secret = [this](std::string_view name) -> std::optional<std::string> {
      asked_.push_back("env " + std::string(name));
      auto found = environment_.find(std::string(name));
      if (found == environment_.end()) return std::nullopt;
      return found->second;
    };
    lookup_.lookup_secret_store = [this](const SecretStoreAttributes& attributes) -> std::optional<std::string> {
      std::string question = "store";
      // Joined in the order the attributes arrive, so the note also shows that order.
      for (const auto& [name, value] : attributes) question += " " + name + "=" + value;
      asked_.push_back(question);
      return keyring_;
    };
    runner_.run_secret_command = [this](const std::vector<std::string>& argv,
                                        std::chrono::nanoseconds limit) -> std::expected<std::string, HelperError> {
      asked_.push_back("command " + argv.front());
      limits_.push_back(limit);
      return helper_;
    };
  }

  ResolvedSecrets resolve(const std::vector<SecretSpec>& secrets) {
    ResolvedSecrets resolved;
    Warnings warnings;
    // Library code prints nothing: the warnings come back to the caller.
    EXPECT_EQ(capture_stderr([&] { resolved = resolve_secrets(secrets, lookup_, runner_, warnings); }), "");
    // Holds the warnings of the latest resolve only, while `asked_` and `limits_` grow until a
    // test clears them.
    printed_.clear();
    for (const std::string& line : warnings.lines) printed_ += line + "\n";
    return resolved;
  }

  SecretLookupOps lookup_;
  SecretCommandRunner runner_;
  std::map<std::string, std::string> environment_;
  // The answer to every keyring question, whatever the attributes; unset means nothing was found.
  std::optional<std::string> keyring_;
  std::expected<std::string, HelperError> helper_ = std::string("from-helper");
  std::vector<std::string> asked_;
  std::vector<std::chrono::nanoseconds> limits_;
  std::string printed_;
};

TEST_F(ResolveSecretsTest, NothingConfiguredAsksNothing) {
  EXPECT_TRUE(resolve({}).empty());
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(printed_, "");
}

TEST_F(ResolveSecretsTest, TheFirstSourceWithAValueWinsAndLaterOnesAreNotAsked) {
  environment_ = {{"HOST_TOKEN", " spaced "}};
  // TOKEN has its value from the first source, so its helper is not run. OTHER is asked at both of
  // its sources and gets nothing from either.
  auto resolved = resolve({from_env("TOKEN", "HOST_TOKEN"), from_command("TOKEN", {"/bin/never"}),
                           from_env("OTHER", "UNSET"), from_store("OTHER", {{"service", "x"}, {"account", "me"}})});
  // A variable without a value is left out of the result instead of being set to an empty text,
  // and it causes no warning.
  EXPECT_EQ(resolved, (ResolvedSecrets{{"TOKEN", " spaced "}}));
  // The keyring is asked with its attributes in ascending order of name.
  EXPECT_EQ(asked_, (std::vector<std::string>{"env HOST_TOKEN", "env UNSET", "store account=me service=x"}));

  keyring_ = "from-keyring";
  asked_.clear();
  resolved = resolve({from_env("OTHER", "UNSET"), from_store("OTHER", {{"service", "x"}})});
  EXPECT_EQ(resolved, (ResolvedSecrets{{"OTHER", "from-keyring"}}));
  EXPECT_EQ(printed_, "");
}

TEST_F(ResolveSecretsTest, AFailedHelperIsAWarningAndTheNextSourceIsAsked) {
  // A failed helper does not end the resolution: its error becomes a warning line and the keyring
  // is asked next.
  helper_ = std::unexpected(HelperError{HelperError::Kind::timed_out, OsErrorClass::uncategorized, std::nullopt});
  keyring_ = "fallback";
  auto resolved = resolve({from_command("TOKEN", {"/bin/helper"}, "[[tool]] #1.secret[0]"),
                           from_store("TOKEN", {{"service", "x"}}, "[[tool]] #1.secret[0]")});
  EXPECT_EQ(resolved, (ResolvedSecrets{{"TOKEN", "fallback"}}));
  EXPECT_EQ(printed_, "warning: command secret lookup for TOKEN failed ([[tool]] #1.secret[0]): lookup timed out\n");
  // The resolver gives the helper five seconds. There is one entry because the helper is run once
  // and not tried again.
  EXPECT_EQ(limits_, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(5)}));
}

TEST_F(ResolveSecretsTest, AHelperValueIsUsedAndNeverPrinted) {
  auto resolved = resolve({from_command("TOKEN", {"/bin/helper"})});
  EXPECT_EQ(resolved, (ResolvedSecrets{{"TOKEN", "from-helper"}}));
  EXPECT_EQ(printed_, "");
}

TEST(LookupEnvSecret, TakesOnlySetNonEmptyUtf8Values) {
  HostFacts facts = test_support::fake_host({{"SET", " value "}, {"EMPTY", ""}, {"BINARY", "\xff\xfe"}});
  // The spaces survive here, whereas the keyring's answer is trimmed.
  EXPECT_EQ(lookup_env_secret("SET", facts), " value ");
  EXPECT_EQ(lookup_env_secret("EMPTY", facts), std::nullopt);
  // The byte 0xff cannot occur in UTF-8, so the value counts as absent.
  EXPECT_EQ(lookup_env_secret("BINARY", facts), std::nullopt);
  EXPECT_EQ(lookup_env_secret("MISSING", facts), std::nullopt);
}

TEST(LookupSecretStore, AsksTheRealKeyringAndTrimsItsAnswer) {
  test_support::KeyringSession keyring;
  test_support::ScopedBusAddress bus(keyring);
  // Spaces and the line end go from both ends; the space inside the value stays.
  keyring.store({{"account", "me"}, {"service", "padded"}}, "  s3cret value \n");
  keyring.store({{"account", "me"}, {"service", "blank"}}, " \t\n");

  SecretLookupOps ops = host_secret_lookup(test_support::fake_host({}));
  EXPECT_EQ(ops.lookup_secret_store({{"account", "me"}, {"service", "padded"}}), "s3cret value");
  // Each attribute is passed with its own value: the pair swapped finds nothing.
  EXPECT_EQ(ops.lookup_secret_store({{"account", "padded"}, {"service", "me"}}), std::nullopt);
  // Trimming leaves nothing of this value, and an empty answer counts as no secret.
  EXPECT_EQ(ops.lookup_secret_store({{"account", "me"}, {"service", "blank"}}), std::nullopt);
  // secret-tool fails for an item that is not there.
  EXPECT_EQ(ops.lookup_secret_store({{"account", "me"}, {"service", "absent"}}), std::nullopt);
}

TEST(LookupSecretStore, RunsNothingWithoutAttributesOrClient) {
  TempDir temp;
  // A client that would leave a mark if it were run.
  std::filesystem::path client = temp / "secret-tool";
  write_text(client, "#!/bin/sh\ntouch \"" + (temp / "ran").string() + "\"\necho value\n", 0755);
  // Without attributes there is nothing to search by, so the client is not started and `ran` never
  // appears.
  EXPECT_EQ(lookup_secret_store({}, client.string()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(temp / "ran"));
  // A client that does not exist gives no value, just as an absent item does, and not an error.
  EXPECT_EQ(lookup_secret_store({{"a", "b"}}, (temp / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace kiv
