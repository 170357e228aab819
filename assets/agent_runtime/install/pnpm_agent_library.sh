# Installs, verifies and removes agent tools delivered as npm packages through pnpm. pnpm puts
# launchers of every command a global package declares into its global bin directory, and a
# failed or partial install can leave a launcher of the wrong package there, so a launcher is
# never trusted for existing: its target is compared, as a file, with the target the package
# declares for the command.
#
# Lookups print their result; status 3 means absent (package, command or launcher target),
# any other non-zero status is a failure and is passed on. Every function is written for being
# called from a condition as well, where "set -e" does not hold: each step checks its status.

# The installed path of the global dependency $1.
pnpm_dependency_path() {
  local listing
  listing=$("$PNPM_BIN" list -g --depth=0 --json) || return
  node -e '
    const fs = require("fs");
    const name = process.argv[1];
    const parsed = JSON.parse(fs.readFileSync(0, "utf8"));
    const matches = [];
    for (const root of Array.isArray(parsed) ? parsed : [parsed]) {
      const dependencies = root && root.dependencies;
      if (!dependencies || typeof dependencies !== "object") continue;
      for (const key of Object.keys(dependencies)) {
        const record = dependencies[key];
        if (key === name && record && typeof record.path === "string") matches.push(record.path);
      }
    }
    if (matches.length === 0) process.exit(3);
    if (matches.length > 1) throw new Error(`expected one global dependency for ${name}`);
    process.stdout.write(`${matches[0]}\n`);
  ' "$1" <<<"$listing"
}

# The file that package $1 declares for command $2, resolved against the package's path.
pnpm_dependency_bin_target() {
  local package_path
  package_path=$(pnpm_dependency_path "$1") || return
  node -e '
    const fs = require("fs");
    const path = require("path");
    const [packagePath, command] = process.argv.slice(1);
    const manifest = JSON.parse(fs.readFileSync(path.join(packagePath, "package.json"), "utf8"));
    let target;
    if (typeof manifest.bin === "string") {
      const bare = typeof manifest.name === "string" ? manifest.name.replace(/^@[^/]+\//, "") : undefined;
      if (bare === command) target = manifest.bin;
    } else if (manifest.bin && typeof manifest.bin === "object" && Object.hasOwn(manifest.bin, command)) {
      target = manifest.bin[command];
    }
    if (typeof target !== "string") process.exit(3);
    process.stdout.write(`${path.resolve(packagePath, target)}\n`);
  ' "$package_path" "$2"
}

# The file launcher $1 starts: a link resolved fully, or the target a pnpm shim names.
pnpm_launcher_target() {
  local line
  if [ -L "$1" ]; then
    readlink -f -- "$1"
    return
  fi
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in
      "# cmd-shim-target="*)
        printf '%s\n' "${line#"# cmd-shim-target="}"
        return 0
        ;;
    esac
  done <"$1" || return
  return 3
}

# Succeeds when package $1 owns the launcher of command $2 in pnpm's global bin directory.
verify_pnpm_agent() {
  local bin_dir launcher launcher_target package_target
  bin_dir=$("$PNPM_BIN" bin -g) || return
  launcher="$bin_dir/$2"
  if [ -x "$launcher" ]; then
    launcher_target=$(pnpm_launcher_target "$launcher") || return
    package_target=$(pnpm_dependency_bin_target "$1" "$2") || return
    if [ "$launcher_target" -ef "$package_target" ]; then
      return 0
    fi
  fi
  echo "pnpm dependency $1 does not own the $2 launcher" >&2
  return 1
}

