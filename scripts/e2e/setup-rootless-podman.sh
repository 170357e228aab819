#!/usr/bin/env bash
# Prepares this machine for the end-to-end tests that run kiv against real rootless podman:
# a test user with subordinate id ranges, that user's podman configuration and image store,
# access to /dev/net/tun for slirp4netns, and a cached Debian test image imported without a
# registry. Run as root; safe to run again (every step checks before it acts, and the image is
# built only when it is missing or its recipe changed).
#
# When the machine cannot do it (not root, podman or its helpers missing, or the final probe
# run fails), this prints why and exits 0 without marking the harness ready, so the
# end-to-end tests skip instead of failing. Set KIV_E2E_REQUIRED=1 to make that an error.
#
# On success it writes the harness description that tests read (see harness_file below).
set -Eeuo pipefail

test_user=${KIV_E2E_USER:-kivtest}
image=localhost/kiv-e2e:latest
# Bump when the image recipe below changes, so cached images from an older recipe are rebuilt.
image_recipe=1
harness_dir=/var/lib/kiv-e2e
harness_file=$harness_dir/harness.env

log() { echo "[e2e-setup] $*" >&2; }

# Microseconds since the epoch.
now_us() { echo "${EPOCHREALTIME/./}"; }

# Prints how long each step took, so a slow cold setup shows where the time went.
begin_step() {
  step_name=$1
  step_started=$(now_us)
}
end_step() {
  local elapsed=$(($(now_us) - step_started))
  log "$(printf '%-28s %4d.%01d s' "$step_name" $((elapsed / 1000000)) $((elapsed % 1000000 / 100000)))"
}

# Ends the setup without marking the harness ready. The end-to-end tests then skip.
give_up() {
  rm -f "$harness_file" 2>/dev/null || true
  if [[ ${KIV_E2E_REQUIRED:-0} == 1 ]]; then
    log "FAILED: $*"
    exit 1
  fi
  log "skipped: $* (the end-to-end podman tests will be skipped)"
  exit 0
}

check_preconditions() {
  ((EUID == 0)) || give_up "not running as root"
  local program
  for program in podman runc newuidmap newgidmap slirp4netns fuse-overlayfs mmdebstrap setpriv python3; do
    command -v "$program" >/dev/null || give_up "$program is not installed (scripts/setup.sh installs it)"
  done
}

ensure_test_user() {
  if ! id -u "$test_user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash --comment "kiv end-to-end tests" "$test_user"
  fi
  user_uid=$(id -u "$test_user")
  user_gid=$(id -g "$test_user")
  user_home=$(getent passwd "$test_user" | cut -d: -f6)
  [[ -d $user_home ]] || install -d -o "$user_uid" -g "$user_gid" -m 0755 "$user_home"
  ensure_subordinate_range /etc/subuid
  ensure_subordinate_range /etc/subgid
}

# Gives the test user 65536 subordinate ids after every range already handed out, unless it
# has a range.
ensure_subordinate_range() {
  local file=$1
  touch "$file"
  if grep -q "^$test_user:" "$file"; then
    return
  fi
  local start
  start=$(awk -F: 'BEGIN { end = 100000 } { if ($2 + $3 > end) end = $2 + $3 } END { print end }' "$file")
  echo "$test_user:$start:65536" >>"$file"
}

# Creates directory `path` (and its missing parents below the user's home) owned by the
# test user with `mode`.
user_directory() {
  local path=$1 mode=$2
  local parent
  parent=$(dirname "$path")
  if [[ $parent != "$user_home" && ! -d $parent ]]; then
    user_directory "$parent" 0755
  fi
  install -d -o "$user_uid" -g "$user_gid" -m "$mode" "$path"
}

# Writes `content` to `path` owned by the test user, replacing it only when it differs.
write_user_file() {
  local path=$1 content=$2
  user_directory "$(dirname "$path")" 0755
  if [[ -f $path && $(cat "$path") == "$content" ]]; then
    return
  fi
  printf '%s\n' "$content" >"$path.tmp"
  chown "$user_uid:$user_gid" "$path.tmp"
  chmod 0644 "$path.tmp"
  mv -f "$path.tmp" "$path"
}

