/*
 * Builds a shell script that plays podman, and a host description that leads to it. Tests install
 * a script, pass `host()` to the code under test and then read the logged calls. Everything lies
 * in the fixture's temporary directory, so a host is of use only while the fixture lives.
 */
#include "support/fake_podman.h"

#include <cstdlib>

#include "util/text.h"

namespace kiv::test_support {

RunPlan sample_plan() {
  RunPlan plan;
  plan.image = "localhost/img";
  plan.containerfile = "/nonexistent/Containerfile";
  plan.container_name = "kiv-test";
  plan.workdir = "/ws";
  plan.network = "slirp4netns:allow_host_loopback=true";
  plan.entry_script = "exec bash";
  plan.security.pids_limit = 4096;
  return plan;
}

// A run is a verification when `--network=none` is among its arguments, otherwise an install. The
// host directories come from the `-v` values: "/t/p:/usr/local/pnpm:ro" gives "/t/p". Runs are
// numbered by the argument files already there, so the first writes "run-0.args". The inventory
// holds the mode in decimal, as JSON has no octal: 644 becomes 420. "change-after-verify" acts
// after the inventory is written, so the file then no longer matches it.
std::string_view update_agents_podman_body() {
  return R"SH(dir=$(dirname "$0")
case "$1" in
  image) echo "sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" ;;
  ps) if [[ -e $dir/ps-error ]]; then cat "$dir/ps-error" >&2; exit 125; fi
    cat "$dir/ps" 2>/dev/null ;;
  container) echo "Error: no such container" >&2; exit 125 ;;
  run)
    n=$(ls "$dir" | grep -c '^run-.*\.args$')
    printf '%s\0' "$@" > "$dir/run-$n.args"
    pnpm= out= previous= verification=
    for arg in "$@"; do
      if [[ $previous == -v ]]; then
        case $arg in
          *:/usr/local/pnpm:*) pnpm=${arg%%:*} ;;
          *:/run/kiv-update:rw) out=${arg%%:*} ;;
        esac
      fi
      [[ $arg == --network=none ]] && verification=1
      previous=$arg
    done
    if [[ -z $verification ]]; then
      cat "$dir/content" > "$pnpm/tool.js"
      if [[ -e $dir/install-section ]]; then cp "$dir/install-section" "$out/install-section"; fi
      exit "$(cat "$dir/install-exit" 2>/dev/null || echo 0)"
    fi
    hash=$(sha256sum "$pnpm/tool.js" | cut -d' ' -f1)
    mode=$((8#$(stat -c %a "$pnpm/tool.js")))
    size=$(stat -c %s "$pnpm/tool.js")
    printf '[{"key":"pnpm:tool","path":"pnpm-home/tool.js","kind":"file","mode":%s,"size":%s,"raw":"%s","digest":"%s"}]' \
      "$mode" "$size" "$hash" "$hash" > "$out/inventory.json"
    if [[ -e $dir/change-after-verify ]]; then echo changed > "$pnpm/tool.js"; fi
    exit "$(cat "$dir/verify-exit" 2>/dev/null || echo 0)"
    ;;
esac
exit 0
)SH";
}

// Logging comes before the body, so a call is recorded whatever exit code the body gives. The log
// is appended to, and installing another script keeps the earlier calls.
void FakePodmanTest::install_script(const std::string& body) {
  write_text(temp_ / "podman",
             "#!/bin/bash\nlog=\"" + (temp_ / "calls").string() + "\"\necho \"$*\" >> \"$log\"\n" + body, 0755);
}

// `run_body` is pasted in front of " ;;", so it must not end in a shell comment. If it does not
// exit itself, the script goes on to the final `exit 0`, and the run succeeds whatever its last
// command returned.
void FakePodmanTest::install(const std::string& run_body, int image_exit, const std::string& version) {
  install_script("case \"$1\" in\n  image) exit " + std::to_string(image_exit) + " ;;\n  version) echo " + version +
                 "; exit 0 ;;\n  build) exit 0 ;;\n  run) " + run_body + " ;;\nesac\nexit 0\n");
}

PodmanHost FakePodmanTest::host() const {
  PodmanHost podman;
  podman.program = (temp_ / "podman").string();
  const char* path = std::getenv("PATH");
  // A usable runtime directory is the user's own and private.
  std::filesystem::create_directories(temp_ / "run");
  // A new directory gets its mode from the umask, for example 0755 under 022, so it is set to 0700
  // explicitly.
  std::filesystem::permissions(temp_ / "run", std::filesystem::perms::owner_all);
  // PATH may be unset, and building a string from a null pointer is undefined, hence the fallback.
  podman.facts = fake_host({{"XDG_RUNTIME_DIR", (temp_ / "run").string()}, {"PATH", path ? path : "/usr/bin:/bin"}});
  podman.cache_directory = temp_ / "cache";
  return podman;
}

// An argument containing a line break spreads its call over several entries.
std::vector<std::string> FakePodmanTest::calls() const {
  std::vector<std::string> lines;
  std::string text = read_text(temp_ / "calls");
  for (std::string_view line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

}  // namespace kiv::test_support
