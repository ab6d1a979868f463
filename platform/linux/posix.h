// POSIX helpers of the Linux binding, visible to its tests.
#pragma once

#include <string_view>

// Writes all of bytes to fd: loops over partial writes, retries EINTR and
// waits for writability on EAGAIN. False on any other error.
bool writeAll(int fd, std::string_view bytes);
