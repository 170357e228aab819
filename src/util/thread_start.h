#pragma once

#include <functional>
#include <thread>

#include "util/error.h"

namespace kiv {

/// Starts `work` on a thread of its own; fails with the system's reason when it refuses one.
/// `work` must not throw. A seam: tests run out of threads through it.
using ThreadStart = std::function<Result<std::thread>(std::function<void()> work)>;

/// The system's own `ThreadStart`.
Result<std::thread> start_thread(std::function<void()> work);

}  // namespace kiv
