/*
 * Binds HostFacts to the running process: the two lookups are stored as functions and run anew on
 * each call, while the effective user and process id are read once, when the facts are built.
 */
#include "util/host_facts.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kiv {

namespace {

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> password_database_home() {
  // A result of -1 means no fixed limit, hence the 512-byte fallback; pw_dir points into this
  // buffer, so it is copied out.
  long reported = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(reported > 0 ? static_cast<std::size_t>(reported) : 512);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

HostFacts HostFacts::real() {
  HostFacts facts;
  facts.getenv = process_getenv;
  facts.password_home = password_database_home;
  facts.effective_uid = geteuid();
  facts.process_id = static_cast<std::uint32_t>(getpid());
  return facts;
}

}  // namespace kiv
