/*
 * Serves byte ranges of an index from memory or from an open file, after checking that they lie
 * within its size. For a file, view answers from a buffered window and refills it through copy,
 * which reads piece by piece and checks the shared deadline before each piece. copy called
 * directly leaves the window alone.
 */
#include "git/index_bytes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kiv {

namespace {

constexpr std::size_t WINDOW_BYTES = 1 << 20;
/// The most one read from the file takes before the clock is looked at again: a view may ask
/// for a table as large as the file.
constexpr std::size_t PIECE_BYTES = 1 << 20;

std::unexpected<Error> outside(std::uint64_t offset, std::size_t length) {
  return fail("kiv asked for {} bytes at {}, past the end of the git index", length, offset);
}

}  // namespace

Result<void> ReadDeadline::check() {
  // Without at_ no look fails. Once passed_ is set the clock is not asked again.
  if (!passed_ && at_ && std::chrono::steady_clock::now() >= *at_) passed_ = true;
  if (passed_) return std::unexpected(read_deadline_passed());
  return {};
}

Error read_deadline_passed() { return Error("reading the git index took longer than kiv allows", ETIMEDOUT); }

Result<void> index_file_within(std::string_view what, std::uint64_t size, std::uint64_t max_bytes) {
  if (size <= max_bytes) return {};
  return std::unexpected(
      Error(fmt::format("{} is {} bytes, more than the {} bytes kiv reads of it", what, size, max_bytes), EFBIG));
}

Result<std::string_view> MemoryIndexBytes::view(std::uint64_t offset, std::size_t length) {
  if (!within(offset, length)) return outside(offset, length);
  return content_.substr(static_cast<std::size_t>(offset), length);
}

Result<void> MemoryIndexBytes::copy(std::uint64_t offset, std::size_t length, char* out) {
  if (!within(offset, length)) return outside(offset, length);
  std::memcpy(out, content_.data() + offset, length);
  return {};
}

Result<std::string_view> FileIndexBytes::view(std::uint64_t offset, std::size_t length) {
  if (!within(offset, length)) return outside(offset, length);
  // Compared by subtraction, after the length check, so that neither side can wrap.
  if (offset >= window_at_ && length <= window_.size() && offset - window_at_ <= window_.size() - length) {
    return std::string_view(window_).substr(static_cast<std::size_t>(offset - window_at_), length);
  }
  // At least a full window is asked for, cut off at the file's end: a view of 20 bytes at 1000000
  // in a file of 1500000 reads 500000. The range check above ensures this still covers length.
  const auto wanted =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(length, WINDOW_BYTES), size() - offset));
  window_.resize(wanted);
  window_at_ = offset;
  if (auto read = copy(offset, wanted, window_.data()); !read) {
    // window_at_ and the window's size already describe the new range, so a later view would
    // otherwise return bytes that were never read.
    window_.clear();
    return std::unexpected(read.error());
  }
  return std::string_view(window_).substr(0, length);
}

Result<void> FileIndexBytes::copy(std::uint64_t offset, std::size_t length, char* out) {
  if (!within(offset, length)) return outside(offset, length);
  for (std::size_t done = 0; done < length;) {
    if (deadline_ != nullptr) {
      if (auto in_time = deadline_->check(); !in_time) return in_time;
    }
    const ssize_t got =
        pread(file_.get(), out + done, std::min(length - done, PIECE_BYTES), static_cast<off_t>(offset + done));
    if (got < 0) {
      // The retry passes the deadline check again, so repeated signals cannot hold the read past
      // it.
      if (errno == EINTR) continue;
      return os_failure("reading the git index", errno);
    }
    // The range lies within the size given at opening, so an end of file here means the file has
    // shrunk.
    if (got == 0) return fail("the git index was cut short while kiv read it");
    done += static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace kiv
