#!/usr/bin/env bash
# Node version launcher of the sandbox: node, npm, npx and corepack are links to this file.
# A workspace may ask for a Node version with a .nvmrc holding one numeric version; anything
# else in the workspace (mise files, hooks, environment entries) is never evaluated.
set -u

name="${0##*/}"

# The agent's own launcher starts once on the image's Node; the marker is dropped so that
# commands the agent starts later choose their Node like any other.
if [ "${KIV_NODE_AGENT_BOOTSTRAP:-}" = "1" ] && [ "$name" = "node" ]; then
  exec env -u KIV_NODE_AGENT_BOOTSTRAP /usr/bin/node "$@"
fi

# Look for .nvmrc from the current directory up to the workspace, never above it.
version_file=""
workspace="${KIV_NODE_WORKSPACE_ROOT:-}"
if [ -n "$workspace" ] && [ -n "${PWD:-}" ]; then
  workspace_prefix="${workspace%/}"
  dir="$PWD"
  while :; do
    case "$dir" in
      "$workspace" | "$workspace_prefix"/*) ;;
      *) break ;;
    esac
    candidate="${dir%/}/.nvmrc"
    if [ -L "$candidate" ]; then
      echo "[kiv] .nvmrc is a symlink and is not allowed: $candidate. The file was not executed." >&2
      exit 2
    fi
    if [ -f "$candidate" ]; then
      version_file="$candidate"
      break
    fi
    if [ "$dir" = "$workspace" ] || [ "$dir" = "$workspace_prefix" ] || [ "$dir" = "/" ]; then
      break
    fi
    dir="${dir%/*}"
    [ -n "$dir" ] || dir="/"
  done
fi

if [ -n "$version_file" ]; then
  invalid_lines="[kiv] invalid .nvmrc at $version_file; expected one numeric Node version line. The file was not executed."
  invalid_value="[kiv] invalid .nvmrc at $version_file; expected a numeric Node version such as 22 or 22.14.0. The file was not executed."
  if ! line_count="$(wc -l < "$version_file")"; then
    echo "$invalid_value" >&2
    exit 2
  fi
  if [ "$line_count" -gt 1 ]; then
    echo "$invalid_lines" >&2
    exit 2
  fi
  version=""
  IFS= read -r version < "$version_file" || true
  version="${version%$'\r'}"
  case "$version" in
    "" | *[!vV0123456789.]* | .* | *. | *..* | *.*.*.*)
      echo "$invalid_value" >&2
      exit 2
      ;;
  esac
  version="${version#[vV]}"
  case "$version" in
    "" | *[!0123456789.]* | .* | *. | *..*)
      echo "$invalid_value" >&2
      exit 2
      ;;
  esac

  if ! install_dir="$(MISE_DATA_DIR="${MISE_DATA_DIR:-/opt/kiv/mise}" MISE_CACHE_DIR=/tmp/kiv-mise-cache \
    mise --no-config where "node@$version")"; then
    echo "[kiv] Could not resolve installed Node $version requested by $version_file; see mise's error above." >&2
    if [ -n "${KIV_NODE_CONFIG_PATH+set}" ]; then
      printf '[kiv] Run `kiv node install %q --config %q`, then retry.\n' "$version" "$KIV_NODE_CONFIG_PATH" >&2
    else
      printf '[kiv] Run `kiv node install %q`, then retry.\n' "$version" >&2
    fi
    exit 127
  fi
  if [ ! -x "$install_dir/bin/$name" ]; then
    echo "[kiv] Node $version is installed but does not provide $name." >&2
    exit 127
  fi
  exec "$install_dir/bin/$name" "$@"
fi

case "$name" in
  node | npm | npx | corepack) exec "/usr/bin/$name" "$@" ;;
  *)
    echo "[kiv] unsupported Node runtime command: $name" >&2
    exit 127
    ;;
esac
