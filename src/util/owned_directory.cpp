#include "util/owned_directory.h"

#include <utility>

#include <fmt/format.h>

#include "util/directory_fd.h"
#include "util/output.h"
#include "util/text.h"

namespace kiv {

OwnedDirectory::OwnedDirectory(std::filesystem::path path, std::string label)
    : path_(std::move(path)), label_(std::move(label)) {}

OwnedDirectory::OwnedDirectory(OwnedDirectory&& other) noexcept
    : path_(std::exchange(other.path_, {})), label_(std::move(other.label_)) {}

OwnedDirectory& OwnedDirectory::operator=(OwnedDirectory&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    label_ = std::move(other.label_);
  }
  return *this;
}

OwnedDirectory::~OwnedDirectory() { remove(); }

void OwnedDirectory::remove() {
  if (path_.empty()) return;
  // A destructor cannot fail, but what stays behind (copied credentials, sockets) must not go
  // unnoticed where the owner asked to hear of it.
  if (auto removed = remove_tree(path_); !removed && !label_.empty()) {
    (void)write_stderr(fmt::format("warning: could not remove {} {}: {}\n", label_, to_utf8_lossy(path_.native()),
                                   removed.error().message));
  }
  path_.clear();
}

std::filesystem::path OwnedDirectory::release() { return std::exchange(path_, {}); }

}  // namespace kiv
