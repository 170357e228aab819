#include "util/error.h"

#include <cstring>

namespace kiv {

std::string os_error_text(int error_number) {
  // strerror_r's GNU form may return a static string rather than fill the buffer.
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace kiv