# The keys of every global dependency that exposes command $1, sorted, one per line.
pnpm_dependency_keys_for_bin() {
  local listing
  listing=$("$PNPM_BIN" list -g --depth=0 --json) || return
  node -e '
    const fs = require("fs");
    const path = require("path");
    const command = process.argv[1];
    const parsed = JSON.parse(fs.readFileSync(0, "utf8"));
    const keys = new Set();
    for (const root of Array.isArray(parsed) ? parsed : [parsed]) {
      const dependencies = root && root.dependencies;
      if (!dependencies || typeof dependencies !== "object") continue;
      for (const [key, record] of Object.entries(dependencies)) {
        if (!record || typeof record.path !== "string") throw new Error(`global dependency ${key} has no package path`);
        const manifest = JSON.parse(fs.readFileSync(path.join(record.path, "package.json"), "utf8"));
        const bare = typeof manifest.name === "string" ? manifest.name.replace(/^@[^/]+\//, "") : undefined;
        const exposes =
          typeof manifest.bin === "string"
            ? bare === command
            : Boolean(manifest.bin) && typeof manifest.bin === "object" && Object.hasOwn(manifest.bin, command);
        if (exposes) keys.add(key);
      }
    }
    for (const key of [...keys].sort()) process.stdout.write(`${key}\n`);
  ' "$1" <<<"$listing"
}

# Removes the global dependency $1 when it is installed; it must be gone afterwards.
remove_pnpm_dependency() {
  local status=0
  pnpm_dependency_path "$1" >/dev/null || status=$?
  if [ "$status" -eq 3 ]; then
    return 0
  elif [ "$status" -ne 0 ]; then
    return "$status"
  fi
  echo "[kiv] removing $1..." >&2
  "$PNPM_BIN" remove -g "$1" >/dev/null || return
  status=0
  pnpm_dependency_path "$1" >/dev/null || status=$?
  if [ "$status" -eq 3 ]; then
    return 0
  elif [ "$status" -ne 0 ]; then
    return "$status"
  fi
  echo "failed to remove pnpm dependency $1" >&2
  return 1
}

# Removes package $1 and both launchers of command $2.
remove_pnpm_agent() {
  remove_pnpm_dependency "$1" || return
  rm -f "/usr/local/pnpm/$2" "/usr/local/pnpm/bin/$2" || return
  if [ -e "/usr/local/pnpm/$2" ] || [ -L "/usr/local/pnpm/$2" ] ||
    [ -e "/usr/local/pnpm/bin/$2" ] || [ -L "/usr/local/pnpm/bin/$2" ]; then
    echo "failed to remove $1 runtime" >&2
    return 1
  fi
}

backup_pnpm_agent_launchers() {
  local launcher
  for launcher in "/usr/local/pnpm/$1" "/usr/local/pnpm/bin/$1"; do
    rm -f "$launcher.kiv-update-backup" || return
    if [ -e "$launcher" ] || [ -L "$launcher" ]; then
      cp -a "$launcher" "$launcher.kiv-update-backup" || return
    fi
  done
}

restore_pnpm_agent_launchers() {
  local launcher
  for launcher in "/usr/local/pnpm/$1" "/usr/local/pnpm/bin/$1"; do
    rm -f "$launcher" || return
    if [ -e "$launcher.kiv-update-backup" ] || [ -L "$launcher.kiv-update-backup" ]; then
      mv -f "$launcher.kiv-update-backup" "$launcher" || return
    fi
  done
}

discard_pnpm_agent_launcher_backups() {
  rm -f "/usr/local/pnpm/$1.kiv-update-backup" "/usr/local/pnpm/bin/$1.kiv-update-backup"
}

# Keeps a copy of launcher $1 unless it starts package target $2.
backup_unowned_launcher() {
  local target
  rm -f "$1.kiv-preserved" || return
  if [ -e "$1" ] || [ -L "$1" ]; then
    target=$(pnpm_launcher_target "$1" 2>/dev/null) || target=""
    if [ -z "$target" ] || ! [ "$target" -ef "$2" ]; then
      cp -a "$1" "$1.kiv-preserved" || return
    fi
  fi
}

restore_preserved_launcher() {
  if [ -e "$1.kiv-preserved" ] || [ -L "$1.kiv-preserved" ]; then
    rm -f "$1" || return
    mv -f "$1.kiv-preserved" "$1" || return
  fi
}

# Removes the obsolete package $1 without taking away a launcher of command $2 that another
# installer has written since.
remove_owned_legacy_pnpm_agent() {
  local status=0 package_target
  pnpm_dependency_path "$1" >/dev/null || status=$?
  if [ "$status" -eq 3 ]; then
    return 0
  elif [ "$status" -ne 0 ]; then
    return "$status"
  fi
  package_target=$(pnpm_dependency_bin_target "$1" "$2") || return
  backup_unowned_launcher "/usr/local/pnpm/$2" "$package_target" || return
  if ! backup_unowned_launcher "/usr/local/pnpm/bin/$2" "$package_target"; then
    restore_preserved_launcher "/usr/local/pnpm/$2"
    return 1
  fi
  if ! "$PNPM_BIN" remove -g "$1" >/dev/null; then
    restore_preserved_launcher "/usr/local/pnpm/$2"
    restore_preserved_launcher "/usr/local/pnpm/bin/$2"
    return 1
  fi
  restore_preserved_launcher "/usr/local/pnpm/$2" || return
  restore_preserved_launcher "/usr/local/pnpm/bin/$2" || return
  status=0
  pnpm_dependency_path "$1" >/dev/null || status=$?
  if [ "$status" -eq 3 ]; then
    return 0
  elif [ "$status" -eq 0 ]; then
    return 1
  fi
  return "$status"
}

remove_legacy_pnpm_agent() {
  if ! remove_owned_legacy_pnpm_agent "$1" "$2"; then
    echo "warning: could not fully clean obsolete package $1" >&2
  fi
  return 0
}

# Removes, in sorted order, every installed package exposing command $1 except the packages
# named by the further arguments.
remove_pnpm_agents_for_bin_except() {
  local command=$1 keys key keep skip
  local -a key_list
  shift
  kiv_install_section "removing $command"
  keys=$(pnpm_dependency_keys_for_bin "$command") || return
  mapfile -t key_list <<<"$keys"
  for key in "${key_list[@]}"; do
    if [ -z "$key" ]; then
      continue
    fi
    skip=0
    for keep in "$@"; do
      if [ "$key" = "$keep" ]; then
        skip=1
      fi
    done
    if [ "$skip" -eq 0 ]; then
      remove_pnpm_dependency "$key" || return
    fi
  done
}

# Installs package $2 for command $1; the command's launchers are replaced only when the new
# package owns them, otherwise the old launchers come back (and a package that was not
# installed before goes again).
install_pnpm_candidate() {
  local status=0 was_installed=0
  kiv_install_section "installing $1"
  echo "[kiv] updating $1..." >&2
  backup_pnpm_agent_launchers "$1" || return
  pnpm_dependency_path "$2" >/dev/null || status=$?
  if [ "$status" -eq 0 ]; then
    was_installed=1
  elif [ "$status" -ne 3 ]; then
    restore_pnpm_agent_launchers "$1"
    return "$status"
  fi
  if ! rm -f "/usr/local/pnpm/$1" "/usr/local/pnpm/bin/$1"; then
    restore_pnpm_agent_launchers "$1"
    return 1
  fi
  if ! "$PNPM_BIN" add -g "$2"; then
    restore_pnpm_agent_launchers "$1"
    return 1
  fi
  if ! verify_pnpm_agent "$2" "$1"; then
    if [ "$was_installed" -eq 0 ] && ! remove_pnpm_dependency "$2"; then
      restore_pnpm_agent_launchers "$1"
      return 1
    fi
    restore_pnpm_agent_launchers "$1"
    return 1
  fi
  discard_pnpm_agent_launcher_backups "$1"
}

# Removes every other package that provides command $1 (keeping the further arguments after
# the package $2), then checks once more that $2 owns the launcher.
commit_pnpm_agent() {
  local command=$1 package=$2
  shift 2
  remove_pnpm_agents_for_bin_except "$command" "$@" || return
  kiv_install_section "installing $command"
  verify_pnpm_agent "$package" "$command"
}
