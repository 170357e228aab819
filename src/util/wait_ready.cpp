/*
 * Tests a Unix stream socket by one connect attempt, whose descriptor UniqueFd closes on return.
 */
#include "util/wait_ready.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

#include "util/unique_fd.h"

namespace kiv {

bool unix_socket_accepts(const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = socket_path.native();
  // The terminating NUL must fit too: Linux has 108 bytes here, so 107 is the longest path.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace kiv
