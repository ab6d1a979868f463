#include <gtest/gtest.h>

#include "tests/unit/core_helpers.h"

namespace {

using Types = std::vector<std::string>;

struct LineCase {
  const char* name;
  EventObject event;
  std::string expectedLine;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class EmitLine : public testing::TestWithParam<LineCase> {};

TEST_P(EmitLine, WritesExactlyOneCompactLine) {
  scripted::reset({});
  emit(GetParam().event);
  const std::vector<std::string> expected{GetParam().expectedLine};
  EXPECT_EQ(scripted::writtenLines(), expected);
  EXPECT_EQ(scripted::calls(),
            (scripted::CallLog{"serialize", "write " + expected[0]}));
}

INSTANTIATE_TEST_SUITE_P(
    Events, EmitLine,
    testing::Values(
        LineCase{"Ready",
                 {{"event", std::string("ready")}},
                 "{\"event\":\"ready\"}\n"},
        LineCase{
            "Tick", {{"event", std::string("tick")}}, "{\"event\":\"tick\"}\n"},
        LineCase{"DragEnd",
                 {{"event", std::string("drag-end")}},
                 "{\"event\":\"drag-end\"}\n"},
        LineCase{"EmptyDragStart",
                 {{"event", std::string("drag-start")},
                  {"types", Types{}},
                  {"folders", std::int64_t{0}}},
                 "{\"event\":\"drag-start\",\"types\":[],\"folders\":0}\n"},
        LineCase{
            "EscapesQuotesBackslashesAndControlCharacters",
            {{"event", std::string("drag-start")},
             {"types", Types{"a\"b", "c\\d", "e\nf", "\r\t\x01\x1f", "x/y"}},
             {"folders", std::int64_t{3}}},
            "{\"event\":\"drag-start\",\"types\":[\"a\\\"b\",\"c\\\\d\","
            "\"e\\nf\",\"\\r\\t\\u0001\\u001f\",\"x/y\"],\"folders\":3}"
            "\n"},
        LineCase{"KeepsNonAsciiAndRepairsIllFormedUtf8",
                 {{"event", std::string("drag-start")},
                  {"types", Types{"caf\xC3\xA9 \xF0\x9F\x93\x81", "bad\xFF",
                                  "cut\xE2\x82"}},
                  {"folders", std::int64_t{9007199254740993}}},
                 "{\"event\":\"drag-start\",\"types\":[\"caf\xC3\xA9 "
                 "\xF0\x9F\x93\x81\",\"bad\xEF\xBF\xBD\",\"cut\xEF\xBF\xBD\"],"
                 "\"folders\":9007199254740993}\n"}),
    [](const testing::TestParamInfo<LineCase>& info) {
      return info.param.name;
    });

TEST(EmitLine, LengthsOfTheFixedLines) {
  scripted::reset({});
  for (const char* name : {"ready", "tick", "drag-end"}) {
    emit({{"event", std::string(name)}});
  }
  emit({{"event", std::string("drag-start")},
        {"types", Types{}},
        {"folders", std::int64_t{0}}});
  std::vector<std::size_t> lengths;
  for (const std::string& line : scripted::writtenLines()) {
    lengths.push_back(line.size());
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{18, 17, 21, 46}));
}

TEST(EmitLine, VeryLongTypeListIsOneLineInOneWrite) {
  scripted::reset({});
  Types types(20000, "public.file-url");
  emit({{"event", std::string("drag-start")},
        {"types", types},
        {"folders", std::int64_t{0}}});
  const auto lines = scripted::writtenLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["types"].size(), 20000u);
}

TEST(EmitLine, RepairsIllFormedBytesFromTheSerializer) {
  scripted::Script script;
  script.rawSerializations = {{0, "{\"event\":\"a\xFF\xE2\x82\"}"}};
  scripted::reset(script);
  emit({{"event", std::string("a")}});
  EXPECT_EQ(scripted::writtenLines(),
            (std::vector<std::string>{
                "{\"event\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}\n"}));
}

TEST(EmitFailure, FailedSerializationDropsOnlyThatEvent) {
  scripted::Script script;
  script.failingSerializations = {0};
  scripted::reset(script);
  emit({{"event", std::string("tick")}});
  emit({{"event", std::string("drag-end")}});
  EXPECT_EQ(scripted::calls(),
            (scripted::CallLog{"serialize", "serialize",
                               "write {\"event\":\"drag-end\"}\n"}));
}

TEST(EmitFailure, FailedWriteExitsWithStatusZeroAtOnce) {
  scripted::Script script;
  script.failingWrites = {0};
  scripted::reset(script);
  EXPECT_THROW(
      {
        try {
          emit({{"event", std::string("tick")}});
        } catch (const scripted::ProcessExit& exit) {
          EXPECT_EQ(exit.status, 0);
          throw;
        }
      },
      scripted::ProcessExit);
  EXPECT_EQ(scripted::calls(),
            (scripted::CallLog{"serialize", "write {\"event\":\"tick\"}\n",
                               "exit 0"}));
}

struct RepairCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

class Utf8Repair : public testing::TestWithParam<RepairCase> {};

TEST_P(Utf8Repair, ReplacesEachMaximalIllFormedSubpart) {
  EXPECT_EQ(repairUtf8(GetParam().input), GetParam().expected);
}

const std::string fffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Repair,
    testing::Values(
        RepairCase{"Empty", "", ""},
        RepairCase{"WellFormedUnchanged",
                   "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                   "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        RepairCase{"LoneContinuation", "a\x80z", "a" + fffd + "z"},
        RepairCase{"InvalidLeadBytes", "\xC0\xC1\xF5\xFF",
                   fffd + fffd + fffd + fffd},
        RepairCase{"OverlongTwoByte", "\xC0\xAF", fffd + fffd},
        RepairCase{"OverlongThreeByte", "\xE0\x80\xAF", fffd + fffd + fffd},
        RepairCase{"Surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        RepairCase{"AboveMaximum", "\xF4\x90\x80\x80",
                   fffd + fffd + fffd + fffd},
        RepairCase{"OverlongFourByte", "\xF0\x8F\xBF\xBF",
                   fffd + fffd + fffd + fffd},
        // The first and last code points of each length and around the
        // surrogates are well-formed and kept.
        RepairCase{"BoundaryCodePointsKept",
                   "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"
                   "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                   "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"
                   "\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        RepairCase{"LastContinuationOutOfRange", "\xF0\x9F\x98\xC0",
                   fffd + fffd},
        RepairCase{"ContinuationAboveRangeAfterTheSecond", "\xE2\x82\xFF!",
                   fffd + fffd + "!"},
        RepairCase{"TruncatedTwoByteAtEnd", "x\xC3", "x" + fffd},
        RepairCase{"TruncatedSequenceIsOneSubpart", "x\xE2\x82y",
                   "x" + fffd + "y"},
        RepairCase{"TruncatedAtEnd", "x\xF0\x9F\x98", "x" + fffd},
        RepairCase{"LeadFollowedByLead", "\xE2\xC3\xA9", fffd + "\xC3\xA9"},
        RepairCase{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const testing::TestParamInfo<RepairCase>& info) {
      return info.param.name;
    });

}  // namespace
