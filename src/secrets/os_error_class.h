#pragma once

#include <string_view>

namespace kiv {

/// The class of an operating-system error, for messages that show only what kind of failure
/// happened and not the system's full text.
enum class OsErrorClass {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  host_unreachable,
  network_unreachable,
  connection_aborted,
  not_connected,
  addr_in_use,
  addr_not_available,
  network_down,
  broken_pipe,
  already_exists,
  would_block,
  not_a_directory,
  is_a_directory,
  directory_not_empty,
  read_only_filesystem,
  filesystem_loop,
  stale_network_file_handle,
  invalid_input,
  timed_out,
  storage_full,
  not_seekable,
  quota_exceeded,
  file_too_large,
  resource_busy,
  executable_file_busy,
  deadlock,
  crosses_devices,
  too_many_links,
  invalid_filename,
  argument_list_too_long,
  interrupted,
  unsupported,
  out_of_memory,
  in_progress,
  too_many_open_files,
  uncategorized,
};

/// The class of the errno value `error_number`; `uncategorized` for every number no other
/// class claims.
OsErrorClass os_error_class(int error_number);

/// The class's CamelCase name, e.g. "NotFound", "PermissionDenied".
std::string_view os_error_class_name(OsErrorClass error_class);

/// The class's lower-case description, e.g. "entity not found", "permission denied".
std::string_view os_error_class_description(OsErrorClass error_class);

}  // namespace kiv
