#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "secrets/onepassword_source.h"
#include "secrets/os_error_class.h"
#include "util/host_facts.h"
#include "util/unique_fd.h"

namespace kiv {

/// The largest 1Password item a run passes on, in bytes.
inline constexpr std::size_t ONEPASSWORD_ITEM_LIMIT = 1024 * 1024;

/// One fetched 1Password item: a sealed anonymous memory file holding the item's JSON as the
/// 1Password client wrote it, between 1 and `ONEPASSWORD_ITEM_LIMIT` bytes, positioned at its
/// start, close-on-exec. Its seals forbid writing, growing, shrinking and further sealing, so
/// nobody (the container included) can change it. Dropping the payload closes it.
struct OnePasswordPayload {
  OnePasswordSource source;
  UniqueFd descriptor;
};

/// Why an item could not be fetched. The error keeps only the class of a system error.
struct OnePasswordPayloadError {
  enum class Kind {
    invalid_source,     ///< the source's own display (see `parse_onepassword_source`)
    create_descriptor,  ///< "could not create 1Password payload descriptor: {desc}"
    op_not_found,       ///< "op is not installed or not on PATH; required by --op-secret-set for {source}"
    op_start_failed,    ///< "could not start op for {source}: {desc}"
    op_failed,          ///< "op lookup failed for {source} (status {code})", -1 for a signal
    inspect_failed,     ///< "could not inspect 1Password payload for {source}: {desc}"
    empty,              ///< "op returned an empty item for {source}"
    oversized,          ///< "op returned an oversized item for {source}"
    rewind_failed,      ///< "could not rewind 1Password payload for {source}: {desc}"
    seal_failed,        ///< "could not seal 1Password payload for {source}: {desc}"
  };
  Kind kind;
  /// The source as `format_onepassword_source` shows it; for `invalid_source`, the message.
  std::string source;
  OsErrorClass os_class = OsErrorClass::uncategorized;
  int status = 0;

  std::string display() const;
};

/// The display of `OnePasswordPayloadError`.
inline std::string format_onepassword_error(const OnePasswordPayloadError& error) { return error.display(); }

/// Fetches one item: runs the 1Password client (`op_program` looked up on the PATH that
/// `facts` gives, unless it holds a '/') with "item", "get", the item, "--vault", the vault,
/// "--format=json" and "--reveal", with our environment, standard input and standard error
/// (it talks to the user on the terminal) and a new sealed memory file as its standard
/// output; waits without a time limit. A start that fails with ETXTBSY is tried up to four
/// times. The content is never read here. A vault or item beginning with '-' is refused
/// before anything runs, as the client would take it for an option.
std::expected<OnePasswordPayload, OnePasswordPayloadError> fetch_onepassword_item(
    const OnePasswordSource& source, std::string_view op_program, const HostFacts& facts = HostFacts::real());

}  // namespace kiv
