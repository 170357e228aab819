#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace kiv {

/// When one read of an index (and of the shared indexes it names) must end: the files of the
/// read share it, and look at the clock before each piece they take from the file. Once it
/// has passed, every later look fails with os_code ETIMEDOUT, and the read is over.
class ReadDeadline {
 public:
  ReadDeadline() = default;
  explicit ReadDeadline(std::optional<std::chrono::steady_clock::time_point> at) : at_(at) {}

  /// Fails with os_code ETIMEDOUT when the deadline has passed, now or at an earlier look.
  Result<void> check();
  /// Whether a look found the deadline passed.
  bool passed() const { return passed_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> at_;
  bool passed_ = false;
};

/// The failure of a read that passed its deadline (os_code ETIMEDOUT).
Error read_deadline_passed();

/// Fails with os_code EFBIG when `what` (such as "the git index"), of `size` bytes, is larger
/// than `max_bytes`, the message naming both.
Result<void> index_file_within(std::string_view what, std::uint64_t size, std::uint64_t max_bytes);

/// Random access to the bytes of an index file, held in memory or read from an open file
/// piece by piece. A file is never mapped: one written in place by someone else could be cut
/// short under the mapping, and reading a page past its new end would kill this process.
class IndexBytes {
 public:
  virtual ~IndexBytes() = default;
  IndexBytes(const IndexBytes&) = delete;
  IndexBytes& operator=(const IndexBytes&) = delete;

  /// The size: for a file, the one it had when opened; nothing past it is ever read.
  std::uint64_t size() const { return size_; }

  /// The `length` bytes from `offset`, which must lie within `size()` (fails otherwise). The
  /// view lasts until the next call of `view`. Fails when a file has become shorter.
  virtual Result<std::string_view> view(std::uint64_t offset, std::size_t length) = 0;

  /// Copies the `length` bytes from `offset` to `out`, as `view` would give them, without
  /// disturbing what `view` holds: for a second reader of the same file.
  virtual Result<void> copy(std::uint64_t offset, std::size_t length, char* out) = 0;

 protected:
  explicit IndexBytes(std::uint64_t size) : size_(size) {}

  /// Whether `length` bytes from `offset` lie within the size.
  bool within(std::uint64_t offset, std::size_t length) const { return offset <= size_ && length <= size_ - offset; }

 private:
  std::uint64_t size_;
};

/// Bytes held by the caller, who keeps them alive.
class MemoryIndexBytes final : public IndexBytes {
 public:
  explicit MemoryIndexBytes(std::string_view content) : IndexBytes(content.size()), content_(content) {}

  Result<std::string_view> view(std::uint64_t offset, std::size_t length) override;
  Result<void> copy(std::uint64_t offset, std::size_t length, char* out) override;

 private:
  std::string_view content_;
};

/// The bytes of an open regular file of `size` bytes, read through a window of a megabyte or
/// so that moves as views ask for other parts. With `deadline`, which must outlive it, each
/// piece read from the file first looks at the clock.
class FileIndexBytes final : public IndexBytes {
 public:
  FileIndexBytes(UniqueFd file, std::uint64_t size, ReadDeadline* deadline = nullptr)
      : IndexBytes(size), file_(std::move(file)), deadline_(deadline) {}

  Result<std::string_view> view(std::uint64_t offset, std::size_t length) override;
  Result<void> copy(std::uint64_t offset, std::size_t length, char* out) override;

 private:
  UniqueFd file_;
  ReadDeadline* deadline_;
  std::string window_;
  std::uint64_t window_at_ = 0;
};

}  // namespace kiv