# Tests run podman with a temporary HOME and XDG_RUNTIME_DIR, so every location podman would
# derive from them is pinned here: the image store under the user's real home (overlay: vfs
# copies the whole image for every container), and the run state in one fixed runtime
# directory, so all runs share one rootless pause process and one view of running containers.
# runc keeps its container state under $XDG_RUNTIME_DIR/runc and podman passes it no root of
# its own, so "runc" names a wrapper that pins that variable: without it, a container started
# with one XDG_RUNTIME_DIR cannot be stopped or entered from another.
write_podman_configuration() {
  config_dir=$user_home/.config/containers
  storage_root=$user_home/.local/share/containers/storage
  runtime_dir=/run/user/$user_uid
  runc_wrapper=$harness_dir/runc
  install -d -o "$user_uid" -g "$user_gid" -m 0700 /run/user/"$user_uid"
  user_directory "$storage_root" 0700
  install -d -m 0755 "$harness_dir"
  printf '#!/bin/sh\nXDG_RUNTIME_DIR=%s exec %s "$@"\n' "$runtime_dir" "$(command -v runc)" >"$runc_wrapper.tmp"
  chmod 0755 "$runc_wrapper.tmp"
  mv -f "$runc_wrapper.tmp" "$runc_wrapper"

  containers_conf=$config_dir/containers.conf
  storage_conf=$config_dir/storage.conf
  # crun fails on this machine's hybrid cgroup layout; raising limits is not permitted, so
  # containers get limits at or below the user's own.
  write_user_file "$containers_conf" "[containers]
default_ulimits = [\"nofile=1024:1024\", \"nproc=1000:1000\"]

[engine]
runtime = \"runc\"
cgroup_manager = \"cgroupfs\"
events_logger = \"file\"
tmp_dir = \"$runtime_dir/libpod/tmp\"

[engine.runtimes]
runc = [\"$runc_wrapper\"]"
  write_user_file "$storage_conf" "[storage]
driver = \"overlay\"
runroot = \"$runtime_dir/containers\"
graphroot = \"$storage_root\"
rootless_storage_path = \"$storage_root\""
}

# slirp4netns opens /dev/net/tun as the test user inside its user namespace.
ensure_tun_device() {
  if [[ ! -c /dev/net/tun ]]; then
    mkdir -p /dev/net
    mknod -m 0600 /dev/net/tun c 10 200
  fi
  if ! setpriv --reuid="$user_uid" --regid="$user_gid" --init-groups -- test -r /dev/net/tun -a -w /dev/net/tun; then
    chgrp "$user_gid" /dev/net/tun
    chmod g+rw /dev/net/tun
  fi
}

# Runs podman as the test user with the pinned configuration and a neutral environment.
podman_as_user() {
  env -i HOME="$user_home" USER="$test_user" LOGNAME="$test_user" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    XDG_RUNTIME_DIR="$runtime_dir" CONTAINERS_CONF="$containers_conf" CONTAINERS_STORAGE_CONF="$storage_conf" \
    setpriv --reuid="$user_uid" --regid="$user_gid" --init-groups -- podman "$@"
}

# What the cached image was built for: the recipe and the test user's ids baked into it.
image_label() { echo "$image_recipe-$user_uid-$user_gid"; }

image_is_current() {
  local label
  label=$(podman_as_user image inspect --format '{{index .Labels "kiv.e2e.recipe"}}' "$image" 2>/dev/null) || return 1
  [[ $label == "$(image_label)" ]]
}

# A Debian minbase root file system with python3 and procps, imported as an image. Like the
# sandbox image, it has the user "dev" with home /home/dev; here dev has the test user's ids,
# so that under --userns=keep-id the container process is dev with a home it can write.
# /home is writable by everyone for a keep-id user the image does not know.
build_test_image() {
  local work
  work=$(mktemp -d /var/tmp/kiv-e2e-image.XXXXXX)
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  chmod 0755 "$work"
  local add_user="echo 'dev:x:$user_uid:$user_gid:sandbox user:/home/dev:/bin/bash' >>\"\$1/etc/passwd\"
echo 'dev:x:$user_gid:' >>\"\$1/etc/group\"
echo 'dev:*:19000:0:99999:7:::' >>\"\$1/etc/shadow\"
chmod 1777 \"\$1/home\"
install -d -o $user_uid -g $user_gid -m 0755 \"\$1/home/dev\""
  if ! mmdebstrap --quiet --variant=minbase --include=python3,procps --customize-hook="$add_user" \
      bookworm "$work/rootfs.tar" >&2; then
    give_up "mmdebstrap could not build the test root file system"
  fi
  chmod 0644 "$work/rootfs.tar"
  if ! podman_as_user import --quiet --change "LABEL kiv.e2e.recipe=$(image_label)" --change 'CMD ["/bin/bash"]' \
      "$work/rootfs.tar" "$image" >/dev/null; then
    give_up "podman could not import the test image"
  fi
  # An image of an older recipe lost its name to the new one; drop it.
  podman_as_user image prune --force >/dev/null || true
}

# A test that timed out can leave its container running (a container's first process may
# ignore the SIGTERM that podman passes on). Containers older than any test run are leftovers.
remove_leftover_containers() {
  local leftovers
  leftovers=$(podman_as_user ps --all --quiet --filter until=1h) || return 0
  if [[ -n $leftovers ]]; then
    log "removing $(wc -w <<<"$leftovers") leftover container(s)"
    # shellcheck disable=SC2086
    podman_as_user rm --force --time 0 $leftovers >/dev/null || true
  fi
}

# The run the end-to-end tests depend on, with the exit code coming back.
probe_run() {
  local status=0
  podman_as_user run --rm --userns=keep-id --cap-drop=all --security-opt no-new-privileges \
    --network slirp4netns:allow_host_loopback=true "$image" bash -c 'exit 3' >&2 || status=$?
  ((status == 3)) || give_up "a probe container run ended with status $status instead of 3"
}

write_harness_file() {
  install -d -m 0755 "$harness_dir"
  cat >"$harness_file.tmp" <<EOF
KIV_E2E_USER=$test_user
KIV_E2E_UID=$user_uid
KIV_E2E_GID=$user_gid
KIV_E2E_HOME=$user_home
KIV_E2E_IMAGE=$image
KIV_E2E_RUNTIME_DIR=$runtime_dir
CONTAINERS_CONF=$containers_conf
CONTAINERS_STORAGE_CONF=$storage_conf
EOF
  chmod 0644 "$harness_file.tmp"
  mv -f "$harness_file.tmp" "$harness_file"
}

main() {
  trap 'give_up "step \"$step_name\" failed at line $LINENO"' ERR
  local started
  started=$(now_us)
  begin_step "check preconditions"
  check_preconditions
  end_step
  begin_step "test user"
  ensure_test_user
  end_step
  begin_step "podman configuration"
  write_podman_configuration
  ensure_tun_device
  end_step
  begin_step "test image"
  if image_is_current; then
    step_name="test image (cached)"
  else
    log "building $image (Debian minbase with python3; takes a minute)"
    build_test_image
  fi
  end_step
  begin_step "leftover containers"
  remove_leftover_containers
  end_step
  begin_step "probe container run"
  probe_run
  end_step
  write_harness_file
  step_name="total"
  step_started=$started
  end_step
  log "ready: $harness_file"
}

main "$@"
