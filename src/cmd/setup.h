#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace kiv {

/// `setup [--config PATH]`: keys and guard assets for the configuration at PATH (the default
/// file when not given).
struct SetupCommand {
  std::optional<std::string> config_path;
  bool operator==(const SetupCommand&) const = default;
};

/// Why `setup` stopped.
struct SetupError {
  enum class Kind {
    io,              ///< "I/O error: {message}"
    key_generation,  ///< "key generation failed: {message}"
  };
  Kind kind;
  std::string message;
  /// The text after "setup error: ".
  std::string display() const;
};

/// The display of `SetupError`.
inline std::string format_setup_error(const SetupError& error) { return error.display(); }

/// Prepares the host once: creates the auth and signing keys when missing, prints their
/// public keys, writes the enabled pi and Claude agents' guard files, offers to store each
/// configured secret that has a keyring source (read from standard input; at a terminal not
/// echoed and edited by kiv rather than by the terminal, whose line holds only 4095 bytes, so
/// a value of any length up to 64 KiB arrives whole, and with bracketed paste on, so that a
/// pasted value is one value whatever line end it brings and only Enter ends it; the
/// terminal's settings and modes come back on every exit, signals included; a longer value
/// skips its name with a warning, as does one longer than the 8191 bytes secret-tool stores
/// whole: none is ever stored cut), and prints the next steps.
/// Report on standard output, prompts and warnings on standard error. A failed guard-file
/// write is a warning; a key that cannot be made, a public key that cannot be read, and a
/// terminal or `secret-tool` that fails end it.
std::expected<void, SetupError> run_setup(const Config& config);

/// Creates an ed25519 key at `private_key` with `comment` through `ssh-keygen`, which asks on
/// the terminal for a passphrase ("Generating {path}"). The pair is written under temporary
/// names beside the key and both halves are renamed into place only when both are whole, so
/// a full disk or a kill leaves neither half. A key that exists (links followed) is left as it
/// is and nothing is printed, unless its public half is missing or not whole (one line ending
/// in its line feed, of a key type ssh-keygen reads, as a cut write does not leave it): that
/// is made anew from it with `ssh-keygen -y` ("Rebuilding {path}.pub"), put in place only when
/// whole. A pair or half that cannot be made whole is an error.
std::expected<void, SetupError> generate_ssh_key(const std::filesystem::path& private_key, std::string_view comment);

/// Prints "{label}:", the public half of `private_key` as the file holds it (or "  (public
/// key not found: {path})"), and an empty line. A public half that is empty, or that cannot
/// be looked at or read, is an error.
std::expected<void, SetupError> print_public_key(std::string_view label, const std::filesystem::path& private_key);

/// Runs the command; the exit code.
int run_setup_command(const SetupCommand& command);

}  // namespace kiv
