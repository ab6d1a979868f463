// What the files of the end-to-end harness share, and no test needs.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/harness.h"
#include "tests/support/child_process.h"

namespace e2e::internal {

using support::Clock;
using support::closeFd;
using support::remaining;
using support::systemFailure;

inline std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace e2e::internal
