#include "platform/linux/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(CompactJson, KeepsInsertionOrderAndWritesIntegersPlain) {
  const EventObject event{{"event", std::string("drag-start")},
                          {"types", std::vector<std::string>{"b", "a", "b"}},
                          {"folders", std::numeric_limits<std::int64_t>::max()},
                          {"min", std::numeric_limits<std::int64_t>::min()}};
  EXPECT_EQ(compactJson(event),
            "{\"event\":\"drag-start\",\"types\":[\"b\",\"a\",\"b\"],"
            "\"folders\":9223372036854775807,\"min\":-9223372036854775808}");
}

TEST(CompactJson, WritesNonAsciiRawAndReplacesIllFormedBytes) {
  const EventObject event{
      {"event", std::string("x")},
      {"types", std::vector<std::string>{"\xE6\x96\x87", "\xC3(", "\x7F"}}};
  EXPECT_EQ(compactJson(event),
            "{\"event\":\"x\",\"types\":[\"\xE6\x96\x87\",\"\xEF\xBF\xBD(\","
            "\"\x7F\"]}");
}

}  // namespace
