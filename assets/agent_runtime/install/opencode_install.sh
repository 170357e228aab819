kiv_install_section 'installing opencode'
echo "[kiv] updating opencode..." >&2
trap recover_opencode_transaction EXIT
case "$(uname -m)" in
  x86_64 | amd64)
    opencode_url=__X86_URL__
    opencode_sha256=__X86_SHA__
    ;;
  aarch64 | arm64)
    opencode_url=__ARM_URL__
    opencode_sha256=__ARM_SHA__
    ;;
  *)
    echo "unsupported architecture for OpenCode" >&2
    exit 1
    ;;
esac
rm -f "$OPENCODE_ARCHIVE"
curl --proto '=https' --proto-redir '=https' --tlsv1.2 -fsSL --connect-timeout 10 --max-time 300 --retry 2 --retry-delay 1 -o "$OPENCODE_ARCHIVE" "$opencode_url"
printf '%s  %s\n' "$opencode_sha256" "$OPENCODE_ARCHIVE" | sha256sum -c -
rm -rf "$OPENCODE_STAGE"
mkdir -p "$OPENCODE_STAGE/bin"
tar -xOzf "$OPENCODE_ARCHIVE" -- __MEMBER__ >"$OPENCODE_STAGE/bin/opencode"
chmod 0755 "$OPENCODE_STAGE/bin/opencode"
opencode_version=$("$OPENCODE_STAGE/bin/opencode" --version)
if [ "${opencode_version#v}" != __VERSION__ ]; then
  echo "[kiv] the downloaded OpenCode reports version ${opencode_version}, expected "__VERSION__ >&2
  exit 1
fi
rm -rf "$OPENCODE_BACKUP"
if [ -e "$OPENCODE_ACTIVE" ] || [ -L "$OPENCODE_ACTIVE" ]; then
  mv -fT "$OPENCODE_ACTIVE" "$OPENCODE_BACKUP"
fi
: >"$OPENCODE_TRANSACTION"
mv -fT "$OPENCODE_STAGE" "$OPENCODE_ACTIVE"
opencode_version=$(/opt/opencode-home/.opencode/bin/opencode --version)
if [ "${opencode_version#v}" != __VERSION__ ]; then
  echo "[kiv] the installed OpenCode reports version ${opencode_version}, expected "__VERSION__ >&2
  exit 1
fi
rm -f "$OPENCODE_TRANSACTION"
rm -rf "$OPENCODE_BACKUP" "$OPENCODE_ARCHIVE"
trap - EXIT
remove_pnpm_agent opencode-ai opencode
