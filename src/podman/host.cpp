#include "podman/host.h"

#include "util/paths.h"

namespace kiv {

PodmanHost PodmanHost::real() {
  PodmanHost host;
  if (auto cache = cache_dir(host.facts)) host.cache_directory = *cache / "kiv";
  return host;
}

std::vector<std::string> PodmanHost::argv(std::vector<std::string> words) const {
  words.insert(words.begin(), program);
  return words;
}

}  // namespace kiv
