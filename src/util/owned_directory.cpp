#include "util/owned_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/display_text.h"
#include "util/paths.h"

namespace kiv {

OwnedDirectory::OwnedDirectory(std::filesystem::path path, RemovalFailure on_failure)
    : path_(std::move(path)), on_failure_(std::move(on_failure)) {}

OwnedDirectory::OwnedDirectory(OwnedDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})), on_failure_(std::move(other.on_failure_)) {}

OwnedDirectory& OwnedDirectory::operator=(OwnedDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    on_failure_ = std::move(other.on_failure_);
  }
  return *this;
}

OwnedDirectory::~OwnedDirectory() { remove(); }

void OwnedDirectory::remove() {
  if (path_.empty()) return;
  // A destructor cannot fail, but what stays behind (copied credentials, sockets) must not go
  // unnoticed where the owner asked to hear of it.
  if (auto removed = remove_tree(path_); !removed && on_failure_) on_failure_(path_, removed.error());
  path_.clear();
}

std::filesystem::path OwnedDirectory::release() { return std::exchange(path_, {}); }

Result<OwnedDirectory> make_scratch_directory(std::string_view prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::filesystem::path base =
      absolute_path_from_env(tmpdir != nullptr ? std::optional<std::string>(tmpdir) : std::nullopt).value_or("/tmp");
  std::string pattern = (base / fmt::format("{}XXXXXX", prefix)).string();
  // mkdtemp creates the directory with mode 0700 whatever the umask.
  if (mkdtemp(pattern.data()) == nullptr) {
    return os_failure(fmt::format("creating a directory in {}", escaped_path(base)), errno);
  }
  return OwnedDirectory(std::filesystem::path(pattern));
}

}  // namespace kiv
