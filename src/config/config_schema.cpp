/*
 * Holds the configuration schema as constant tables: one array of keys per single-table section, a
 * list that gathers them, and the names of the sections that are lists of entries. Callers take
 * the whole list or look one section up, and get views and pointers into these tables, which last
 * as long as the program. Layering uses the array-section test to decide how a top-level key is
 * combined.
 */
#include "config/config_schema.h"

#include <algorithm>
#include <array>

namespace kiv {
namespace {

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Rows keep only a span over this array, so it needs static storage; a row's default has to be one
// of its words.
constexpr std::array<std::string_view, 5> LOG_LEVELS = {"trace", "debug", "info", "warn", "error"};
constexpr std::array<std::string_view, 3> CLIPBOARD_MODES = {"off", "read", "readwrite"};

using T = SchemaType;

// Rows fill SchemaKey by position. An empty parser default means there is none, while the quoted
// pair R"("")" is the TOML text of an empty string, which is a real default.
constexpr std::array SANDBOX = {
    SchemaKey{"image", T::String, "", "localhost/harrowmere:latest", true},
    SchemaKey{"containerfile", T::String, "", "~/.config/kiv/Containerfile", true},
    SchemaKey{"cache_dir", T::String, "", "~/.cache/kiv", true},
    SchemaKey{"gitconfig_path", T::String, "", "~/.config/kiv/gitconfig-agent", true},
    SchemaKey{"auth_key", T::String, "", "~/.ssh/kiv-agent-auth", true},
    SchemaKey{"sign_key", T::String, "", "~/.ssh/kiv-agent-signing", true},
    SchemaKey{"bootstrap_files", T::StringList, "[]", "auth.json, models.json"},
    SchemaKey{"container_boot_dirs", T::StringList, "[]", "/home/dev/.ssh"},
    SchemaKey{"passthrough_env", T::StringList, "[]",
              "ANTHROPIC_API_KEY, OPENAI_API_KEY, GEMINI_API_KEY, OPENROUTER_API_KEY, AI_GATEWAY_API_KEY, "
              "OPENCODE_API_KEY"},
    SchemaKey{"enabled_agents", T::StringList, R"(["pi", "claude", "codex", "gemini", "opencode"])",
              "pi, claude, codex, gemini, opencode"},
    SchemaKey{"extra_dnf_packages", T::StringList,
              R"(["git", "gh", "openssh-clients", "fd-find", "ripgrep", "rsync", "tmux", "kitty-terminfo", )"
              R"("socat", "make", "pkgconf-pkg-config", "sccache"])",
              "git, gh, openssh-clients, fd-find, ripgrep, rsync, tmux, kitty-terminfo, socat, make, "
              "pkgconf-pkg-config, sccache"},
    SchemaKey{"tool_download_lock", T::String, R"("")", ""},
    SchemaKey{"agent_provider_lock", T::String, R"("")", ""},
    SchemaKey{"agent_release_source_lock", T::String, R"("")", "", false, false},
};

// A row with bounds must also spell out the fields before them: debug_port gives false, true and
// {} for required, editable and options, then 0 and 65535, so 65535 is within bounds and 65536 is
// not.
constexpr std::array BROWSER = {
    SchemaKey{"enabled", T::Boolean, "false", "false"},
    SchemaKey{"command", T::String, R"("")", ""},
    SchemaKey{"profile_dir", T::String, R"("")", ""},
    SchemaKey{"debug_port", T::Integer, "0", "9222", false, true, {}, 0, 65535},
    SchemaKey{"startup_timeout_ms", T::Integer, "5000", "5000"},
    SchemaKey{"pi_skill_path", T::String, R"("")", ""},
    SchemaKey{"command_args", T::StringList, "[]", ""},
    SchemaKey{"window_class", T::String, "", "", false, false},
};

constexpr std::array AUTH_PROXY = {
    SchemaKey{"auto_allow_domains", T::StringList, "[]", ""},
};

constexpr std::array HOST_UI = {
    SchemaKey{"enabled", T::Boolean, "false", "false"},
    SchemaKey{"binary", T::String, R"("vistrel-host-ui")", "vistrel-host-ui"},
    SchemaKey{"renderer", T::String, R"("stub")", "stub"},
    SchemaKey{"renderer_bin", T::String, R"("")", ""},
    SchemaKey{"idle_timeout_ms", T::Integer, "0", "0"},
    SchemaKey{"log_level", T::String, R"("info")", "info", false, true, LOG_LEVELS},
};

constexpr std::array CLIPBOARD = {
    SchemaKey{"enabled", T::Boolean, "true", "true"},
    SchemaKey{"mode", T::String, R"("readwrite")", "readwrite", false, true, CLIPBOARD_MODES},
    SchemaKey{"max_bytes", T::Integer, "33554432", "33554432", false, true, {}, 1, U64_MAX},
    SchemaKey{"approval_required", T::Boolean, "true", "true"},
    SchemaKey{"approval_seconds", T::Integer, "300", "300"},
    SchemaKey{"approve_writes", T::Boolean, "false", "false"},
};

constexpr std::array DESKTOP_PASSTHROUGH = {
    SchemaKey{"wayland", T::Boolean, "false", "false"},
};

constexpr std::array PSP = {
    SchemaKey{"binary", T::String, R"("")", ""},
};

constexpr std::array UPDATE = {
    SchemaKey{"pi_spec", T::String, R"("@morvaine-works/pi-coding-agent")", "@morvaine-works/pi-coding-agent"},
    SchemaKey{"minimum_release_age", T::Integer, "1440", "1440", false, true, {}, 0, 4294967295U},
};

// The spans take their lengths from the arrays above, so a new row needs no count changed, but a
// new array is found only once it is listed here.
constexpr std::array SECTIONS = {
    SchemaSection{"sandbox", SANDBOX},
    SchemaSection{"browser", BROWSER},
    SchemaSection{"auth_proxy", AUTH_PROXY},
    SchemaSection{"host_ui", HOST_UI},
    SchemaSection{"clipboard", CLIPBOARD},
    SchemaSection{"desktop_passthrough", DESKTOP_PASSTHROUGH},
    SchemaSection{"psp", PSP},
    SchemaSection{"update", UPDATE},
};

// Raising the written length without adding a name would leave an empty entry that matches an
// empty key.
constexpr std::array<std::string_view, 4> ARRAY_SECTIONS = {"tool", "mount", "secret", "agent_mount"};

}  // namespace

std::span<const SchemaSection> config_schema() { return SECTIONS; }

const SchemaSection* find_schema_section(std::string_view key) {
  // Bound by reference because its address is returned; a copy would leave the caller a dangling
  // pointer.
  for (const SchemaSection& section : SECTIONS) {
    if (section.key == key) return &section;
  }
  return nullptr;
}

bool is_array_section(std::string_view key) {
  return std::find(ARRAY_SECTIONS.begin(), ARRAY_SECTIONS.end(), key) != ARRAY_SECTIONS.end();
}

}  // namespace kiv
