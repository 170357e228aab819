/*
 * Small helpers for dealing with the host: quoting for a shell, finding executables, probing a
 * Unix socket, random names and replacing a file in one step. They keep no state between calls.
 * Only the file replacement builds on another helper, taking its temporary names from the random
 * generator, then writing, setting the mode and renaming in that order.
 */
#include "util/host_helpers.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/unique_fd.h"

namespace kiv {

std::string shell_quote(std::string_view text) {
  auto bare = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == '_';
  };
  bool needs_quotes = false;
  for (char c : text) needs_quotes = needs_quotes || !bare(c);
  if (!needs_quotes) return std::string(text);
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value) {
  while (true) {
    std::size_t colon = path_value.find(':');
    std::string_view entry = path_value.substr(0, colon);
    // Joining with an absolute name drops the entry, so "/bin/sh" is tested as it stands.
    std::filesystem::path candidate = entry.empty() ? std::filesystem::path(name)
                                                     : std::filesystem::path(entry) / std::filesystem::path(name);
    struct stat status{};
    if (stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 0111) != 0) {
      return candidate;
    }
    // The test comes after the lookup so that the last entry, which no colon ends, is tried too:
    // "a::b" gives "a", the empty entry, then "b".
    if (colon == std::string_view::npos) return std::nullopt;
    path_value.remove_prefix(colon + 1);
  }
}

std::optional<std::filesystem::path> find_in_path(std::string_view name) {
  const char* path_value = std::getenv("PATH");
  if (path_value == nullptr) return std::nullopt;
  return find_in_path(name, path_value);
}

bool unix_socket_accepts(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  // A path that exactly fills sun_path is refused as well, since the copy below includes the
  // terminating null.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string random_alphanumeric(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string result;
  while (result.size() < length) {
    unsigned char bytes[32];
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got <= 0) continue;
    for (ssize_t i = 0; i < got && result.size() < length; ++i) {
      // 248 = 4 * 62: drop the bytes that would bias the pick.
      if (bytes[i] < 248) result += alphabet[bytes[i] % alphabet.size()];
    }
  }
  return result;
}

Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents, unsigned mode) {
  std::filesystem::path directory = target.parent_path();
  // A bare file name has no parent; the temporary file must still lie beside the target, because
  // rename cannot cross file systems.
  if (directory.empty()) directory = ".";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_failure(error.value());

  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    temporary = directory / (".tmp" + random_alphanumeric(6));
    fd.reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Only a name already taken earns another try; O_EXCL ensures an existing file is never
    // reused.
    if (!fd && errno != EEXIST) return os_failure(errno);
  }
  if (!fd) return os_failure(EEXIST);

  // The error number is passed in by value because close and unlink may overwrite errno.
  auto discard = [&](int error_number) {
    fd.reset();
    unlink(temporary.c_str());
    return os_failure(error_number);
  };
  std::string_view remaining = contents;
  while (!remaining.empty()) {
    ssize_t written = write(fd.get(), remaining.data(), remaining.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return discard(errno);
    }
    remaining.remove_prefix(static_cast<std::size_t>(written));
  }
  // Done before the rename, so the target never shows a passing mode; unlike the mode given to
  // open, fchmod ignores the umask.
  if (mode != 0600 && fchmod(fd.get(), mode) != 0) return discard(errno);
  if (rename(temporary.c_str(), target.c_str()) != 0) return discard(errno);
  fd.reset();
  return {};
}

Result<void> atomic_write_file(const std::filesystem::path& target, std::string_view contents) {
  return atomic_write_file(target, contents, 0600);
}

}  // namespace kiv
