/*
 * Puts together one bash script as a string from embedded shell pieces and lines generated here.
 * The builder first validates every enabled agent and returns at the first failure, so a caller
 * gets either a full script or an error, never a part of one. Only then does it append text, in a
 * fixed order: common setup, the pnpm lines, the sections of the other agents, launcher removal
 * and the final verification lines. An agent that is not enabled gets removal text in place of its
 * install text. Package names, URLs, checksums and versions are shell-quoted before they are
 * placed in the script.
 */
#include "agent_runtime/agent_install_script.h"

#include <algorithm>

#include "assets/embedded.h"
#include "util/shell_quote.h"

namespace kiv {

namespace {

// The path string is a temporary that ends with this call, so the returned view has to refer to
// the asset's own storage and not to the path.
std::string_view install_piece(std::string_view name) {
  return embedded_asset(std::string("agent_runtime/install/") + std::string(name));
}

bool is_enabled(const AgentInstallInputs& inputs, AgentKind agent) {
  return std::find(inputs.enabled_agents.begin(), inputs.enabled_agents.end(), agent) != inputs.enabled_agents.end();
}

struct Substitution {
  std::string_view token;
  // Owned, unlike the token, because the values are fresh results of shell_quote while the tokens
  // are string literals.
  std::string value;
};

/// `text` with every token replaced by its value in one pass over the fixed text, so that a
/// value is never searched for tokens itself.
std::string fill_template(std::string_view text, const std::vector<Substitution>& substitutions) {
  std::string filled;
  filled.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // At each position the first matching entry wins, so a token that is a prefix of another would
    // have to be listed after it. Tokens must not be empty, or `at` would stop advancing. In
    // "url=__X86_URL__;" four characters are copied, the value is appended, and `at` jumps from 4
    // to 15.
    auto match = std::find_if(substitutions.begin(), substitutions.end(),
                              [&](const Substitution& item) { return text.substr(at).starts_with(item.token); });
    if (match == substitutions.end()) {
      filled.push_back(text[at++]);
      continue;
    }
    filled += match->value;
    at += match->token.size();
  }
  return filled;
}

/// The enabled agent's provider, checked; the first lock entry of the agent counts.
Result<const AgentProviderPolicy*> checked_provider(const AgentInstallInputs& inputs, AgentKind agent) {
  auto entry = std::find_if(inputs.providers.begin(), inputs.providers.end(),
                            [agent](const LockedAgentProvider& locked) { return locked.agent == agent; });
  if (entry == inputs.providers.end()) return fail("enabled agent '{}' has no provider", format_agent_kind(agent));
  if (auto valid = validate_agent_provider(agent, entry->provider, "agent provider"); !valid) {
    return std::unexpected(valid.error());
  }
  // Points into `inputs.providers`, so the result is valid only while that vector lives and is not
  // changed.
  return &entry->provider;
}

Result<void> check_opencode_download(const std::optional<ToolDownloadSource>& download) {
  if (!download) return fail("enabled OpenCode agent has no resolved release");
  // The order of the checks matters: the download is dereferenced only after the test above has
  // shown that it exists.
  if (download->archive != ToolArchiveKind::tar_gz || download->member_match != ToolMemberMatch::exact ||
      download->install_as != "opencode") {
    return fail("OpenCode release source must install an exact member named 'opencode' from tar.gz");
  }
  // Both architectures are required whatever machine builds the script, because opencode_section
  // writes both URLs and checksums into the same text.
  if (!download->artifacts.contains("x86_64")) return fail("OpenCode release x86_64 artifact is missing");
  if (!download->artifacts.contains("aarch64")) return fail("OpenCode release aarch64 artifact is missing");
  return {};
}

std::string pnpm_config_line(std::uint32_t minimum_release_age) {
  // One entry for each line of the YAML file. Only the release age varies; the rest is the same
  // for every script.
  const std::string settings[] = {
      "minimumReleaseAge: " + std::to_string(minimum_release_age),
      "ignoreScripts: true",
      "storeDir: /var/cache/kiv/agent-pnpm-store",
      "cacheDir: /var/cache/kiv/agent-pnpm-cache",
      "globalBinDir: /usr/local/pnpm/bin",
      "packageImportMethod: clone-or-copy",
      "virtualStoreType: project",
      "enableGlobalVirtualStore: false",
      "verifyStoreIntegrity: true",
      "sideEffectsCache: false",
      // Updates of pnpm come with the image, never from pnpm's own notice.
      "updateNotifier: false",
  };
  // The shell's printf repeats its format for each further argument, so a single '%s\n' writes
  // every setting on its own line. The doubled backslash leaves \n for printf to interpret.
  std::string line = "printf '%s\\n'";
  for (const std::string& setting : settings) line += " " + shell_quote(setting);
  // `$HOME` stays unexpanded here and is resolved when the script runs. The redirect replaces an
  // existing file but does not create directories, so .config/pnpm must exist by then.
  return line + " >\"$HOME/.config/pnpm/config.yaml\"\n";
}

// at() throws on a missing key, so check_opencode_download must have accepted the download before
// this is called.
std::string opencode_section(const ToolDownloadSource& download) {
  const ToolDownloadArtifact& x86 = download.artifacts.at("x86_64");
  const ToolDownloadArtifact& arm = download.artifacts.at("aarch64");
  return fill_template(install_piece("opencode_install.sh"), {{"__X86_URL__", shell_quote(x86.url)},
                                                              {"__X86_SHA__", shell_quote(x86.sha256)},
                                                              {"__ARM_URL__", shell_quote(arm.url)},
                                                              {"__ARM_SHA__", shell_quote(arm.sha256)},
                                                              {"__MEMBER__", shell_quote(download.member)},
                                                              {"__VERSION__", shell_quote(download.version)}});
}

std::string codex_section() {
  return fill_template(install_piece("codex_install.sh"),
                       {{"__CODEX_INSTALLER_URL__", shell_quote(codex_installer_url)}});
}

std::string claude_section() {
  return fill_template(install_piece("claude_install.sh"),
                       {{"__CLAUDE_INSTALLER_URL__", shell_quote(claude_installer_url)}});
}

/// One section line: `text` followed by a line break, also when `text` is empty, so that the
/// script always has the same number of section lines.
std::string section_line(std::string_view text) {
  std::string line(text);
  // Adds a line break only where one is missing: "" becomes a blank line, while a piece that
  // already ends in a line break stays unchanged.
  if (!line.ends_with('\n')) line += '\n';
  return line;
}

}  // namespace

