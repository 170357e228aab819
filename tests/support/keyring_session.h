#pragma once

// The real desktop keyring for tests: a private session bus (dbus-run-session) with the
// secret service of gnome-keyring-daemon started and unlocked in it, and the real secret-tool
// as its client. Without the unlock a store asks for a new collection and fails, so the
// session proves itself with one store and lookup before any test uses it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process/child_process.h"
#include "support/test_support.h"

namespace kiv::test_support {

/// One private keyring session, ended (bus and daemon) when dropped. Its keyring files live
/// in a temporary HOME of its own, so nothing touches the user's keyring.
class KeyringSession {
 public:
  /// Starts the session and probes it with a store and a lookup through secret-tool. Throws
  /// std::runtime_error saying what did not work (a test that needs the keyring fails loudly
  /// rather than passing without it).
  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  /// The session bus a client must use.
  const std::string& bus_address() const { return bus_address_; }
  /// "DBUS_SESSION_BUS_ADDRESS=..." for a client's environment.
  std::string bus_environment_entry() const { return "DBUS_SESSION_BUS_ADDRESS=" + bus_address_; }

  /// `secret-tool store` of `value` (from standard input) under `attributes`; throws when
  /// it fails.
  void store(const std::map<std::string, std::string>& attributes, const std::string& value,
             const std::string& label = "kiv test") const;
  /// `secret-tool lookup` of `attributes`: its output exactly, nothing when it fails.
  std::optional<std::string> lookup(const std::map<std::string, std::string>& attributes) const;

 private:
  TempDir home_;
  std::optional<Child> session_;
  std::string bus_address_;
};

/// Points this process's DBUS_SESSION_BUS_ADDRESS at a keyring session while it lives, for
/// code under test that runs secret-tool with the environment it inherits.
class ScopedBusAddress {
 public:
  explicit ScopedBusAddress(const KeyringSession& session);
  ~ScopedBusAddress();
  ScopedBusAddress(const ScopedBusAddress&) = delete;
  ScopedBusAddress& operator=(const ScopedBusAddress&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace kiv::test_support
