#pragma once

#include <string>

namespace platform {

// strerror's message followed by " (os error N)".
std::string os_error_text(int err);

// The same for the current errno.
std::string last_os_error_text();

}  // namespace platform
