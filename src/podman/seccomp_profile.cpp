#include "podman/seccomp_profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/parse.h"
#include "util/file_io.h"
#include "util/paths.h"

namespace kiv {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t MAX_CONTAINERS_CONF_BYTES = 1024 * 1024;
constexpr std::string_view UNCONFINED = "unconfined";

/// The ".conf" files of a ".d" directory, in byte order of their names.
std::vector<fs::path> drop_in_files(const fs::path& directory) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    if (entry->path().extension() == ".conf") files.push_back(entry->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void add_with_drop_ins(std::vector<fs::path>& files, const fs::path& file) {
  files.push_back(file);
  for (fs::path& drop_in : drop_in_files(fs::path(file.native() + ".d"))) files.push_back(std::move(drop_in));
}

std::vector<fs::path> containers_conf_files(const HostFacts& facts, const PodmanConfigLocations& locations) {
  std::vector<fs::path> files;
  auto chosen = facts.getenv("CONTAINERS_CONF");
  if (chosen && !chosen->empty()) {
    files.emplace_back(*chosen);
  } else {
    add_with_drop_ins(files, locations.system_defaults / "containers.conf");
    add_with_drop_ins(files, locations.system_overrides / "containers.conf");
    if (auto user = config_dir(facts)) add_with_drop_ins(files, *user / "containers" / "containers.conf");
  }
  auto override_file = facts.getenv("CONTAINERS_CONF_OVERRIDE");
  if (override_file && !override_file->empty()) files.emplace_back(*override_file);
  return files;
}

/// The file's `[containers] seccomp_profile`, when it has a non-empty one.
std::optional<std::string> seccomp_profile_setting(const fs::path& file) {
  auto text = read_regular_file(file, MAX_CONTAINERS_CONF_BYTES);
  if (!text) return std::nullopt;
  auto table = parse_toml_text(*text, file);
  if (!table) return std::nullopt;
  auto setting = (*table)["containers"]["seccomp_profile"].value<std::string>();
  if (!setting || setting->empty()) return std::nullopt;
  return setting;
}

// A file mode's set-user-id and set-group-id bits, as seccomp compares them.
constexpr std::uint64_t SET_USER_ID = S_ISUID;
constexpr std::uint64_t SET_GROUP_ID = S_ISGID;

/// A call that takes a file mode, and the position of the mode among its arguments.
struct ModeArgument {
  std::string_view call;
  unsigned index;
};

// The chmod family changes a mode; the others create a file with one. mkdir is not here: the
// kernel never gives a new directory those bits from its mode argument.
constexpr std::array<ModeArgument, 9> MODE_ARGUMENTS = {{
    {"chmod", 1},
    {"fchmod", 1},
    {"fchmodat", 2},
    {"fchmodat2", 2},
    {"creat", 1},
    {"open", 2},
    {"openat", 3},
    {"mknod", 1},
    {"mknodat", 2},
}};

// Calls that create files with a mode inside a structure seccomp cannot read.
constexpr std::array<std::string_view, 2> HIDDEN_MODE_CALLS = {"openat2", "io_uring_setup"};

bool takes_mode(std::string_view call) {
  return std::any_of(MODE_ARGUMENTS.begin(), MODE_ARGUMENTS.end(),
                     [&](const ModeArgument& entry) { return entry.call == call; }) ||
         std::find(HIDDEN_MODE_CALLS.begin(), HIDDEN_MODE_CALLS.end(), call) != HIDDEN_MODE_CALLS.end();
}

bool allowing(const json& action) {
  return action.is_string() && (action == "SCMP_ACT_ALLOW" || action == "SCMP_ACT_LOG");
}

/// The names a rule applies to: podman's format has a list, and an older single name.
std::vector<std::string> rule_names(const json& rule) {
  std::vector<std::string> names;
  if (auto list = rule.find("names"); list != rule.end() && list->is_array()) {
    for (const json& name : *list) {
      if (name.is_string()) names.push_back(name.get<std::string>());
    }
  }
  if (auto single = rule.find("name");
      single != rule.end() && single->is_string() && !single->get<std::string>().empty()) {
    names.push_back(single->get<std::string>());
  }
  return names;
}

bool has_arguments(const json& rule) {
  auto args = rule.find("args");
  return args != rule.end() && !args->is_null() && !(args->is_array() && args->empty());
}

/// Under which conditions a call was allowed: the rule's action and its capability and
/// architecture conditions, which the replacing rules keep.
struct Allowance {
  json action;
  json includes;
  json excludes;
  auto key() const { return std::make_tuple(action.dump(), includes.dump(), excludes.dump()); }
};

json masked_equal(unsigned index, std::uint64_t mask, std::uint64_t value) {
  return {{"index", index}, {"value", mask}, {"valueTwo", value}, {"op", "SCMP_CMP_MASKED_EQ"}};
}

json rule(const std::vector<std::string>& names, const Allowance& allowance, json action) {
  json made = {{"names", names}, {"action", std::move(action)}};
  if (!allowance.includes.is_null()) made["includes"] = allowance.includes;
  if (!allowance.excludes.is_null()) made["excludes"] = allowance.excludes;
  return made;
}

json errno_rule(const std::vector<std::string>& names, const Allowance& allowance, int error_number) {
  json made = rule(names, allowance, "SCMP_ACT_ERRNO");
  made["errnoRet"] = error_number;
  return made;
}

/// The rules that take the place of an unconditional allowance of `calls`. Rules for one call
/// must not overlap with different actions (libseccomp would pick one), and together they
/// cover every mode, so nothing falls through to the profile's default action.
void add_replacing_rules(json& rules, const Allowance& allowance, const std::vector<std::string>& calls) {
  std::map<unsigned, std::vector<std::string>> by_index;
  std::vector<std::string> hidden;
  for (const std::string& call : calls) {
    auto found = std::find_if(MODE_ARGUMENTS.begin(), MODE_ARGUMENTS.end(),
                              [&](const ModeArgument& entry) { return entry.call == call; });
    if (found == MODE_ARGUMENTS.end()) {
      hidden.push_back(call);
    } else {
      by_index[found->index].push_back(call);
    }
  }
  for (const auto& [index, names] : by_index) {
    json allowed = rule(names, allowance, allowance.action);
    allowed["args"] = json::array({masked_equal(index, SET_USER_ID | SET_GROUP_ID, 0)});
    rules.push_back(std::move(allowed));
    for (std::uint64_t bit : {SET_USER_ID, SET_GROUP_ID}) {
      json refused = errno_rule(names, allowance, EPERM);
      refused["args"] = json::array({masked_equal(index, bit, bit)});
      rules.push_back(std::move(refused));
    }
  }
  if (!hidden.empty()) rules.push_back(errno_rule(hidden, allowance, ENOSYS));
}

/// Takes the calls that take a mode out of the rule's unconditional allowance and returns
/// them; a rule left without calls becomes null.
Result<std::vector<std::string>> withdraw_mode_calls(json& rule) {
  std::vector<std::string> withdrawn;
  if (!rule.is_object() || !allowing(rule.value("action", json()))) return withdrawn;
  std::vector<std::string> names = rule_names(rule);
  std::vector<std::string> kept;
  for (std::string& name : names) (takes_mode(name) ? withdrawn : kept).push_back(std::move(name));
  if (withdrawn.empty()) return withdrawn;
  // Conditions of its own would have to hold in every replacing rule as well; comparisons of
  // the same argument cannot be combined there.
  if (has_arguments(rule)) return fail("the profile allows {} only for some arguments", withdrawn.front());
  rule.erase("name");
  rule["names"] = kept;
  if (kept.empty()) rule = nullptr;
  return withdrawn;
}

}  // namespace

PodmanSeccompDefault find_podman_seccomp_default(const HostFacts& facts, const PodmanConfigLocations& locations) {
  std::optional<std::string> setting;
  for (const fs::path& file : containers_conf_files(facts, locations)) {
    if (auto found = seccomp_profile_setting(file)) setting = std::move(found);
  }
  if (setting) {
    if (*setting == UNCONFINED) return {};
    return {fs::path(*setting)};
  }
  fs::path administrators = locations.system_overrides / "seccomp.json";
  std::error_code error;
  if (fs::exists(administrators, error)) return {administrators};
  return {locations.system_defaults / "seccomp.json"};
}

Result<std::string> derive_setid_seccomp_profile(std::string_view profile) {
  json document = json::parse(profile, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return fail("the profile is not a JSON object");
  json& rules = document["syscalls"];
  if (rules.is_null()) rules = json::array();
  if (!rules.is_array()) return fail("the profile's \"syscalls\" is not a list");

  // Each set of conditions with the calls allowed under it, in the order of the profile.
  std::vector<std::pair<Allowance, std::vector<std::string>>> allowances;
  auto calls_under = [&](const Allowance& allowance) -> std::vector<std::string>& {
    auto found = std::find_if(allowances.begin(), allowances.end(),
                              [&](const auto& entry) { return entry.first.key() == allowance.key(); });
    if (found != allowances.end()) return found->second;
    return allowances.emplace_back(allowance, std::vector<std::string>()).second;
  };
  std::vector<std::string> mentioned;
  for (json& rule : rules) {
    if (rule.is_object()) {
      for (std::string& name : rule_names(rule)) mentioned.push_back(std::move(name));
    }
    // The conditions of the allowance, taken before the rule may be emptied.
    Allowance allowance;
    if (rule.is_object()) {
      allowance = {rule.value("action", json()), rule.value("includes", json()), rule.value("excludes", json())};
    }
    auto withdrawn = withdraw_mode_calls(rule);
    if (!withdrawn) return std::unexpected(withdrawn.error());
    if (withdrawn->empty()) continue;
    std::vector<std::string>& calls = calls_under(allowance);
    for (std::string& call : *withdrawn) {
      if (std::find(calls.begin(), calls.end(), call) == calls.end()) calls.push_back(std::move(call));
    }
  }
  std::erase_if(rules.get_ref<json::array_t&>(), [](const json& rule) { return rule.is_null(); });

  // A profile that allows what it does not name allows these calls too.
  const json default_action = document.value("defaultAction", json());
  if (allowing(default_action)) {
    std::vector<std::string> unnamed;
    auto add_unnamed = [&](std::string_view call) {
      if (std::find(mentioned.begin(), mentioned.end(), call) == mentioned.end()) unnamed.emplace_back(call);
    };
    for (const ModeArgument& entry : MODE_ARGUMENTS) add_unnamed(entry.call);
    for (std::string_view call : HIDDEN_MODE_CALLS) add_unnamed(call);
    std::vector<std::string>& calls = calls_under(Allowance{default_action, json(), json()});
    calls.insert(calls.end(), unnamed.begin(), unnamed.end());
  }
  for (const auto& [allowance, calls] : allowances) add_replacing_rules(rules, allowance, calls);
  return document.dump(1, '\t') + "\n";
}

}  // namespace kiv
