#include "cmd/update_agents/update_containers.h"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "podman/container_watch.h"
#include "podman/podman_output.h"
#include "process/interruptible_waits.h"
#include "util/life_file.h"
#include "util/paths.h"
#include "util/stale_run_entries.h"

namespace kiv {

namespace {

constexpr std::string_view CONTAINER_PREFIX = "kiv-update-";

std::string_view suffix_of(UpdateContainer which) { return which == UpdateContainer::install ? "install" : "verify"; }

/// The names and states of the containers named like an update's, as podman lists them.
struct ListedContainer {
  std::string name;
  std::string state;
};

std::vector<ListedContainer> listed_update_containers(const PodmanHost& podman) {
  auto listed = run_podman_output(
      podman, {"ps", "--all", "--filter", fmt::format("name=^{}", CONTAINER_PREFIX), "--format", "json"});
  if (!listed) return {};
  const nlohmann::json containers = nlohmann::json::parse(*listed, nullptr, false);
  if (!containers.is_array()) return {};
  std::vector<ListedContainer> found;
  for (const nlohmann::json& container : containers) {
    if (!container.is_object()) continue;
    auto names = container.find("Names");
    auto state = container.find("State");
    if (names == container.end() || !names->is_array() || state == container.end() || !state->is_string()) continue;
    for (const nlohmann::json& name : *names) {
      if (name.is_string()) found.push_back(ListedContainer{name.get<std::string>(), state->get<std::string>()});
    }
  }
  return found;
}

}  // namespace

std::string update_container_name(pid_t process_id, UpdateContainer which) {
  return fmt::format("{}{}-{}", CONTAINER_PREFIX, process_id, suffix_of(which));
}

std::optional<pid_t> update_container_owner(std::string_view name) {
  for (UpdateContainer which : {UpdateContainer::install, UpdateContainer::verify}) {
    const std::string ending = "-" + std::string(suffix_of(which));
    if (!name.ends_with(ending)) continue;
    name.remove_suffix(ending.size());
    return process_id_after_prefix(name, CONTAINER_PREFIX);
  }
  return std::nullopt;
}

Result<ExitStatus> run_update_container(const PodmanHost& podman, const std::string& name,
                                        std::vector<std::string> args) {
  // Without a watch the container only lacks the clean-up after a killed update. The watch's
  // files are judged by this process's life file, held first and let go after them.
  std::optional<LifeFile> life;
  std::optional<ContainerWatch> watch;
  if (auto runtime = runtime_dir(podman.facts)) {
    if (auto held = LifeFile::hold(*runtime, podman.facts.process_id)) {
      life.emplace(std::move(*held));
      if (auto armed = ContainerWatch::arm(podman, name, *runtime, podman.facts.process_id)) {
        watch = std::move(*armed);
        watch->add_run_options(args);
      }
    }
  }
  auto child = Child::spawn(podman.request(std::move(args)));
  if (!child) return std::unexpected(child.error());
  auto status = child->wait();
  if (!status && is_interruption(status.error())) {
    // The update ends here. Its podman, stopped halfway, may leave the container behind; the
    // removal must finish, so waits no longer give way.
    end_interruptible_waits();
    (void)remove_container(podman, name);
    return status;
  }
  // A podman ended by a signal leaves its container without the --rm that podman gives.
  if (status && !status->exited) (void)remove_container(podman, name);
  return status;
}

void remove_abandoned_update_containers(const PodmanHost& podman) {
  for (const ListedContainer& container : listed_update_containers(podman)) {
    auto owner = update_container_owner(container.name);
    if (!owner || container.state == "running") continue;
    if (static_cast<std::uint32_t>(*owner) != podman.facts.process_id && !process_gone(*owner)) continue;
    (void)remove_container(podman, container.name);
  }
}

}  // namespace kiv
