kiv_install_section 'removing claude'
echo "[kiv] removing claude..." >&2
rm -f /usr/local/pnpm/claude
rm -rf /opt/claude-home/* /opt/claude-home/.[!.]* /opt/claude-home/..?*
