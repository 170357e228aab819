#include "util/owned_directory.h"

#include <utility>

#include "util/directory_fd.h"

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

}  // namespace kiv
