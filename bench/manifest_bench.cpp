// Helper of bench/manifest.sh: times the host's side of a runtime manifest on a generated
// tree. Not a test.
//
//   manifest_bench inventory-script AGENT...   prints the verification container's inventory fragment
//   manifest_bench verify INVENTORY ROOT       builds the manifest, verifies ROOT; prints the entry count,
//                                              then wall and CPU milliseconds of the build and of the check
//   manifest_bench share INVENTORY CURRENT CANDIDATE
//                                              shares CANDIDATE's unchanged files with CURRENT

#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/update_agents/runtime_inventory.h"
#include "agent_runtime/runtime_manifest.h"
#include "util/file_io.h"

namespace {

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

/// User and system time of this process so far, in milliseconds.
double cpu_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

kiv::RuntimeManifest load(const char* path) {
  auto text = kiv::read_file(path);
  if (!text) throw std::runtime_error(text.error().message);
  auto manifest = kiv::manifest_from_inventory(*text, "bench-image", kiv::json::Value::object());
  if (!manifest) throw std::runtime_error(manifest.error().message);
  return *manifest;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "inventory-script") {
    std::vector<kiv::AgentKind> agents;
    for (std::size_t i = 1; i < args.size(); ++i) agents.push_back(*kiv::parse_agent_kind(args[i]));
    std::fputs(kiv::build_runtime_inventory_script(agents).c_str(), stdout);
    return 0;
  }
  if (args.size() == 3 && args[0] == "verify") {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_milliseconds();
    kiv::RuntimeManifest manifest = load(args[1].c_str());
    const double build = milliseconds_since(start);
    const double build_cpu = cpu_milliseconds() - cpu_start;
    start = std::chrono::steady_clock::now();
    cpu_start = cpu_milliseconds();
    auto verified = kiv::verify_manifest_on_disk(manifest, args[2]);
    const double verify = milliseconds_since(start);
    const double verify_cpu = cpu_milliseconds() - cpu_start;
    if (!verified || !*verified) {
      std::fprintf(stderr, "verification failed\n");
      return 1;
    }
    std::printf("%zu %.1f %.1f %.1f %.1f\n", manifest.entries.size(), build, verify, build_cpu, verify_cpu);
    return 0;
  }
  if (args.size() == 4 && args[0] == "share") {
    kiv::RuntimeManifest manifest = load(args[1].c_str());
    auto shared = kiv::share_unchanged_files(args[2], manifest, args[3], manifest);
    if (!shared) {
      std::fprintf(stderr, "%s\n", shared.error().message.c_str());
      return 1;
    }
    std::printf("%llu %llu\n", static_cast<unsigned long long>(shared->files),
                static_cast<unsigned long long>(shared->bytes));
    return 0;
  }
  std::fprintf(stderr,
               "usage: manifest_bench inventory-script AGENT... | verify INVENTORY ROOT | share INVENTORY "
               "CURRENT CANDIDATE\n");
  return 2;
}
