/*
 * Turns a list of secret specifications into values by environment variable name, asking the
 * environment, a secret store tool or a helper command for each. `resolve_secrets` goes through
 * the list in order and reaches the sources through the lookup operations and the runner it is
 * given, so callers can replace them. A source without a value leaves its variable out of the
 * result; only a failed command adds a warning here.
 */
#include "secrets/secret_resolution.h"

#include <fmt/format.h>

#include "process/child_process.h"
#include "util/text.h"
#include "util/warnings.h"

namespace kiv {

namespace {

/// What one source yields; a helper's failure is reported here.
std::optional<std::string> ask_source(const SecretSpec& secret, const SecretLookupOps& lookup,
                                      const SecretCommandRunner& runner, Warnings& warnings) {
  if (const auto* from_env = std::get_if<SecretSource::FromEnv>(&secret.source.kind)) {
    return lookup.lookup_env_secret(from_env->variable);
  }
  if (const auto* store = std::get_if<SecretSource::SecretStore>(&secret.source.kind)) {
    // The map keeps its attributes in ascending order of name.
    return lookup.lookup_secret_store(SecretStoreAttributes(store->attributes.begin(), store->attributes.end()));
  }
  // The last alternative: `std::get` would throw if the source held any other kind, so a new kind
  // needs its own branch above.
  const auto& command = std::get<SecretSource::Command>(secret.source.kind);
  auto value = runner.run_secret_command(command.argv, SECRET_COMMAND_TIME_LIMIT);
  if (value) return std::move(*value);
  warnings.warning(
      fmt::format("command secret lookup for {} failed ({}): {}", secret.env, secret.label, value.error().display()));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> lookup_env_secret(std::string_view variable, const HostFacts& facts) {
  // The view need not end in a NUL, so a copy supplies the C string.
  auto value = facts.getenv(std::string(variable).c_str());
  if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> lookup_secret_store(const SecretStoreAttributes& attributes, const std::string& secret_tool,
                                               LookupSession session) {
  // Without attributes there is nothing to search by, so the tool is not started.
  if (attributes.empty()) return std::nullopt;
  std::vector<std::string> argv = {secret_tool, "lookup"};
  // Attributes service=db and user=me give the arguments "lookup service db user me".
  for (const auto& [name, value] : attributes) {
    argv.push_back(name);
    argv.push_back(value);
  }
  CaptureOptions options;
  options.new_session = session == LookupSession::detached;
  auto looked_up = run_captured(argv, options);
  // A failed start and an unsuccessful exit both count as "no value", without a warning.
  if (!looked_up || !looked_up->status.success()) return std::nullopt;
  std::string text = to_utf8_lossy(looked_up->stdout_text);
  std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

SecretLookupOps host_secret_lookup(HostFacts facts, std::string secret_tool) {
  SecretLookupOps ops;
  // Each function owns its captured data, so the operations may outlive this call.
  ops.lookup_env_secret = [facts = std::move(facts)](std::string_view variable) {
    return lookup_env_secret(variable, facts);
  };
  ops.lookup_secret_store = [secret_tool = std::move(secret_tool)](const SecretStoreAttributes& attributes) {
    return lookup_secret_store(attributes, secret_tool);
  };
  return ops;
}

const SecretLookupOps& SecretLookupOps::production() {
  // Built once, on first use; the returned reference stays valid until the program ends.
  static const SecretLookupOps ops = host_secret_lookup(HostFacts::real());
  return ops;
}

ResolvedSecrets resolve_secrets(const std::vector<SecretSpec>& secrets, const SecretLookupOps& lookup,
                                const SecretCommandRunner& runner, Warnings& warnings) {
  ResolvedSecrets resolved;
  for (const SecretSpec& secret : secrets) {
    // The first source to yield a value wins, and later ones for the same variable are not even
    // asked. If the first yields nothing, the next entry for that variable gets its turn.
    if (resolved.contains(secret.env)) continue;
    if (auto value = ask_source(secret, lookup, runner, warnings)) resolved.emplace(secret.env, std::move(*value));
  }
  return resolved;
}

}  // namespace kiv
