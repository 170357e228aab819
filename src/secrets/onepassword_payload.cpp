/*
 * Fetches one item through the 1Password client into an anonymous memory file and returns it as a
 * sealed descriptor, without reading the content. A fetch checks the source, creates the file,
 * finds the client and lets it write through a duplicate of the descriptor. Once the client has
 * ended successfully, the size is checked, the offset rewound and the file sealed. Sealing has to
 * come after the client's run, because the seals forbid the very writes and growth the client
 * needs. Each failing step ends the fetch with an error naming its kind.
 */
#include "secrets/onepassword_payload.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "process/child_process.h"
#include "util/path_search.h"

namespace kiv {

namespace {

using Kind = OnePasswordPayloadError::Kind;
using Fetched = std::expected<OnePasswordPayload, OnePasswordPayloadError>;

/// How often a start that met a busy executable is tried again.
constexpr int TEXT_BUSY_RETRIES = 3;

// The default `error_number` of 0 is in no class's list, so failures without a system error get
// `uncategorized`.
std::unexpected<OnePasswordPayloadError> payload_failure(Kind kind, const std::string& source, int error_number = 0,
                                                         int status = 0) {
  return std::unexpected(OnePasswordPayloadError{kind, source, os_error_class(error_number), status});
}

/// The client's path: as given when it names a path, else found on PATH; nothing when absent.
std::optional<std::string> client_program(std::string_view op_program, const HostFacts& facts) {
  // A path is not checked here; if nothing is there, the start fails with ENOENT, which
  // `run_client` reports as `op_not_found`.
  if (op_program.find('/') != std::string_view::npos) return std::string(op_program);
  auto path = facts.getenv("PATH");
  // An unset PATH counts as "not found"; no default search path is tried.
  if (!path) return std::nullopt;
  auto found = find_in_path(op_program, *path);
  if (!found) return std::nullopt;
  return found->string();
}

/// Runs the client with its standard output on `memory`; its ending, or why it did not run.
std::expected<ExitStatus, OnePasswordPayloadError> run_client(const std::string& program,
                                                              const OnePasswordSource& source, int memory,
                                                              const std::string& shown) {
  SpawnRequest request({program, "item", "get", source.item, "--vault", source.vault, "--format=json", "--reveal"});
  // Attempts 0, 1 and 2 may sleep and go round again on ETXTBSY; attempt 3 reports it, which makes
  // four starts at most.
  for (int attempt = 0;; ++attempt) {
    // The lower bound of 3 keeps the duplicate clear of the standard stream numbers. Each attempt
    // makes its own, closed when the attempt's scope ends.
    UniqueFd output(fcntl(memory, F_DUPFD_CLOEXEC, 3));
    if (!output) return payload_failure(Kind::create_descriptor, shown, errno);
    request.stdout_mode = Stdio::file;
    request.stdout_file = output.get();
    auto client = Child::spawn(request);
    if (client) {
      // Our duplicate is not needed once the client runs; the caller's `memory` keeps the file
      // alive.
      output.reset();
      auto status = client->wait();
      // A failed wait is reported under the same kind as a failed start.
      if (!status) return payload_failure(Kind::op_start_failed, shown, status.error().os_code);
      return *status;
    }
    int code = client.error().os_code;
    // A client that is being installed or updated right now may be busy for a moment.
    if (code == ETXTBSY && attempt < TEXT_BUSY_RETRIES) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (code == ENOENT) return payload_failure(Kind::op_not_found, shown);
    // Code 0 means the start was refused without a system error; EINVAL makes the message end in
    // "invalid input parameter" instead of "uncategorized error".
    return payload_failure(Kind::op_start_failed, shown, code == 0 ? EINVAL : code);
  }
}

}  // namespace

std::string OnePasswordPayloadError::display() const {
  auto desc = os_error_class_description(os_class);
  switch (kind) {
    // Here `source` already holds the whole message, so nothing is put around it.
    case Kind::invalid_source: return source;
    case Kind::create_descriptor: return fmt::format("could not create 1Password payload descriptor: {}", desc);
    case Kind::op_not_found:
      return fmt::format("op is not installed or not on PATH; required by --op-secret-set for {}", source);
    case Kind::op_start_failed: return fmt::format("could not start op for {}: {}", source, desc);
    case Kind::op_failed: return fmt::format("op lookup failed for {} (status {})", source, status);
    case Kind::inspect_failed: return fmt::format("could not inspect 1Password payload for {}: {}", source, desc);
    case Kind::empty: return fmt::format("op returned an empty item for {}", source);
    case Kind::oversized: return fmt::format("op returned an oversized item for {}", source);
    case Kind::rewind_failed: return fmt::format("could not rewind 1Password payload for {}: {}", source, desc);
    case Kind::seal_failed: return fmt::format("could not seal 1Password payload for {}: {}", source, desc);
  }
  // Reached only if `kind` holds a value outside the enumeration, as every enumerator returns
  // above.
  return "unknown 1Password payload failure";
}

Fetched fetch_onepassword_item(const OnePasswordSource& source, std::string_view op_program, const HostFacts& facts) {
  if (auto checked = check_onepassword_source(source); !checked) {
    return payload_failure(Kind::invalid_source, checked.error().display());
  }
  const std::string shown = format_onepassword_source(source);
  // Without MFD_ALLOW_SEALING the file would start out sealed against further seals, and adding
  // them below would fail. `memory` owns the file until the final move, so every early return
  // closes it.
  UniqueFd memory(memfd_create("kiv-op-item", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory) return payload_failure(Kind::create_descriptor, shown, errno);
  auto program = client_program(op_program, facts);
  if (!program) return payload_failure(Kind::op_not_found, shown);
  auto status = run_client(*program, source, memory.get(), shown);
  if (!status) return std::unexpected(status.error());
  // An exit with code 1 shows as "status 1"; an ending by signal has no exit code and shows as -1.
  if (!status->success()) return payload_failure(Kind::op_failed, shown, 0, status->exited ? status->code : -1);

  struct stat written {};
  if (fstat(memory.get(), &written) != 0) return payload_failure(Kind::inspect_failed, shown, errno);
  if (written.st_size == 0) return payload_failure(Kind::empty, shown);
  // The limit itself is allowed: 1048576 bytes pass, 1048577 do not.
  if (static_cast<std::size_t>(written.st_size) > ONEPASSWORD_ITEM_LIMIT)
    return payload_failure(Kind::oversized, shown);
  // The client wrote through a duplicate, which shares the offset: it stands at the end.
  if (lseek(memory.get(), 0, SEEK_SET) != 0) return payload_failure(Kind::rewind_failed, shown, errno);
  // One call sets all four seals; F_SEAL_SEAL also fixes the set, so none can be added later.
  if (fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return payload_failure(Kind::seal_failed, shown, errno);
  }
  return OnePasswordPayload{source, std::move(memory)};
}

}  // namespace kiv
