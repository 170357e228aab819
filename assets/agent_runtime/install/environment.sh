# Names the part of the install that runs now, so that the host can name it when the install
# fails; where the host gave no directory for it, nothing is written.
kiv_install_section() {
  if [ -d /run/kiv-update ]; then
    printf '%s\n' "$1" >/run/kiv-update/install-section 2>/dev/null || true
  fi
}
export PNPM_HOME=/usr/local/pnpm PNPM_CONFIG_STORE_DIR=/var/cache/kiv/agent-pnpm-store PNPM_CONFIG_CACHE_DIR=/var/cache/kiv/agent-pnpm-cache PNPM_CONFIG_GLOBAL_BIN_DIR=/usr/local/pnpm/bin PATH="/usr/local/bin:/usr/bin:/bin:/usr/local/pnpm:/usr/local/pnpm/bin:$PATH"
PNPM_BIN=/usr/local/bin/pnpm
if [ ! -x "$PNPM_BIN" ] || ! "$PNPM_BIN" --version >/dev/null; then
  echo "sandbox pnpm is unavailable; run 'kiv update-image'" >&2
  exit 1
fi
rm -f /usr/local/pnpm/pnpm /usr/local/pnpm/pn /usr/local/pnpm/pnpx /usr/local/pnpm/pnx /usr/local/pnpm/bin/pnpm /usr/local/pnpm/bin/pn /usr/local/pnpm/bin/pnpx /usr/local/pnpm/bin/pnx
rm -f /home/dev/.npm-global/bin/pi /home/dev/.npm-global/bin/codex /home/dev/.npm-global/bin/gemini /home/dev/.npm-global/bin/opencode
rm -rf /home/dev/.npm-global/lib/node_modules/@brennaquist/pi-coding-agent /home/dev/.npm-global/lib/node_modules/@morvaine-works/pi-coding-agent /home/dev/.npm-global/lib/node_modules/@openai/codex /home/dev/.npm-global/lib/node_modules/@google/gemini-cli /home/dev/.npm-global/lib/node_modules/opencode-ai
