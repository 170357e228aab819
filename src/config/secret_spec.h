#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config_error.h"
#include "config/parse_expand.h"
#include "config/raw_config.h"

namespace kiv {

/// Where a secret's value comes from; exactly one of three kinds.
struct SecretSource {
  /// The value of a host environment variable.
  struct FromEnv {
    std::string variable;
    bool operator==(const FromEnv&) const = default;
  };
  /// A desktop keyring lookup by these attributes (non-empty, ordered by name).
  struct SecretStore {
    std::map<std::string, std::string> attributes;
    bool operator==(const SecretStore&) const = default;
  };
  /// A helper command; `argv` is non-empty and its first element an absolute path.
  struct Command {
    std::vector<std::string> argv;
    bool operator==(const Command&) const = default;
  };

  std::variant<FromEnv, SecretStore, Command> kind;

  bool operator==(const SecretSource&) const = default;
};

/// One declared source of one secret.
struct SecretSpec {
  SecretSource source;
  /// The variable the sandbox receives, as written (non-blank).
  std::string env;
  /// The entry's label, e.g. "[[secret]] #0" or "[[tool]] #1.secret[0]".
  std::string label;
  /// The tool's name for a secret declared inside a `[[tool]]` entry.
  std::optional<std::string> tool;

  bool operator==(const SecretSpec&) const = default;
};

/// Validates one secret entry under `label` and gives one item per declared source, in the
/// order from_env, secret_store, command, provider. The first fault in that order fails with
/// an `Invalid` error; an entry with no source fails as well.
ConfigResult<std::vector<SecretSpec>> expand_secret(const RawSecret& raw, std::string_view label,
                                                    const ExpansionHost& host);

}  // namespace kiv
