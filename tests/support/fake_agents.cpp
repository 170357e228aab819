/*
 * Writes the files that let an agent update run without a network: package directories for the
 * fake pnpm, a curl script, two installer scripts and a packed OpenCode archive. The curl script
 * and `fake_download_name` must turn a URL into the same file name, because the installers are
 * stored under the C++ result and looked up with the shell one. Whoever runs the curl script has
 * to point FAKE_CURL_ROOT at the directory given to `write_fake_installers`, or place those files
 * in the script's default directory.
 */
#include "support/fake_agents.h"

#include <stdexcept>

#include "agent_runtime/agent_install_script.h"
#include "crypto/sha256.h"
#include "support/test_support.h"

namespace kiv::test_support {

namespace fs = std::filesystem;

fs::path fake_pnpm_program() { return fs::path(KIV_SOURCE_DIR) / "tests/support/fake-pnpm"; }

namespace {

void write_package(const fs::path& registry, const std::string& name, const std::string& manifest,
                   const std::vector<std::pair<std::string, std::string>>& files) {
  write_text(registry / name / "package.json", manifest);
  // Content starting with "#!" gets mode 0755 and the rest 0644, so "dist/cli.js" becomes
  // executable while "README.md" does not. A new command file therefore needs its shebang as the
  // very first bytes.
  for (const auto& [file, content] : files) {
    write_text(registry / name / file, content, content.starts_with("#!") ? 0755 : 0644);
  }
}

}  // namespace

void write_fake_registry(const fs::path& directory) {
  write_package(directory, "@morvaine-works/pi-coding-agent",
                R"({"name":"@morvaine-works/pi-coding-agent","version":"0.9.0","bin":{"pi":"dist/cli.js"}})",
                {{"dist/cli.js", "#!/usr/bin/env node\nconsole.log(\"pi 0.9.0\");\n"},
                 {"dist/lib/util.js", "module.exports = 1;\n"},
                 {"dist/lib/.modules.yaml", "deeper bookkeeping of the package itself\n"},
                 {"README.md", "pi\n"}});
  write_package(directory, "@google/gemini-cli",
                R"({"name":"@google/gemini-cli","version":"0.5.0","bin":{"gemini":"bundle/gemini.js"}})",
                {{"bundle/gemini.js", "#!/usr/bin/env node\nconsole.log(\"gemini 0.5.0\");\n"}});
  write_package(directory, "other-pi", R"({"name":"other-pi","version":"1.0.0","bin":{"pi":"pi.js"}})",
                {{"pi.js", "#!/usr/bin/env node\nconsole.log(\"other pi\");\n"}});
  write_package(directory, "@x/tool", R"({"name":"@x/tool","version":"1.0.0","bin":"cli.js"})",
                {{"cli.js", "#!/usr/bin/env node\nconsole.log(\"tool\");\n"}});
}

// Options that take a value must be listed in the script's two-word case. An unlisted one falls
// under "-*", which drops only the option itself, and its value would then be taken as the URL
// until a later word replaces it. A missing file is tested before FAKE_CURL_PARTIAL, so an unknown
// URL exits 22 in either mode. Half is an integer division: a file of 7 bytes yields 3. Failure to
// write the request log is ignored, so a read-only root still serves.
void write_fake_curl(const fs::path& path) {
  write_text(path,
             "#!/bin/bash\n"
             "# A stand-in for curl serving files of a directory.\n"
             "root=${FAKE_CURL_ROOT:-/opt/fake-downloads}\n"
             "out= url=\n"
             "while (($#)); do\n"
             "  case $1 in\n"
             "    -o) out=$2; shift 2 ;;\n"
             "    --proto | --proto-redir | --connect-timeout | --max-time | --retry | --retry-delay) shift 2 ;;\n"
             "    -*) shift ;;\n"
             "    *) url=$1; shift ;;\n"
             "  esac\n"
             "done\n"
             "{ printf '%s\\n' \"$url\" >>\"$root/requests\"; } 2>/dev/null || true\n"
             "source=$root/$(printf '%s' \"$url\" | tr -c 'A-Za-z0-9' '_')\n"
             "if [[ ! -f $source ]]; then\n"
             "  echo \"curl: (22) The requested URL returned error: 404\" >&2\n"
             "  exit 22\n"
             "fi\n"
             "if [[ ${FAKE_CURL_PARTIAL-} == 1 ]]; then\n"
             "  head -c $(($(stat -c %s \"$source\") / 2)) \"$source\" >\"${out:-/dev/stdout}\"\n"
             "  echo \"curl: (18) transfer closed with outstanding read data remaining\" >&2\n"
             "  exit 18\n"
             "fi\n"
             "if [[ -n $out ]]; then cat \"$source\" >\"$out\"; else cat \"$source\"; fi\n",
             0755);
}

std::string fake_download_name(std::string_view url) {
  std::string name(url);
  for (char& c : name) {
    // Explicit ASCII ranges keep the result independent of the locale. A non-ASCII character gives
    // one underscore per byte, two for a two-byte one.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return name;
}

// In these literals `\\n` reaches the installer as `\n`, and its printf turns that into the line
// breaks of the program it generates. The claude link is relative to "$HOME/.local/bin", so it
// still resolves when the home directory is seen under another path.
void write_fake_installers(const fs::path& downloads) {
  write_text(
      downloads / fake_download_name(claude_installer_url),
      "#!/bin/bash\n"
      "# Fake claude installer: one versioned binary and a link to it.\n"
      "set -e\n"
      "mkdir -p \"$HOME/.local/share/claude/versions\" \"$HOME/.local/bin\"\n"
      "printf '#!/bin/sh\\ncase \"$1\" in\\n  --version) echo \"2.0.0 (Claude Code)\" ;;\\n  update) exit 0 ;;\\n"
      "esac\\n' >\"$HOME/.local/share/claude/versions/2.0.0\"\n"
      "chmod 755 \"$HOME/.local/share/claude/versions/2.0.0\"\n"
      "ln -sfn ../share/claude/versions/2.0.0 \"$HOME/.local/bin/claude\"\n"
      "touch /tmp/claude-installer-ran\n");
  // The launcher points through "current", so switching that one link changes the release it
  // starts. The script creates the release directory but not $CODEX_INSTALL_DIR, which must exist
  // already, or the last `ln` fails.
  write_text(downloads / fake_download_name(codex_installer_url),
             "#!/bin/sh\n"
             "# Fake codex installer: a release directory, a current link and a launcher link.\n"
             "set -e\n"
             "release=\"$CODEX_HOME/packages/standalone/releases/0.50.0\"\n"
             "mkdir -p \"$release/bin\"\n"
             "printf '#!/bin/sh\\necho \"codex-cli 0.50.0\"\\n' >\"$release/bin/codex\"\n"
             "chmod 755 \"$release/bin/codex\"\n"
             "ln -sfn releases/0.50.0 \"$CODEX_HOME/packages/standalone/current\"\n"
             "ln -sfn \"$CODEX_HOME/packages/standalone/current/bin/codex\" \"$CODEX_INSTALL_DIR/codex\"\n");
}

// With `-C` the member is stored as plain "opencode", without the staging path. Version "1.2.3"
// makes the program print "v1.2.3".
std::string write_fake_opencode_archive(const fs::path& path, std::string_view version) {
  TempDir staging;
  write_text(staging / "opencode", "#!/bin/sh\necho v" + std::string(version) + "\n", 0755);
  auto result = run_captured({"tar", "-czf", path.string(), "-C", staging.path().string(), "opencode"});
  if (!result || !result->status.success()) throw std::runtime_error("cannot pack the fake OpenCode archive");
  // The hash is taken from the finished archive. tar records the file's modification time, so two
  // archives of the same version can differ, and callers should use the returned value rather than
  // a constant.
  return sha256_hex(read_text(path));
}

}  // namespace kiv::test_support
