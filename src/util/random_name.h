#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kiv {

/// `length` random ASCII letters and digits, for temporary names.
std::string random_alphanumeric(std::size_t length);

/// A random number for a name a sandbox cannot guess ahead; should the kernel give none, the
/// clock's.
std::uint64_t random_number();

}  // namespace kiv
