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

void FakePodmanTest::install_script(const std::string& body) {
  write_text(temp_ / "podman",
             "#!/bin/bash\nlog=\"" + (temp_ / "calls").string() + "\"\necho \"$*\" >> \"$log\"\n" + body, 0755);
}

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
  std::filesystem::permissions(temp_ / "run", std::filesystem::perms::owner_all);
  podman.facts = fake_host({{"XDG_RUNTIME_DIR", (temp_ / "run").string()}, {"PATH", path ? path : "/usr/bin:/bin"}});
  podman.cache_directory = temp_ / "cache";
  return podman;
}

std::vector<std::string> FakePodmanTest::calls() const {
  std::vector<std::string> lines;
  std::string text = read_text(temp_ / "calls");
  for (std::string_view line : split_lines(text)) lines.emplace_back(line);
  return lines;
}

}  // namespace kiv::test_support
