#pragma once

#include <cstddef>
#include <string>

namespace kiv {

/// `length` random ASCII letters and digits, for temporary names.
std::string random_alphanumeric(std::size_t length);

}  // namespace kiv
