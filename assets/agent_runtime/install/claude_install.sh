kiv_install_section 'installing claude'
claude_bin=/opt/claude-home/.local/bin/claude
# The vendor's installer is saved whole before anything runs it: a failed or cut-off download
# never runs.
run_claude_installer() {
  rm -f /tmp/claude-install.sh
  if ! curl -fsSL --proto '=https' --proto-redir '=https' -o /tmp/claude-install.sh __CLAUDE_INSTALLER_URL__; then
    echo "[kiv] could not download the claude installer" >&2
    return 1
  fi
  bash /tmp/claude-install.sh || return
  rm -f /tmp/claude-install.sh
}
if [ -x "$claude_bin" ]; then
  if ! HOME=/opt/claude-home PATH="/opt/claude-home/.local/bin:$PATH" "$claude_bin" update; then
    echo "claude update failed; reinstalling via install.sh" >&2
    export HOME=/opt/claude-home PATH="/opt/claude-home/.local/bin:$PATH"
    run_claude_installer
  fi
else
  export HOME=/opt/claude-home PATH="/opt/claude-home/.local/bin:$PATH"
  run_claude_installer
fi
if [ ! -x "$claude_bin" ]; then
  echo "[kiv] the claude installer did not provide $claude_bin" >&2
  exit 1
fi
rm -f /usr/local/pnpm/claude
cat >/usr/local/pnpm/claude <<'KIV_CLAUDE_WRAPPER'
#!/usr/bin/env bash
export PATH=/opt/claude-home/.local/bin:$PATH
exec /opt/claude-home/.local/bin/claude "$@"
KIV_CLAUDE_WRAPPER
chmod 0755 /usr/local/pnpm/claude
