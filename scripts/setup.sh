#!/usr/bin/env bash
# Installs every Debian package that building, testing and the end-to-end runs need.
# Safe to run again: packages that are already present are not touched.
set -euo pipefail

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config
  libgtest-dev libgmock-dev
  libtomlplusplus-dev nlohmann-json3-dev libre2-dev nettle-dev libfmt-dev
  # programs kiv drives, and the shells whose completion scripts are checked
  git curl python3 openssh-client procps psmisc zsh fish tmux
  # the desktop keyring, for the real secret-tool tests: the client, the daemon, and
  # dbus-daemon for the private dbus-run-session they run in
  libsecret-tools gnome-keyring dbus-daemon
  # node runs the agent runtime inventory, the fake pnpm and the pi clipboard extension's tests
  nodejs
  # rootless podman for the end-to-end runs
  podman runc uidmap slirp4netns fuse-overlayfs mmdebstrap
)
# npm fetches node and pnpm for the end-to-end image; some node packages ship it themselves.
if ! command -v npm >/dev/null; then
  packages+=(npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  as_root=(sudo)
fi

echo "[setup] installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
