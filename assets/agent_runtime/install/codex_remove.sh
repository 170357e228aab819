kiv_install_section 'removing codex'
remove_pnpm_agent @openai/codex codex
echo "[kiv] removing codex data..." >&2
rm -rf /opt/codex-home/* /opt/codex-home/.[!.]* /opt/codex-home/..?*