std::string format_verify_pnpm_agent_line(std::string_view quoted_package, std::string_view name) {
  return "verify_pnpm_agent " + std::string(quoted_package) + " " + std::string(name);
}

// Puts breaks between the lines but none at the end, which section_line adds. An empty list gives
// an empty text and so a blank line in the script.
std::string format_remove_launcher_lines(const std::vector<std::string_view>& names) {
  std::string lines;
  for (std::string_view name : names) {
    if (!lines.empty()) lines += '\n';
    lines += "rm -f /usr/local/pnpm/" + std::string(name) + " /usr/local/pnpm/bin/" + std::string(name);
  }
  return lines;
}

Result<std::string> build_agent_install_script(const AgentInstallInputs& inputs) {
  const bool pi = is_enabled(inputs, AgentKind::pi);
  const bool gemini = is_enabled(inputs, AgentKind::gemini);
  const bool codex = is_enabled(inputs, AgentKind::codex);
  const bool opencode = is_enabled(inputs, AgentKind::opencode);
  const bool claude = is_enabled(inputs, AgentKind::claude);

  // Stays empty when pi is disabled. The quoted form made from it below is then unused, as each
  // use depends on `pi`; the same holds for gemini.
  std::string pi_package;
  if (pi) {
    auto provider = checked_provider(inputs, AgentKind::pi);
    if (!provider) return std::unexpected(provider.error());
    // Unlike gemini, whose package is read from its provider entry, pi takes its package from the
    // inputs; the provider is only checked.
    pi_package = inputs.pi_package.value_or("");
    // The old name is swapped before validation, so the check and all later lines see the package
    // that is really installed.
    if (pi_package == legacy_pi_package) pi_package = default_pi_package;
    if (auto valid = validate_npm_package_name(pi_package, "[update].pi_spec"); !valid) {
      return std::unexpected(valid.error());
    }
  }
  std::string gemini_package;
  if (gemini) {
    auto provider = checked_provider(inputs, AgentKind::gemini);
    if (!provider) return std::unexpected(provider.error());
    // std::get throws if the variant holds another type, so this depends on the validation in
    // checked_provider letting only a PnpmProvider through for gemini.
    gemini_package = std::get<PnpmProvider>(**provider).package;
  }
  if (codex) {
    if (auto provider = checked_provider(inputs, AgentKind::codex); !provider) {
      return std::unexpected(provider.error());
    }
  }
  if (opencode) {
    if (auto provider = checked_provider(inputs, AgentKind::opencode); !provider) {
      return std::unexpected(provider.error());
    }
    if (auto checked = check_opencode_download(inputs.opencode_download); !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (claude) {
    if (auto provider = checked_provider(inputs, AgentKind::claude); !provider) {
      return std::unexpected(provider.error());
    }
  }

  const std::string quoted_pi = shell_quote(pi_package);
  const std::string quoted_gemini = shell_quote(gemini_package);
  // Lists every enabled pnpm package, each with a leading space so that it can be appended
  // directly to a command. With neither agent enabled it is empty and the commands end after the
  // agent's name.
  std::string keep;
  if (pi) keep += " " + quoted_pi;
  if (gemini) keep += " " + quoted_gemini;

  std::string script;
  // Bash runs the text from top to bottom, so the setup pieces have to stay ahead of the lines
  // that use what they prepare.
  script += install_piece("prelude.sh");
  script += pnpm_config_line(inputs.minimum_release_age);
  script += install_piece("environment.sh");
  script += install_piece("pnpm_agent_library.sh");
  script += section_line(pi ? "install_pnpm_candidate pi " + quoted_pi : "");
  script += section_line(gemini ? "install_pnpm_candidate gemini " + quoted_gemini : "");
  // The keep list goes to both agents' lines. With only pi enabled, its line is "commit_pnpm_agent
  // pi P P", where P is the quoted package, once as the one to commit and once as one to keep, and
  // gemini gets "remove_pnpm_agents_for_bin_except gemini P".
  script +=
      section_line(pi ? "commit_pnpm_agent pi " + quoted_pi + keep : "remove_pnpm_agents_for_bin_except pi" + keep);
  script += section_line(gemini ? "commit_pnpm_agent gemini " + quoted_gemini + keep
                                : "remove_pnpm_agents_for_bin_except gemini" + keep);
  script += section_line(codex ? codex_section() : std::string(install_piece("codex_remove.sh")));
  // The optional can be dereferenced here because an enabled opencode without a download has
  // already returned an error above.
  script += section_line(opencode ? opencode_section(*inputs.opencode_download)
                                  : std::string(install_piece("opencode_remove.sh")));
  script += section_line(claude ? claude_section() : std::string(install_piece("claude_remove.sh")));
  // Covers only the two pnpm agents; codex, opencode and claude have their own removal pieces
  // above.
  std::vector<std::string_view> removed;
  if (!pi) removed.push_back("pi");
  if (!gemini) removed.push_back("gemini");
  script += section_line(format_remove_launcher_lines(removed));
  std::string verify;
  if (pi) verify = format_verify_pnpm_agent_line(quoted_pi, "pi");
  // The separator is added only after a pi line, so with gemini alone the section does not begin
  // with a blank line.
  if (gemini) verify += (verify.empty() ? "" : "\n") + format_verify_pnpm_agent_line(quoted_gemini, "gemini");
  script += section_line(verify);
  return script;
}

}  // namespace kiv
