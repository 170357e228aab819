#include "util/memory_tuning.h"

#include <malloc.h>

namespace kiv {

namespace {

// What kiv holds at once stays far below these: a census of a package manager's tree is about
// a megabyte. Above them a block is the system's again as soon as it is freed.
constexpr int LARGE_BLOCK_BYTES = 4 * 1024 * 1024;
constexpr int KEPT_FREE_BYTES = 8 * 1024 * 1024;

}  // namespace

void tune_memory_allocator() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, LARGE_BLOCK_BYTES);
  mallopt(M_TRIM_THRESHOLD, KEPT_FREE_BYTES);
}

}  // namespace kiv
