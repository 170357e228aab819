kiv_install_section 'removing opencode'
remove_pnpm_agent opencode-ai opencode
echo "[kiv] removing opencode data..." >&2
rm -rf "$OPENCODE_ACTIVE" "$OPENCODE_STAGE" "$OPENCODE_BACKUP"
rm -f "$OPENCODE_TRANSACTION"
