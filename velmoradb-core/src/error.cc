#include "error.h"

#include <cstring>

namespace velmora {

VelmoraError io_error(int errno_value) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errno_value, buffer, sizeof buffer);
  return make_error(code::kIo, std::string(text) + " (os error " + std::to_string(errno_value) + ")");
}

VelmoraError io_error_text(std::string text) { return make_error(code::kIo, std::move(text)); }

}  // namespace velmora
