/*
 * Turns a finished run plan or an image build request into the word lists that podman takes as
 * arguments. Each element is one whole argument with no shell quoting added, so spaces in a value
 * need no escaping here. Options come first and the positional words last, because podman run
 * reads everything after the image as the container's command. Paths pass through one lossy UTF-8
 * conversion on their way into the words.
 */
#include "podman/args.h"

#include <fmt/format.h>

#include "crypto/base64.h"
#include "sandbox_tools/tool_download_lock_json.h"
#include "util/text.h"

namespace kiv {

namespace {

std::string lossy_path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

std::string mount_spec(const PlanMount& mount) {
  return fmt::format("{}:{}:{}", lossy_path_text(mount.host), mount.container, display_mount_mode(mount.mode));
}

}  // namespace

// Any mode other than rw reads as "ro", so an unexpected value never grants writing.
std::string_view display_mount_mode(MountMode mode) { return mode == MountMode::rw ? "rw" : "ro"; }

std::vector<std::string> build_podman_run_args(const RunPlan& plan, const std::filesystem::path& env_file) {
  std::vector<std::string> words = {"run", "--rm", "-it", "--pull=never", "--log-driver=none"};
  const PodmanSecurity& security = plan.security;
  if (security.userns) words.push_back("--userns=" + *security.userns);
  if (security.user) words.push_back("--user=" + *security.user);
  for (const std::string& option : security.security_opts) words.push_back("--security-opt=" + option);
  if (security.cap_drop) words.push_back("--cap-drop=" + *security.cap_drop);
  words.push_back(fmt::format("--pids-limit={}", security.pids_limit));
  for (const std::string& tmpfs : security.tmpfs) {
    words.push_back("--tmpfs");
    words.push_back(tmpfs);
  }
  words.push_back("--network");
  words.push_back(plan.network);
  // Podman passes on this many descriptors counted from 3: a count of 2 hands over 3 and 4.
  if (plan.op_payload_count > 0) words.push_back(fmt::format("--preserve-fds={}", plan.op_payload_count));
  words.push_back("--name");
  words.push_back(plan.container_name);
  for (const auto& [name, value] : plan.env.env) {
    words.push_back("-e");
    words.push_back(name + "=" + value);
  }
  // A bare name after -e makes podman copy the value from its own environment, which keeps the
  // value out of the argument list.
  for (const std::string& name : plan.env.passthrough_names) {
    words.push_back("-e");
    words.push_back(name);
  }
  words.push_back("-e");
  words.push_back("KIV_GUARD_READ_ROOTS_JSON=" + plan.env.guard_read_roots_json);
  words.push_back("-e");
  words.push_back("KIV_GUARD_WRITE_ROOTS_JSON=" + plan.env.guard_write_roots_json);
  // For a name set in both places, podman lets -e win over the env file.
  words.push_back("--env-file");
  words.push_back(lossy_path_text(env_file));
  // A plan without mounts gets no -w either.
  for (std::size_t i = 0; i < plan.mounts.size(); ++i) {
    words.push_back("-v");
    words.push_back(mount_spec(plan.mounts[i]));
    if (i == 0) {
      // The working directory stands right after the workspace, the first mount.
      words.push_back("-w");
      words.push_back(plan.workdir);
    }
  }
  words.push_back(plan.image);
  // With bash -c, the word after the script becomes $0. The "_" fills that place, so the first
  // agent argument the caller appends arrives as $1.
  for (std::string word : {std::string("bash"), std::string("-lc"), plan.entry_script, std::string("_")}) {
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> build_image_build_args(std::string_view image, const std::filesystem::path& containerfile,
                                                const std::filesystem::path& context, const std::vector<BuildArg>& args,
                                                bool pull) {
  std::vector<std::string> words = {"build", "-t", std::string(image), "-f", lossy_path_text(containerfile)};
  for (const auto& [name, value] : args) {
    words.push_back("--build-arg");
    words.push_back(name + "=" + value);
  }
  if (pull) words.push_back("--pull");
  words.push_back(lossy_path_text(context));
  return words;
}

// Base64 keeps the JSON's quotes and braces out of the build argument.
std::string encode_tool_download_lock_b64(const std::vector<LockedToolDownload>& entries) {
  return base64_encode(write_tool_download_lock_compact(entries));
}

}  // namespace kiv
