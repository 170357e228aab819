#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/secret_spec.h"
#include "secrets/resolved_secrets.h"
#include "secrets/secret_command.h"
#include "util/host_facts.h"
#include "util/warnings.h"

namespace kiv {

/// How long a secret helper command may take during a run.
inline constexpr std::chrono::seconds SECRET_COMMAND_TIME_LIMIT{5};

/// Keyring attributes as (name, value) pairs, in ascending order of name.
using SecretStoreAttributes = std::vector<std::pair<std::string, std::string>>;

/// How secrets are looked up in the host environment and the desktop keyring; tests give
/// their own. Neither operation fails: a source that yields nothing gives nothing.
struct SecretLookupOps {
  std::function<std::optional<std::string>(std::string_view variable)> lookup_env_secret;
  std::function<std::optional<std::string>(const SecretStoreAttributes& attributes)> lookup_secret_store;

  /// The lookups of this host: its environment and `secret-tool` found on PATH.
  static const SecretLookupOps& production();
};

/// The lookups with the environment read through `facts` and the keyring asked through
/// `secret_tool` (a name looked up on PATH, or a path).
SecretLookupOps host_secret_lookup(HostFacts facts, std::string secret_tool = "secret-tool");

/// The host variable `variable` when it is set, valid UTF-8 and not empty, exactly as set.
std::optional<std::string> lookup_env_secret(std::string_view variable, const HostFacts& facts);

/// Runs `secret_tool` with "lookup" and each attribute and value (stdin /dev/null, output
/// captured, no time limit, because the keyring may ask the user to unlock it) and gives its
/// standard output, decoded (invalid UTF-8 replaced) and trimmed of Unicode white space.
/// Nothing without attributes (nothing is run), when it cannot be started, when it fails and
/// when only white space is left. `session` says whether it keeps our terminal.
std::optional<std::string> lookup_secret_store(const SecretStoreAttributes& attributes,
                                               const std::string& secret_tool = "secret-tool",
                                               LookupSession session = LookupSession::shared);

/// Resolves the configured secret sources, in order, into the values the sandbox receives:
/// for each name the first source that yields a value wins, and later sources of that name
/// are not asked (a later helper is not run). A helper command gets `SECRET_COMMAND_TIME_LIMIT`;
/// its failure adds the warning "command secret lookup for {name} failed ({label}): {error}"
/// to `warnings` and the next source is asked. Every other source that yields nothing is
/// passed over silently. Never fails, prints nothing, and no warning holds a value.
ResolvedSecrets resolve_secrets(const std::vector<SecretSpec>& secrets, const SecretLookupOps& lookup,
                                const SecretCommandRunner& runner, Warnings& warnings);

}  // namespace kiv
