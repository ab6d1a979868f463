// What the files of the end-to-end harness share, and no test needs.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"

namespace e2e::internal {

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void systemFailure(const std::string& what) {
  throw HarnessError(what + ": " + std::strerror(errno));
}

inline void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

inline Milliseconds remaining(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : Milliseconds(0);
}

inline std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace e2e::internal
