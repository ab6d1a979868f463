// repairUtf8 on arbitrary bytes against a reference written from the code
// point ranges: same bytes out, well-formed, and a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitor/monitor.h"
#include "tests/fuzz/utf8_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string repaired = repairUtf8(input);
  if (repaired != utf8check::referenceRepair(input)) std::abort();
  if (!utf8check::wellFormed(repaired)) std::abort();
  if (utf8check::wellFormed(input) && repaired != input) std::abort();
  if (repairUtf8(repaired) != repaired) std::abort();
  return 0;
}
