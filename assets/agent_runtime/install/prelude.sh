set -e
mkdir -p "$HOME/.config/pnpm" /usr/local/pnpm /opt/codex-home /opt/claude-home
OPENCODE_ACTIVE=/opt/opencode-home/.opencode
OPENCODE_STAGE=/opt/opencode-home/.opencode.stage
OPENCODE_BACKUP=/opt/opencode-home/.opencode.previous
OPENCODE_TRANSACTION=/opt/opencode-home/.opencode.transaction
OPENCODE_ARCHIVE=/tmp/kiv-opencode.tar.gz

# Settles an OpenCode swap that an earlier run left half done: with the transaction file the
# swap had begun, so the half-swapped release goes and the backup returns; without it the
# active release stays. Staged files never survive.
recover_opencode_transaction() {
  if [ -e "$OPENCODE_TRANSACTION" ] || [ -L "$OPENCODE_TRANSACTION" ]; then
    rm -rf "$OPENCODE_ACTIVE"
    if [ -e "$OPENCODE_BACKUP" ] || [ -L "$OPENCODE_BACKUP" ]; then
      mv -fT "$OPENCODE_BACKUP" "$OPENCODE_ACTIVE"
    fi
    rm -f "$OPENCODE_TRANSACTION"
  elif [ ! -e "$OPENCODE_ACTIVE" ] && [ ! -L "$OPENCODE_ACTIVE" ] && [ -e "$OPENCODE_BACKUP" ]; then
    mv -fT "$OPENCODE_BACKUP" "$OPENCODE_ACTIVE"
  elif [ -e "$OPENCODE_ACTIVE" ] && [ -e "$OPENCODE_BACKUP" ]; then
    rm -rf "$OPENCODE_BACKUP"
  fi
  rm -rf "$OPENCODE_STAGE" "$OPENCODE_ARCHIVE"
}
recover_opencode_transaction
