#pragma once

namespace kiv {

/// Sets the allocator up for a short-lived program on a machine where the first touch of a
/// fresh page is dear (about 10 to 20 µs in a virtual machine): every thread allocates from
/// one heap, so that what one thread frees another takes again, and large blocks come from
/// that heap and stay with it rather than going back to the system and coming fresh the next
/// time. Call once, first, before any thread starts.
void tune_memory_allocator();

}  // namespace kiv
