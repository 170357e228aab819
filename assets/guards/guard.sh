#!/usr/bin/env bash
# KIV sandbox guard: Claude Code PreToolUse hook.
#
# Claude runs this script before each tool use with the hook's JSON on stdin. Exit 0 lets
# the tool call proceed; exit 2 blocks it, and Claude shows the single line written to
# stderr as the reason. Any other exit (an unexpected error stops the script at once)
# counts as a hook failure, not a decision.
#
# The container is the real boundary; this hook is a second line of defence. It blocks
# reads and writes of sensitive paths, writes to secret-like files, and shell commands
# that mention sensitive paths, and hands every shell command to destructive_command_guard
# (dcg) when the image has it. Without dcg, shell commands are allowed, except in lockdown
# where every one of them is blocked.
#
# Environment, set by kiv when it starts the container:
#   KIV_GUARD_YOLO   "1" when the run was started with --yolo: nothing is checked.
#   KIV_LOCKDOWN     "1" in a lockdown run: a missing or failing dcg blocks shell commands.
#   HOME             the sandbox user's home; the sensitive paths lie below it.
#
# Decisions, by tool:
#   Read, Grep, Glob   sensitive paths are not readable.
#   Write, Edit        a path is required; sensitive paths and secret-like files (.env,
#                      .env.*, .pem, .key, id_*) are not writable.
#   Bash               commands naming a sensitive path are refused; dcg decides the rest.
#   anything else      allowed without any check at all.
set -euo pipefail

if [[ "${KIV_GUARD_YOLO:-0}" == "1" ]]; then
  exit 0
fi
lockdown="${KIV_LOCKDOWN:-0}"
home="${HOME:-/home/dev}"

# Relative to the home directory; a path is sensitive when it equals one of these or lies
# below one.
sensitive_relative=(
  ".ssh"
  ".gnupg"
  ".aws"
  ".config/gcloud"
  ".git-credentials"
  ".npmrc"
  ".pi/agent/auth.json"
  ".pi/agent-host/auth.json"
  ".pi/agent-host/sandbox.json"
)

block() {
  printf '%s\n' "$1" >&2
  exit 2
}

# Expands "~" and "~/", anchors a relative path at the current directory and normalises it
# without requiring it to exist.
# shellcheck disable=SC2088  # a literal "~" prefix is what is being matched
resolve_path() {
  local path="$1"
  if [[ "$path" == "~" ]]; then
    path="$home"
  elif [[ "$path" == "~/"* ]]; then
    path="$home/${path#\~/}"
  fi
  if [[ "$path" != /* ]]; then
    path="$PWD/$path"
  fi
  local normalised
  if normalised="$(realpath -m -- "$path" 2>/dev/null)"; then
    path="$normalised"
  fi
  printf '%s' "$path"
}

is_sensitive_path() {
  local path="$1" relative full
  for relative in "${sensitive_relative[@]}"; do
    full="$home/$relative"
    if [[ "$path" == "$full" || "$path" == "$full/"* ]]; then
      return 0
    fi
  done
  return 1
}

# Plain text containment: a command that only names a sibling such as ~/.sshx is caught
# too, which is the safe side for a guard that cannot parse shell.
command_mentions_sensitive_path() {
  local command="$1" relative
  for relative in "${sensitive_relative[@]}"; do
    if [[ "$command" == *"$home/$relative"* || "$command" == *"~/$relative"* ]]; then
      return 0
    fi
  done
  return 1
}

# Secret-like file names, matched against the whole absolute path: ".env" with an optional
# ".<suffix>", ".pem" and ".key" in any case; "id_" keys (id_rsa, id_ed25519) in lower case.
# LC_ALL=C keeps the [a-z] range to ASCII letters whatever the container's locale.
is_secret_like_path() {
  local path="$1" LC_ALL=C
  shopt -s nocasematch
  if [[ "$path" =~ \.(env(\..+)?|pem|key)$ ]]; then
    shopt -u nocasematch
    return 0
  fi
  shopt -u nocasematch
  [[ "$path" =~ id_[a-z0-9_-]+$ ]]
}

# The sentinel keeps trailing line feeds, so dcg sees the input unchanged.
input="$(cat; printf x)"
input="${input%x}"
tool_name="$(jq -r '.tool_name // empty' <<<"$input")"
if [[ -z "$tool_name" ]]; then
  exit 0
fi

raw_path="$(jq -r '.tool_input.file_path // .tool_input.path // empty' <<<"$input")"
path=""
if [[ -n "$raw_path" ]]; then
  path="$(resolve_path "$raw_path")"
fi

# Runs dcg with the unchanged hook input. dcg speaks the same hook protocol, so when it
# succeeds its stdout and stderr are passed on as they are and Claude reads its decision.
# When it fails the guard fails open, except in lockdown.
run_dcg() {
  local dcg_stdout dcg_stderr
  if ! dcg_stdout="$(mktemp)" || ! dcg_stderr="$(mktemp)"; then
    if [[ "$lockdown" == "1" ]]; then
      block "dcg temporary file setup failed in lockdown"
    fi
    exit 0
  fi
  # shellcheck disable=SC2064  # expand now: the names are local to this function
  trap "rm -f -- '$dcg_stdout' '$dcg_stderr'" EXIT
  if dcg < <(printf '%s' "$input") >"$dcg_stdout" 2>"$dcg_stderr"; then
    # dcg's own hook answer reaches Claude unchanged.
    if [[ -s "$dcg_stderr" ]]; then
      cat -- "$dcg_stderr" >&2
    fi
    if [[ -s "$dcg_stdout" ]]; then
      cat -- "$dcg_stdout"
    fi
    exit 0
  fi
  if [[ "$lockdown" == "1" ]]; then
    block "destructive_command_guard failed in lockdown; blocking Bash command"
  fi
  exit 0
}

case "$tool_name" in
  Read | Grep | Glob)
    if [[ -n "$path" ]] && is_sensitive_path "$path"; then
      block "Sensitive path is not readable: $path"
    fi
    ;;
  Write | Edit)
    if [[ -z "$path" ]]; then
      block "$tool_name requires a file path"
    fi
    if is_sensitive_path "$path"; then
      block "Sensitive path is not writable: $path"
    fi
    if is_secret_like_path "$path"; then
      block "Refusing writes to secret-like file: $path"
    fi
    ;;
  Bash)
    command_text="$(jq -r '.tool_input.command // empty' <<<"$input")"
    if command_mentions_sensitive_path "$command_text"; then
      block "Command references sensitive host path"
    fi
    if command -v dcg >/dev/null 2>&1; then
      run_dcg
    fi
    if [[ "$lockdown" == "1" ]]; then
      block "destructive_command_guard is unavailable in lockdown; blocking Bash command"
    fi
    ;;
esac

exit 0
