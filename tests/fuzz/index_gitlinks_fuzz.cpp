// The index reader takes files the sandbox writes (the index and the shared index a split
// index names): any bytes must end in gitlinks, a failure or a bound reached, never in a crash,
// an overread or a hang. The input is a 4-byte big-endian length, that many bytes of index, and
// the shared index (offered under whatever name the index asks for); shorter input is an index
// alone. Each input is parsed from memory with each object format, and some are then read from
// files in a directory of their own as a git directory is read: with no bound that must give
// what the parse from memory gave, and with a byte bound below the index's size it must stop
// at that bound.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/index_gitlinks.h"
#include "git/object_format.h"
#include "util/file_io.h"
#include "util/output.h"
#include "util/unique_fd.h"

namespace {

/// A directory standing for a git directory with no configuration (read as SHA-1), removed
/// with this program.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    // In memory where there is such a file system: a file written per input costs little there.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string base = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
    if (access("/dev/shm", W_OK) == 0) base = "/dev/shm";
    path_ = base + "/kiv-fuzz-index-XXXXXX";
    if (mkdtemp(path_.data()) == nullptr) std::abort();
    fd_ = kiv::UniqueFd(open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) std::abort();
  }
  ~ScratchDirectory() {
    clear();
    rmdir(path_.c_str());
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  int fd() const { return fd_.get(); }

  void write(const std::string& name, std::string_view content) {
    kiv::UniqueFd file(openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file || !kiv::write_all(file.get(), content)) std::abort();
    names_.push_back(name);
  }

  void clear() {
    for (const std::string& name : names_) unlinkat(fd_.get(), name.c_str(), 0);
    names_.clear();
  }

 private:
  std::string path_;
  kiv::UniqueFd fd_;
  std::vector<std::string> names_;
};

/// A name the index may ask for that is safe as a file name here.
bool plain_name(std::string_view name) {
  return !name.empty() && name.size() < 128 && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != "." && name != ".." && name != "index";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchDirectory directory;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view index = input;
  std::string_view shared;
  if (input.size() >= 4) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(input[i]);
    if (length <= input.size() - 4) {
      index = input.substr(4, length);
      shared = input.substr(4 + length);
    }
  }
  std::vector<std::string> asked;
  auto offer = [&](std::string_view name) -> kiv::Result<std::string_view> {
    asked.emplace_back(name);
    return shared;
  };
  std::optional<kiv::Result<kiv::IndexGitlinks>> as_sha1;
  for (std::optional<kiv::ObjectFormat> format :
       {std::optional<kiv::ObjectFormat>(), std::optional(kiv::ObjectFormat::sha1),
        std::optional(kiv::ObjectFormat::sha256)}) {
    auto parsed = kiv::parse_index_gitlinks(index, offer, format);
    if (format == kiv::ObjectFormat::sha1) as_sha1 = std::move(parsed);
  }

  // Files cost a few system calls per input: one input in 32 is also read from them.
  static unsigned inputs = 0;
  if (inputs++ % 32 != 0) return 0;
  directory.write("index", index);
  for (const std::string& name : asked) {
    if (plain_name(name)) directory.write(name, shared);
  }
  // Generous for the slowest build: only a hang reaches it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto read = kiv::read_index_gitlinks(directory.fd(), "index", {.deadline = deadline});
  const bool names_all_plain = std::all_of(asked.begin(), asked.end(), plain_name);
  if (names_all_plain && (!read || read.error().os_code != ETIMEDOUT)) {
    // Read from files as from memory, the same gitlinks or a failure.
    if (read.has_value() != as_sha1->has_value()) std::abort();
    if (read && read->paths != (*as_sha1)->paths) std::abort();
  }
  if (!index.empty()) {
    auto bounded = kiv::read_index_gitlinks(directory.fd(), "index", {.max_bytes = index.size() - 1});
    if (bounded || bounded.error().os_code != EFBIG) std::abort();
  }
  directory.clear();
  return 0;
}
