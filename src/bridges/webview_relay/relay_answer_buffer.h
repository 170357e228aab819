#pragma once

// Where the relay reads the shim's answer lines. An answer carries a whole response body as
// Base64, megabytes long: read into memory freshly allocated for each request, its pages were
// faulted in anew every time and handed back to the system when the request ended, which cost
// more than all the rest of the relaying.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "util/error.h"
#include "util/socket_io.h"

namespace kiv {

/// Room for one answer line, reserved once at its cap (address space only: a page is backed
/// when first written) and reused by one request after another, so that the pages an answer
/// wrote stay for the next. Move-only; dropping it unmaps the room.
class RelayAnswerBuffer {
 public:
  /// What a buffer keeps backed between answers unless told otherwise: room for the answers
  /// of ordinary pages and scripts.
  static constexpr std::size_t DEFAULT_KEPT_RESIDENT = 8 * 1024 * 1024;

  /// Reserves `capacity` bytes. After each line, pages written beyond the first
  /// `kept_resident` bytes are handed back, so a rare huge answer does not stay resident.
  static Result<RelayAnswerBuffer> reserve(std::size_t capacity,
                                           std::size_t kept_resident = DEFAULT_KEPT_RESIDENT);

  RelayAnswerBuffer(RelayAnswerBuffer&& other) noexcept;
  RelayAnswerBuffer& operator=(RelayAnswerBuffer&& other) noexcept;
  RelayAnswerBuffer(const RelayAnswerBuffer&) = delete;
  RelayAnswerBuffer& operator=(const RelayAnswerBuffer&) = delete;
  ~RelayAnswerBuffer();

  std::size_t capacity() const { return capacity_; }

  /// Hands back the pages written beyond the first `kept_resident` bytes; the next read does
  /// so by itself.
  void trim();

  /// Reads one line from `fd` into the buffer, from its start, and returns it without its "\n"
  /// (what follows the "\n" is dropped: the peer sends one line). The stream's end ends a line
  /// without "\n"; at the end with nothing read the result is nothing. Fails with the read's
  /// error, or with "line longer than {max_line} bytes" once that many bytes came without a
  /// "\n"; `max_line` is lowered to `capacity() - 1` when larger. The line stays valid until
  /// the next read.
  Result<std::optional<std::span<char>>> read_line(int fd, std::size_t max_line, const IoWait& wait);

 private:
  RelayAnswerBuffer(char* data, std::size_t capacity, std::size_t kept_resident)
      : data_(data), capacity_(capacity), kept_resident_(kept_resident) {}
  void release();

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t kept_resident_ = 0;
  /// Bytes from the start that may be backed by pages.
  std::size_t written_ = 0;
};

/// The answer buffers of one relay: a few idle ones are kept for the next requests, more are
/// made while many requests run at once and dropped again when they end.
class RelayAnswerBuffers {
 public:
  /// Buffers of `capacity` bytes; at most `kept_idle` are kept between requests.
  explicit RelayAnswerBuffers(std::size_t capacity, std::size_t kept_idle = 4);

  /// A buffer lent for one request; it goes back to its pool when the lease drops.
  class Lease {
   public:
    RelayAnswerBuffer& operator*() const { return *buffer_; }
    RelayAnswerBuffer* operator->() const { return buffer_.get(); }

    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    friend class RelayAnswerBuffers;
    Lease(RelayAnswerBuffers& pool, std::unique_ptr<RelayAnswerBuffer> buffer)
        : pool_(&pool), buffer_(std::move(buffer)) {}
    RelayAnswerBuffers* pool_;
    std::unique_ptr<RelayAnswerBuffer> buffer_;
  };

  /// An idle buffer, or a new one when none is idle; fails when the room cannot be reserved.
  Result<Lease> lease();

 private:
  void give_back(std::unique_ptr<RelayAnswerBuffer> buffer);

  const std::size_t capacity_;
  const std::size_t kept_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<RelayAnswerBuffer>> idle_;
};

}  // namespace kiv
