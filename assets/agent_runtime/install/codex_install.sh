kiv_install_section 'installing codex'
echo "[kiv] updating codex..." >&2
# The vendor's installer is saved whole before anything runs it: a failed or cut-off download
# never runs.
rm -f /tmp/codex-install.sh
if ! curl -fsSL --proto '=https' --proto-redir '=https' -o /tmp/codex-install.sh __CODEX_INSTALLER_URL__; then
  echo "[kiv] could not download the codex installer" >&2
  exit 1
fi
CODEX_HOME=/opt/codex-home CODEX_INSTALL_DIR=/usr/local/pnpm CODEX_NON_INTERACTIVE=true sh /tmp/codex-install.sh
rm -f /tmp/codex-install.sh
if [ ! -x /usr/local/pnpm/codex ]; then
  echo "[kiv] the codex installer did not provide /usr/local/pnpm/codex" >&2
  exit 1
fi
remove_legacy_pnpm_agent @openai/codex codex
if [ ! -x /usr/local/pnpm/codex ]; then
  echo "[kiv] /usr/local/pnpm/codex went missing while an older codex package was removed" >&2
  exit 1
fi
