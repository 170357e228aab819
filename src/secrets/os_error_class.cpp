/*
 * Sorts errno values into classes and gives each class its name and description, all from one
 * constant table. The table is used in two directions: from a number to its class by searching the
 * rows, and from a class to its texts by using the enumerator's value as the row index. The second
 * direction works only while rows and enumerators stand in the same order.
 */
#include "secrets/os_error_class.h"

#include <cerrno>
#include <initializer_list>

namespace kiv {

namespace {

// The texts are views of string literals, so the views handed out stay valid for the whole
// program. An `initializer_list` does not own its numbers: they live as long as the table's rows
// do, but a copy of a row must not outlive the table.
struct ClassRow {
  OsErrorClass error_class;
  std::string_view name;
  std::string_view description;
  // May be empty, as for `uncategorized`, which is then never found by number, only returned as
  // the fallback.
  std::initializer_list<int> error_numbers;
};

// One row per class, in the order of the enumeration. Some errno names share a value on
// Linux (EWOULDBLOCK and EAGAIN, EOPNOTSUPP and ENOTSUP, EDEADLOCK and EDEADLK); the table
// lists each value once.
const ClassRow CLASS_TABLE[] = {
    {OsErrorClass::not_found, "NotFound", "entity not found", {ENOENT}},
    {OsErrorClass::permission_denied, "PermissionDenied", "permission denied", {EPERM, EACCES}},
    {OsErrorClass::connection_refused, "ConnectionRefused", "connection refused", {ECONNREFUSED}},
    {OsErrorClass::connection_reset, "ConnectionReset", "connection reset", {ECONNRESET}},
    {OsErrorClass::host_unreachable, "HostUnreachable", "host unreachable", {EHOSTUNREACH}},
    {OsErrorClass::network_unreachable, "NetworkUnreachable", "network unreachable", {ENETUNREACH}},
    {OsErrorClass::connection_aborted, "ConnectionAborted", "connection aborted", {ECONNABORTED}},
    {OsErrorClass::not_connected, "NotConnected", "not connected", {ENOTCONN}},
    {OsErrorClass::addr_in_use, "AddrInUse", "address in use", {EADDRINUSE}},
    {OsErrorClass::addr_not_available, "AddrNotAvailable", "address not available", {EADDRNOTAVAIL}},
    {OsErrorClass::network_down, "NetworkDown", "network down", {ENETDOWN}},
    {OsErrorClass::broken_pipe, "BrokenPipe", "broken pipe", {EPIPE}},
    {OsErrorClass::already_exists, "AlreadyExists", "entity already exists", {EEXIST}},
    {OsErrorClass::would_block, "WouldBlock", "operation would block", {EAGAIN}},
    {OsErrorClass::not_a_directory, "NotADirectory", "not a directory", {ENOTDIR}},
    {OsErrorClass::is_a_directory, "IsADirectory", "is a directory", {EISDIR}},
    {OsErrorClass::directory_not_empty, "DirectoryNotEmpty", "directory not empty", {ENOTEMPTY}},
    {OsErrorClass::read_only_filesystem, "ReadOnlyFilesystem", "read-only filesystem or storage medium", {EROFS}},
    {OsErrorClass::filesystem_loop,
     "FilesystemLoop",
     "filesystem loop or indirection limit (e.g. symlink loop)",
     {ELOOP}},
    {OsErrorClass::stale_network_file_handle, "StaleNetworkFileHandle", "stale network file handle", {ESTALE}},
    {OsErrorClass::invalid_input, "InvalidInput", "invalid input parameter", {EINVAL}},
    {OsErrorClass::timed_out, "TimedOut", "timed out", {ETIMEDOUT}},
    {OsErrorClass::storage_full, "StorageFull", "no storage space", {ENOSPC}},
    {OsErrorClass::not_seekable, "NotSeekable", "seek on unseekable file", {ESPIPE}},
    {OsErrorClass::quota_exceeded, "QuotaExceeded", "quota exceeded", {EDQUOT}},
    {OsErrorClass::file_too_large, "FileTooLarge", "file too large", {EFBIG}},
    {OsErrorClass::resource_busy, "ResourceBusy", "resource busy", {EBUSY}},
    {OsErrorClass::executable_file_busy, "ExecutableFileBusy", "executable file busy", {ETXTBSY}},
    {OsErrorClass::deadlock, "Deadlock", "deadlock", {EDEADLK}},
    {OsErrorClass::crosses_devices, "CrossesDevices", "cross-device link or rename", {EXDEV}},
    {OsErrorClass::too_many_links, "TooManyLinks", "too many links", {EMLINK}},
    {OsErrorClass::invalid_filename, "InvalidFilename", "invalid filename", {ENAMETOOLONG}},
    {OsErrorClass::argument_list_too_long, "ArgumentListTooLong", "argument list too long", {E2BIG}},
    {OsErrorClass::interrupted, "Interrupted", "operation interrupted", {EINTR}},
    {OsErrorClass::unsupported, "Unsupported", "unsupported", {ENOSYS, ENOTSUP}},
    {OsErrorClass::out_of_memory, "OutOfMemory", "out of memory", {ENOMEM}},
    {OsErrorClass::in_progress, "InProgress", "in progress", {EINPROGRESS}},
    {OsErrorClass::too_many_open_files, "TooManyOpenFiles", "too many open files", {ENFILE, EMFILE}},
    {OsErrorClass::uncategorized, "Uncategorized", "uncategorized error", {}},
};

// Indexes without a bounds check: `permission_denied` has the value 1 and so takes the second row.
// A new enumerator needs its row at the same position, or it and the classes after it would show
// the wrong texts or read past the table.
const ClassRow& row_of(OsErrorClass error_class) { return CLASS_TABLE[static_cast<int>(error_class)]; }

}  // namespace

// EACCES, for example, passes the `not_found` row and matches the second number of the
// `permission_denied` row. The result comes from the row's own `error_class`, not from its
// position, so this direction does not depend on the row order.
OsErrorClass os_error_class(int error_number) {
  for (const ClassRow& row : CLASS_TABLE) {
    for (int number : row.error_numbers) {
      if (number == error_number) return row.error_class;
    }
  }
  // Also the answer for 0, which callers pass when there was no system error, and for unlisted
  // errors such as EIO.
  return OsErrorClass::uncategorized;
}

std::string_view os_error_class_name(OsErrorClass error_class) { return row_of(error_class).name; }

std::string_view os_error_class_description(OsErrorClass error_class) { return row_of(error_class).description; }

}  // namespace kiv
