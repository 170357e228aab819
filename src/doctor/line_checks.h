#pragma once

// The doctor's one-line checks, each writing exactly one finding (two for a key pair), and
// the probes they are built from, which write nothing. Paths and configured values are shown
// escaped for the terminal. No check or probe fails: every problem is a finding or a none.
// The probes' children get /dev/null as standard input and a session of their own, so none
// can reach the terminal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "doctor/doctor_report.h"
#include "secrets/ssh_agent.h"

namespace kiv {

/// OK "{optional }binary available: {name}" when `name` is found on PATH; otherwise FAIL
/// "missing required binary: {name}" or WARN "optional binary missing: {name}".
void check_binary(DoctorReport& report, std::string_view name, bool required);

/// A value without "/" is looked up on PATH ("{label} available on PATH: {value}" or "{label}
/// not found on PATH: {value}"); one with "/" is tested as a path, relative to the current
/// directory ("{label} is executable: {value}" or "{label} missing or not executable:
/// {value}"). A miss is a FAIL when `required`, else a WARN. True when the finding was OK.
bool check_executable(DoctorReport& report, std::string_view value, std::string_view label, bool required);

/// OK "{label} present: {path}" when the path's metadata can be read (links followed, any
/// kind of file); FAIL "missing {label}: {path}" otherwise.
void check_file_present(DoctorReport& report, const std::filesystem::path& path, std::string_view label);

/// Two findings, the private key's first: present (non-empty), missing or empty, each a WARN
/// when not present; the private key's warnings carry a hint to run setup.
void check_key_files(DoctorReport& report, const std::filesystem::path& private_key, std::string_view label);

/// Whether the agent's listing (`ssh-add -L` output) holds the key's public half line for
/// line, comment included: OK "{label} key loaded in dedicated ssh-agent" or WARN "{label} key
/// not loaded in dedicated ssh-agent". Writes nothing when the public key cannot be read as
/// UTF-8 or holds only white space.
void check_key_loaded(DoctorReport& report, std::string_view listing, const std::filesystem::path& private_key,
                      std::string_view label);

/// Whether the path's metadata can be read (links followed) and it has an execute bit.
bool is_executable(const std::filesystem::path& path);

/// `git config -f {file} --get {key}` (standard input empty, output captured): its trimmed
/// output, none when git fails or prints only white space.
std::optional<std::string> git_config_get(const std::filesystem::path& file, std::string_view key);

/// The agent recorded in the ssh-agent state file `state_file` (a link is not followed);
/// none when it cannot be read or lacks a socket or a valid process id.
std::optional<SshAgentEnv> read_agent_env_file(const std::filesystem::path& state_file);

/// `ssh-add -L` against the agent at `socket` (standard input empty, output captured): its
/// output, decoded with invalid UTF-8 replaced; none when it cannot start or does not exit 0
/// (it exits 1 when the agent holds no keys).
std::optional<std::string> list_agent_keys(const std::filesystem::path& socket);

}  // namespace kiv
