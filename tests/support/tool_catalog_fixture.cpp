/*
 * Builds a small tool catalog as JSON and turns such JSON into the records and the model that
 * tests work with. The source builders supply the download and release entries of the sample
 * catalog, and the variant with commit tools extends a fresh sample. Because the JSON is returned
 * by value, a test can alter its own copy before passing it on. The functions that return records
 * or models dump the JSON to text and parse it with the project's readers, throwing
 * std::runtime_error with the reader's message when it is refused.
 */
#include "support/tool_catalog_fixture.h"

#include <stdexcept>

#include "sandbox_tools/tool_download_lock_json.h"

namespace kiv::test_support {

nlohmann::ordered_json download_source_json(const std::string& command, const std::string& version) {
  // A SHA-256 digest in hex has 64 digits, so this has the right form without belonging to a
  // particular archive.
  std::string digest(64, 'a');
  return {
      {"version", version},
      {"archive", "tar.gz"},
      {"member", command},
      {"install_as", command},
      {"artifacts",
       {{"aarch64", {{"url", "https://example.org/" + command + "-" + version + "-aarch64.tar.gz"}, {"sha256", digest}}},
        {"x86_64", {{"url", "https://example.org/" + command + "-" + version + "-x86_64.tar.gz"}, {"sha256", digest}}}}},
  };
}

// The asset patterns are regular expressions with "{version}" left in as literal text. The doubled
// backslashes put one backslash before each dot, so for "bat" the x86_64 pattern reads
// ^bat-{version}-x86_64\.tar\.gz$.
nlohmann::ordered_json release_source_json(const std::string& command) {
  return {
      {"repository", "example/" + command},
      {"release", {{"mode", "latest"}}},
      {"archive", "tar.gz"},
      {"member", command},
      {"install_as", command},
      {"assets",
       {{"x86_64", {{"archive", "^" + command + "-{version}-x86_64\\.tar\\.gz$"}}},
        {"aarch64", {{"archive", "^" + command + "-{version}-aarch64\\.tar\\.gz$"}}}}},
  };
}

nlohmann::ordered_json sample_catalog_json() {
  using nlohmann::ordered_json;
  // In nlohmann's braces, a list whose elements are all pairs led by a string becomes an object
  // and other lists become arrays. array() makes the outer list an array whatever it holds, which
  // matters most for lists of one element.
  ordered_json agents = ordered_json::array({
      {{"id", "claude"},
       {"name", "Claude Code"},
       {"description", "Anthropic-style coding agent"},
       {"provider", {{"type", "builtin_installer"}, {"installer", "claude"}}}},
      {{"id", "pi"},
       {"name", "Pi"},
       {"description", "Minimal coding agent"},
       {"provider", {{"type", "pnpm"}, {"package", "@example/pi-coding-agent"}}}},
  });
  // The four tools cover three kinds of source (packages, download, GitHub release), and both
  // values of "default" occur twice. The ids are what the groups below refer to, so renaming one
  // here means renaming it there.
  ordered_json tools = ordered_json::array({
      {{"id", "ripgrep"}, {"name", "ripgrep"}, {"description", "Fast search"}, {"default", true},
       {"dnf_packages", {"ripgrep"}}},
      {{"id", "yq"}, {"name", "yq"}, {"description", "YAML processor"}, {"default", false},
       {"dnf_packages", {"yq", "yq-doc"}}},
      {{"id", "fd"}, {"name", "fd"}, {"description", "Find files"}, {"default", false},
       {"download", download_source_json("fd")}},
      {{"id", "bat"}, {"name", "bat"}, {"description", "Cat with wings"}, {"default", true},
       {"github_release", release_source_json("bat")}},
  });
  // Tools may be listed more than once: ripgrep stands under Search and Data, yq under Data and
  // Config, while fd and bat stand in one place each.
  ordered_json groups = ordered_json::array({
      {{"id", "general"},
       {"name", "General"},
       {"subcategories",
        ordered_json::array({{{"name", "Search"}, {"tools", {"ripgrep", "fd"}}},
                             {{"name", "Viewing"}, {"tools", {"bat"}}}})}},
      {{"id", "software-development"},
       {"name", "Software Development"},
       {"subcategories", ordered_json::array({{{"name", "Data"}, {"tools", {"yq", "ripgrep"}}}})}},
      {{"id", "operations-devops"},
       {"name", "Operations and DevOps"},
       {"subcategories", ordered_json::array({{{"name", "Config"}, {"tools", {"yq"}}}})}},
  });
  return {{"agents", agents}, {"tools", tools}, {"groups", groups}};
}

nlohmann::ordered_json catalog_with_commit_tools() {
  nlohmann::ordered_json catalog = sample_catalog_json();
  catalog["tools"].push_back({{"id", "git"},
                              {"name", "Git"},
                              {"description", "Version control"},
                              {"default", false},
                              {"dnf_packages", {"git"}}});
  catalog["tools"].push_back({{"id", "openssh"},
                              {"name", "OpenSSH client"},
                              {"description", "ssh and scp, for git over SSH"},
                              {"default", true},
                              {"dnf_packages", {"openssh-clients"}}});
  // Index 0 is General only because the sample lists it first, so reordering the sample's groups
  // would move "Commits" elsewhere. Appending puts it after Search and Viewing, and both ids it
  // names were added to the tools above.
  catalog["groups"][0]["subcategories"].push_back({{"name", "Commits"}, {"tools", {"git", "openssh"}}});
  return catalog;
}

ToolDownloadSource download_source(const std::string& command, const std::string& version) {
  // Going through text means the record holds what the reader makes of the JSON, so a change to
  // the format shows up here as an exception.
  auto source = json::read_document<ToolDownloadSource>(download_source_json(command, version).dump());
  if (!source) throw std::runtime_error(source.error().display());
  return *source;
}

LockedToolDownload locked_download(const std::string& id, const std::string& command, const std::string& version) {
  // The id names the lock entry, while the command goes into the source's member, install name and
  // URLs; the two may differ.
  return LockedToolDownload{id, download_source(command, version)};
}

// Works in two steps, parsing the catalog and then building the model, and each throws its own
// message on failure. The parsed catalog and the start are moved into the builder, so neither is
// used afterwards.
ToolConfiguratorModel sample_model(const nlohmann::ordered_json& catalog, ConfiguratorStart start) {
  auto read = tools::read_tool_catalog(catalog.dump());
  if (!read) throw std::runtime_error(read.error().display());
  auto model = tools::build_configurator_model(std::move(*read), std::move(start));
  if (!model) throw std::runtime_error(model.error().display());
  return std::move(*model);
}

}  // namespace kiv::test_support
