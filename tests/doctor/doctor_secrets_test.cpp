/*
 * Runs check_secrets on hand-built secret specs and compares the whole printed section, so
 * wording, order and omitted lines all count. The from_env, from_store and from_command builders
 * each make a spec with one source; check() puts the specs in a Config, attaches the printing sink
 * to the fixture's report and returns what reached stdout. Helper scripts leave a mark file when
 * run, which lets a test prove that a source was not tried. Variables and PATH are changed in the
 * test process itself and put back afterwards.
 */
#include "doctor/doctor_secrets.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "cmd/doctor.h"
#include "support/keyring_session.h"
#include "support/test_support.h"

namespace kiv {
namespace {

using test_support::capture_stdout;
using test_support::TempDir;
using test_support::write_text;

// `env` names the secret and `variable` is where it is read from. They may differ: TOKEN can come
// from KIV_DOCTOR_OTHER. Several specs with the same `env` act as alternative sources for one
// secret.
SecretSpec from_env(std::string env, std::string variable) {
  return SecretSpec{SecretSource{SecretSource::FromEnv{std::move(variable)}}, std::move(env), "[[secret]] #0", {}};
}

SecretSpec from_store(std::string env, std::map<std::string, std::string> attributes) {
  return SecretSpec{
      SecretSource{SecretSource::SecretStore{std::move(attributes)}}, std::move(env), "[[secret]] #0", {}};
}

// The first element of `argv` is the program. The findings name only that path, so {good,
// "--flag"} is reported without its flag.
SecretSpec from_command(std::string env, std::vector<std::string> argv) {
  return SecretSpec{SecretSource{SecretSource::Command{std::move(argv)}}, std::move(env), "[[secret]] #1", {}};
}

/// The Secrets section against the real keyring in a private session, real helper programs
/// and variables of this process.
class CheckSecretsTest : public ::testing::Test {
 protected:
  // KIV_DOCTOR_EMPTY is set but empty, to cover the case between a usable variable and an unset
  // one.
  void SetUp() override {
    setenv("KIV_DOCTOR_SET", "value", 1);
    setenv("KIV_DOCTOR_OTHER", "value", 1);
    setenv("KIV_DOCTOR_EMPTY", "", 1);
  }
  // The environment belongs to the whole process, so variables left behind would be visible to
  // tests that run later in it.
  void TearDown() override {
    unsetenv("KIV_DOCTOR_SET");
    unsetenv("KIV_DOCTOR_OTHER");
    unsetenv("KIV_DOCTOR_EMPTY");
  }

  // `report_` lives as long as the test, so counts and findings add up over several calls, while
  // the returned text covers this call alone.
  std::string check(std::vector<SecretSpec> secrets) {
    Config config;
    config.secrets = std::move(secrets);
    // The section as the doctor command prints it.
    report_.sink = printing_doctor_sink(false);
    return capture_stdout([&] { check_secrets(report_, config); });
  }

  /// A helper that leaves a mark when run and then prints `output`.
  std::string helper(const std::string& name, const std::string& output) {
    // `output` becomes the format string of the shell's printf: callers pass a backslash and an n,
    // which the script turns into a newline. The mark is written by absolute path, so ran() finds
    // it whatever directory the helper runs in.
    write_text(temp_ / name, "#!/bin/sh\ntouch '" + (temp_ / (name + ".ran")).string() + "'\nprintf '" + output + "'\n",
               0755);
    return (temp_ / name).string();
  }
  bool ran(const std::string& name) { return std::filesystem::exists(temp_ / (name + ".ran")); }

