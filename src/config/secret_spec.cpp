/*
 * Turns one raw secret entry into specs, one for each source it declares, and stops at the first
 * fault. A source is validated before its spec is added, and an error replaces the whole list, so
 * a caller never gets part of an entry. No secret is looked up here: the specs only say where to
 * look. A command's program is expanded against the host, while the other texts are copied as
 * written once they pass their checks.
 */
#include "config/secret_spec.h"

#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

/// Refuses control characters in every text of an entry that reaches a child process, an
/// environment or a keyring query.
ConfigResult<void> refuse_control_characters_in(const std::map<std::string, std::string>& attributes,
                                                std::string_view label) {
  // The name is checked before it becomes part of the label for its value. An attribute `service`
  // under the label "[[secret]] #0.attributes" has its value reported as "[[secret]]
  // #0.attributes.service". An empty map passes, so callers refuse that case first.
  for (const auto& [name, value] : attributes) {
    if (auto clean = refuse_control_characters(name, label); !clean) return clean;
    if (auto clean = refuse_control_characters(value, fmt::format("{}.{}", label, escaped_text(name))); !clean) {
      return clean;
    }
  }
  return {};
}

template <typename Kind>
SecretSpec spec_of(Kind source, const RawSecret& raw, std::string_view label) {
  // `tool` stays unset because only the label is known here, not a tool's name.
  return SecretSpec{SecretSource{std::move(source)}, raw.env, std::string(label), std::nullopt};
}

ConfigResult<SecretSource::Command> expand_command(const std::vector<std::string>& command, std::string_view label,
                                                   const ExpansionHost& host) {
  // This has to come first, since `front()` on an empty vector is undefined.
  if (command.empty()) return invalid_config("{}.command must include at least one argv element", label);
  const std::string program_label = fmt::format("{}.command[0]", label);
  if (is_blank(command.front())) return non_empty_failure(program_label);
  for (std::size_t index = 0; index < command.size(); ++index) {
    if (auto clean = refuse_control_characters(command[index], fmt::format("{}.command[{}]", label, index)); !clean) {
      return std::unexpected(clean.error());
    }
  }
  auto home_expanded = expand_home(command.front(), host.facts);
  if (!home_expanded) return std::unexpected(std::move(home_expanded.error()));
  const std::string program = expand_env_vars(*home_expanded, host.facts);
  // Tested after both expansions, so a home or variable reference at the start may supply the
  // leading slash. A bare name such as `helper` fails, as no search path is consulted.
  if (!program.starts_with('/')) {
    return invalid_config("{} must resolve to an absolute executable path", program_label);
  }
  // The arguments after the program are kept literally. Only the first element is replaced by its
  // expanded form, so a variable reference in a later argument reaches the helper unexpanded.
  SecretSource::Command result{command};
  result.argv.front() = to_utf8_lossy(program);
  return result;
}

ConfigResult<SecretSpec> expand_provider(const RawSecret& raw, std::string_view label) {
  // `raw.provider` must be set, which `expand_secret` checks before calling. Lower-casing makes
  // "ENV" and "env" the same, and the error below shows the lower-cased form.
  const std::string provider = ascii_lowercase(*raw.provider);
  if (provider == "env") {
    if (raw.var) {
      if (auto clean = refuse_control_characters(*raw.var, fmt::format("{}.var", label)); !clean) {
        return std::unexpected(clean.error());
      }
    }
    // Without `var`, the host variable has the same name the sandbox receives: `env = "TOKEN"`
    // alone reads TOKEN. That fallback needs no check here because `expand_secret` has already
    // checked `raw.env`.
    return spec_of(SecretSource::FromEnv{raw.var.value_or(raw.env)}, raw, label);
  }
  if (provider == "secret-tool") {
    if (!raw.attributes) return invalid_config("{}.attributes required for secret-tool provider", label);
    if (raw.attributes->empty()) {
      return invalid_config("{}.attributes must include at least one lookup attribute", label);
    }
    if (auto clean = refuse_control_characters_in(*raw.attributes, fmt::format("{}.attributes", label)); !clean) {
      return std::unexpected(clean.error());
    }
    return spec_of(SecretSource::SecretStore{*raw.attributes}, raw, label);
  }
  return invalid_config("{}.provider must be 'env' or 'secret-tool', got '{}'", label, escaped_text(provider));
}

}  // namespace

ConfigResult<std::vector<SecretSpec>> expand_secret(const RawSecret& raw, std::string_view label,
                                                    const ExpansionHost& host) {
  // Checked ahead of the sources because every spec carries a copy of this name.
  if (is_blank(raw.env)) return non_empty_failure(fmt::format("{}.env", label));
  if (auto clean = refuse_control_characters(raw.env, fmt::format("{}.env", label)); !clean) {
    return std::unexpected(clean.error());
  }
  // The sources add up rather than exclude each other: an entry with both `from_env` and `provider
  // = "env"` yields two specs, in that order.
  std::vector<SecretSpec> specs;
  if (raw.from_env) {
    if (is_blank(*raw.from_env)) return non_empty_failure(fmt::format("{}.from_env", label));
    if (auto clean = refuse_control_characters(*raw.from_env, fmt::format("{}.from_env", label)); !clean) {
      return std::unexpected(clean.error());
    }
    specs.push_back(spec_of(SecretSource::FromEnv{*raw.from_env}, raw, label));
  }
  if (raw.secret_store) {
    if (raw.secret_store->empty()) {
      return invalid_config("{}.secret_store must include at least one lookup attribute", label);
    }
    if (auto clean = refuse_control_characters_in(*raw.secret_store, fmt::format("{}.secret_store", label)); !clean) {
      return std::unexpected(clean.error());
    }
    specs.push_back(spec_of(SecretSource::SecretStore{*raw.secret_store}, raw, label));
  }
  if (raw.command) {
    auto command = expand_command(*raw.command, label, host);
    if (!command) return std::unexpected(std::move(command.error()));
    specs.push_back(spec_of(std::move(*command), raw, label));
  }
  if (raw.provider) {
    auto item = expand_provider(raw, label);
    if (!item) return std::unexpected(std::move(item.error()));
    specs.push_back(std::move(*item));
  }
  // Each source that is present either adds a spec or returns an error, so an empty list here
  // means that none was declared.
  if (specs.empty()) {
    return invalid_config("{} must define at least one source: from_env, secret_store, command, or provider", label);
  }
  return specs;
}

}  // namespace kiv
