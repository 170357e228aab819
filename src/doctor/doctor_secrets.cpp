/*
 * Checks whether each configured secret can be obtained, by really looking it up and then dropping
 * the value: an OK line names only the source. Entries are grouped by the variable they supply.
 * The host variable of that name goes first if an entry reads it, then the entries in configured
 * order until one succeeds.
 */
#include "doctor/doctor_secrets.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "doctor/line_checks.h"
#include "util/display_text.h"
#include "util/path_search.h"

namespace kiv {

namespace {

bool variable_has_value(std::string_view variable) {
  return lookup_env_secret(variable, HostFacts::real()).has_value();
}

/// Whether a run would read the host variable `name` for the secret `name`.
bool reads_own_variable(const std::vector<const SecretSpec*>& entries, const std::string& name) {
  // With a secret A read from variable B, a host variable A proves nothing, so such an entry does
  // not match.
  return std::any_of(entries.begin(), entries.end(), [&](const SecretSpec* entry) {
    const auto* from_env = std::get_if<SecretSource::FromEnv>(&entry->source.kind);
    return from_env != nullptr && from_env->variable == name;
  });
}

/// Tries one source; true when it gives the secret (its OK line written).
bool try_source(DoctorReport& report, const SecretSpec& entry, const std::string& shown_name) {
  if (const auto* from_env = std::get_if<SecretSource::FromEnv>(&entry.source.kind)) {
    if (!variable_has_value(from_env->variable)) return false;
    report_ok(report, fmt::format("{} available via source env var: {}", shown_name, escaped_text(from_env->variable)));
    return true;
  }
  if (const auto* store = std::get_if<SecretSource::SecretStore>(&entry.source.kind)) {
    if (!probe_secret_store(SecretStoreAttributes(store->attributes.begin(), store->attributes.end()))) return false;
    report_ok(report, fmt::format("{} found in keyring", shown_name));
    return true;
  }
  // Only a command is expected here; std::get throws for any other kind, and `front()` needs a
  // non-empty argv.
  const auto& command = std::get<SecretSource::Command>(entry.source.kind);
  const std::string& program = command.argv.front();
  if (!check_executable(report, program, fmt::format("command secret helper for {}", shown_name), false)) return false;
  auto value = run_secret_command(command.argv, SECRET_COMMAND_TIME_LIMIT, HostFacts::real(), LookupSession::detached);
  if (value) {
    report_ok(report, fmt::format("{} command lookup succeeded: {}", shown_name, escaped_text(program)));
    return true;
  }
  // The failure does not end the search: the next entry is still tried, so one secret can get this
  // warning and a later OK.
  report_warn(report, fmt::format("{} command lookup failed: {} ({})", shown_name, escaped_text(program),
                                  value.error().display()));
  return false;
}

}  // namespace

bool probe_secret_store(const SecretStoreAttributes& attributes) {
  // Without secret-tool or attributes the answer is false and no lookup starts.
  if (!find_in_path("secret-tool") || attributes.empty()) return false;
  return lookup_secret_store(attributes, "secret-tool", LookupSession::detached).has_value();
}

void check_secrets(DoctorReport& report, const Config& config) {
  report_heading(report, "Secrets");
  if (config.secrets.empty()) {
    report_warn(report, "no secrets configured");
    return;
  }
  // Several entries for one variable become one question, in sorted order: B, A, B is checked as
  // A, then B.
  std::set<std::string> names;
  for (const SecretSpec& entry : config.secrets) names.insert(entry.env);
  for (const std::string& name : names) {
    std::vector<const SecretSpec*> entries;
    for (const SecretSpec& entry : config.secrets) {
      if (entry.env == name) entries.push_back(&entry);
    }
    const std::string shown_name = escaped_text(name);
    // A hit here skips the keyring and the helper commands altogether.
    if (reads_own_variable(entries, name) && variable_has_value(name)) {
      report_ok(report, fmt::format("{} available via environment", shown_name));
      continue;
    }
    // Stops at the first entry that succeeds, so later ones are neither run nor reported.
    bool found = std::any_of(entries.begin(), entries.end(),
                             [&](const SecretSpec* entry) { return try_source(report, *entry, shown_name); });
    if (!found) report_warn(report, fmt::format("{} not found in configured sources", shown_name));
  }
}

}  // namespace kiv