  TempDir temp_;
  DoctorReport report_;
};

TEST_F(CheckSecretsTest, NoSecretsIsOneWarning) {
  EXPECT_EQ(check({}), "\n== Secrets ==\n[WARN] no secrets configured\n");
}

TEST_F(CheckSecretsTest, TheVariableOfTheSameNameCountsOnlyWhenASourceReadsIt) {
  std::string never = helper("never", "x\\n");
  // The command spec is listed first, yet the variable wins because another spec for the same
  // secret reads it. The helper is not even reported as executable.
  EXPECT_EQ(check({from_command("KIV_DOCTOR_SET", {never}), from_env("KIV_DOCTOR_SET", "KIV_DOCTOR_SET")}),
            "\n== Secrets ==\n[OK] KIV_DOCTOR_SET available via environment\n");
  EXPECT_FALSE(ran("never")) << "no source is tried once the variable gives the secret";

  // Set in the host, but no run would read it: its keyring source is what counts.
  EXPECT_EQ(check({from_store("KIV_DOCTOR_OTHER", {})}),
            "\n== Secrets ==\n[WARN] KIV_DOCTOR_OTHER not found in configured sources\n");
}

TEST_F(CheckSecretsTest, SourcesAreTriedInOrderUntilOneGivesTheSecret) {
  std::string empty_line = helper("empty-line", "\\n");
  std::string good = helper("good", "s3cret\\n");
  // The empty variable is passed over without a line. The next helper prints just a newline, which
  // counts as empty and gives a warning. KIV_DOCTOR_OTHER then supplies the value, so the last
  // helper is neither run nor mentioned.
  EXPECT_EQ(check({from_env("TOKEN", "KIV_DOCTOR_EMPTY"), from_command("TOKEN", {empty_line}),
                   from_env("TOKEN", "KIV_DOCTOR_OTHER"), from_command("TOKEN", {good})}),
            "\n== Secrets ==\n"
            "[OK] command secret helper for TOKEN is executable: " +
                empty_line +
                "\n"
                "[WARN] TOKEN command lookup failed: " +
                empty_line +
                " (helper stdout was empty)\n"
                "[OK] TOKEN available via source env var: KIV_DOCTOR_OTHER\n");
  EXPECT_FALSE(ran("good"));
  EXPECT_EQ(check({from_command("NAME", {good, "--flag"})}),
            "\n== Secrets ==\n[OK] command secret helper for NAME is executable: " + good +
                "\n[OK] NAME command lookup succeeded: " + good + "\n");
}

TEST_F(CheckSecretsTest, AMissingHelperIsNeverStarted) {
  const std::string missing = (temp_ / "missing-helper").string();
  // One warning is for the helper and one for the secret that ended up without a source. There is
  // no "lookup failed" line, since nothing was started.
  EXPECT_EQ(check({from_command("TOKEN", {missing})}),
            "\n== Secrets ==\n[WARN] command secret helper for TOKEN missing or not executable: " + missing +
                "\n[WARN] TOKEN not found in configured sources\n");
  EXPECT_EQ(report_.failures, 0u);
}

TEST_F(CheckSecretsTest, TheKeyringIsAskedForRealAndALoneNewlineIsNoValue) {
  // `bus` is built from `keyring` and declared after it, so it is destroyed first, while the
  // session still exists.
  test_support::KeyringSession keyring;
  test_support::ScopedBusAddress bus(keyring);
  keyring.store({{"service", "kiv-doctor"}, {"name", "stored"}}, "s3cret");
  keyring.store({{"service", "kiv-doctor"}, {"name", "newline"}}, "\n");
  // The specs go in as B, A, C and the findings come out as A, B, C: the section is ordered by
  // secret name, not by configuration order.
  EXPECT_EQ(check({from_store("B_STORED", {{"service", "kiv-doctor"}, {"name", "stored"}}),
                   from_store("A_NEWLINE", {{"service", "kiv-doctor"}, {"name", "newline"}}),
                   from_store("C_ABSENT", {{"service", "kiv-doctor"}, {"name", "absent"}})}),
            "\n== Secrets ==\n[WARN] A_NEWLINE not found in configured sources\n[OK] B_STORED found in keyring\n"
            "[WARN] C_ABSENT not found in configured sources\n");

  // Without secret-tool on PATH the keyring source gives nothing and says nothing.
  const char* old_path = std::getenv("PATH");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // PATH.
  std::string saved = old_path != nullptr ? old_path : "";
  // This test puts no programs in `temp_`, so a PATH of that directory alone hides secret-tool
  // even where it is installed.
  setenv("PATH", temp_.path().c_str(), 1);
  std::string without = check({from_store("B_STORED", {{"service", "kiv-doctor"}, {"name", "stored"}})});
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(without, "\n== Secrets ==\n[WARN] B_STORED not found in configured sources\n");
}

}  // namespace
}  // namespace kiv
