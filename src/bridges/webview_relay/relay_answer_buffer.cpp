/*
 * Reads answer lines into mapped memory that outlives a single request, and pools those mappings.
 * A request takes a lease, reads its line through it, and the lease's destructor puts the buffer
 * back into the pool. `written_` records how far pages may be backed, and `trim` uses it to
 * release what lies beyond the resident part. The pool's mutex guards only the idle list, while a
 * leased buffer belongs to its holder alone.
 */
#include "bridges/webview_relay/relay_answer_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kiv {

namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// With 4096-byte pages, 1 gives 4096, 4096 stays 4096 and 4097 gives 8192.
std::size_t round_up_to_page(std::size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

}  // namespace

Result<RelayAnswerBuffer> RelayAnswerBuffer::reserve(std::size_t capacity, std::size_t kept_resident) {
  if (capacity == 0) return os_failure("failed to reserve the relay's answer buffer", EINVAL);
  // Not counted against the system's commit limit until written, and never filled up front.
  void* data = mmap(nullptr, round_up_to_page(capacity), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) return os_failure("failed to reserve the relay's answer buffer", errno);
  // `madvise` needs a page-aligned start address, so the kept size is rounded here, once, for
  // `trim`.
  return RelayAnswerBuffer(static_cast<char*>(data), capacity, round_up_to_page(kept_resident));
}

RelayAnswerBuffer::RelayAnswerBuffer(RelayAnswerBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      kept_resident_(other.kept_resident_),
      written_(std::exchange(other.written_, 0)) {}

RelayAnswerBuffer& RelayAnswerBuffer::operator=(RelayAnswerBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    kept_resident_ = other.kept_resident_;
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

RelayAnswerBuffer::~RelayAnswerBuffer() { release(); }

void RelayAnswerBuffer::release() {
  // Rounds as `reserve` did, so the whole mapping goes. A moved-from buffer has a null pointer and
  // unmaps nothing.
  if (data_ != nullptr) (void)munmap(data_, round_up_to_page(capacity_));
  data_ = nullptr;
}

void RelayAnswerBuffer::trim() {
  // The start of the room stays backed for the next answer.
  if (written_ <= kept_resident_) return;
  (void)madvise(data_ + kept_resident_, round_up_to_page(written_) - kept_resident_, MADV_DONTNEED);
  written_ = kept_resident_;
}

Result<std::optional<std::span<char>>> RelayAnswerBuffer::read_line(int fd, std::size_t max_line, const IoWait& wait) {
  trim();
  max_line = std::min(max_line, capacity_ - 1);
  // Room for the longest line and its "\n": what does not fit is a line too long.
  const std::size_t room = max_line + 1;
  std::size_t used = 0;
  for (;;) {
    auto got = read_some(fd, data_ + used, room - used, wait);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
      if (used == 0) return std::optional<std::span<char>>();
      return std::optional<std::span<char>>(std::span<char>(data_, used));
    }
    const char* newline = static_cast<const char*>(std::memchr(data_ + used, '\n', *got));
    used += *got;
    // A short line after a long one must not lower the mark, or `trim` would miss the long one's
    // pages.
    written_ = std::max(written_, used);
    if (newline != nullptr)
      return std::optional<std::span<char>>(std::span<char>(data_, static_cast<std::size_t>(newline - data_)));
    // With `max_line` 10 the room is 11: ten bytes and "\n" return above, eleven bytes without one
    // fail here. The next read thus has at least one byte of room.
    if (used == room) return fail("line longer than {} bytes", max_line);
  }
}

RelayAnswerBuffers::RelayAnswerBuffers(std::size_t capacity, std::size_t kept_idle)
    : capacity_(capacity), kept_idle_(kept_idle) {}

Result<RelayAnswerBuffers::Lease> RelayAnswerBuffers::lease() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<RelayAnswerBuffer> buffer = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(buffer));
    }
  }
  auto reserved = RelayAnswerBuffer::reserve(capacity_);
  if (!reserved) return std::unexpected(reserved.error());
  return Lease(*this, std::make_unique<RelayAnswerBuffer>(std::move(*reserved)));
}

void RelayAnswerBuffers::give_back(std::unique_ptr<RelayAnswerBuffer> buffer) {
  // Trimmed before the lock is taken, so other requests do not wait for it. A buffer the pool has
  // no place for stays in the parameter and is unmapped with it.
  buffer->trim();
  std::lock_guard lock(mutex_);
  if (idle_.size() < kept_idle_) idle_.push_back(std::move(buffer));
}

RelayAnswerBuffers::Lease::~Lease() {
  // A moved-from lease has no buffer to return. The pool is held by plain pointer and must outlive
  // its leases.
  if (buffer_) pool_->give_back(std::move(buffer_));
}

}  // namespace kiv
