#include "plan/podman_security.h"

namespace kiv {

namespace {

constexpr std::uint32_t PIDS_LIMIT = 4096;

}  // namespace

PodmanSecurity default_podman_security() {
  PodmanSecurity security;
  security.security_opts = {"no-new-privileges", "label=disable"};
  security.userns = std::string(IMAGE_USER_USERNS);
  security.cap_drop = "all";
  security.pids_limit = PIDS_LIMIT;
  return security;
}

PodmanSecurity root_podman_security() {
  PodmanSecurity security;
  // Package installation as root needs setuid helpers, so "no-new-privileges" must go too.
  security.security_opts = {"label=disable"};
  security.user = "root";
  security.pids_limit = PIDS_LIMIT;
  return security;
}

PodmanSecurity lockdown_podman_security() {
  PodmanSecurity security = default_podman_security();
  // Scratch space stays inside the container; only /tmp may hold programs, because the
  // agent's package manager runs from there in a lockdown run.
  security.tmpfs = {"/tmp:rw,nosuid,nodev,size=1g", "/var/tmp:rw,nosuid,nodev,noexec,size=256m",
                    "/run:rw,nosuid,nodev,noexec,size=64m"};
  return security;
}

PodmanSecurity select_podman_security(bool lockdown, bool root) {
  if (lockdown) return lockdown_podman_security();
  if (root) return root_podman_security();
  return default_podman_security();
}

std::string network_mode(bool browser, bool lockdown) {
  return std::string(browser && !lockdown ? NETWORK_WITH_HOST_LOOPBACK : NETWORK_WITHOUT_HOST_LOOPBACK);
}

}  // namespace kiv
