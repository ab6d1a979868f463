#include <gtest/gtest.h>

#include "tests/unit/core_helpers.h"

namespace {

using Objects = std::vector<PasteboardObject>;
using Types = std::vector<std::string>;

PasteboardObject url(std::string text) { return {true, std::move(text)}; }
PasteboardObject notUrl() { return {false, ""}; }

constexpr auto directory = DirectoryAnswer::directory;
constexpr auto file = DirectoryAnswer::notDirectory;
constexpr auto noFlag = DirectoryAnswer::flagAbsent;

struct PayloadCase {
  const char* name;
  std::optional<Types> types;
  std::optional<Objects> objects;
  std::map<std::string, DirectoryAnswer> directories;
  Types expectedTypes;
  std::int64_t expectedFolders;
  std::vector<std::string> expectedQueries;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class DragStartPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(DragStartPayload, AddsTypesThenFolders) {
  const PayloadCase& c = GetParam();
  scripted::Script script;
  script.types = c.types;
  script.urlObjects = c.objects;
  script.directories = c.directories;
  scripted::reset(script);

  EventObject dragStart{{"event", std::string("drag-start")}};
  addDragStartPayload(dragStart);

  const EventObject expected{{"event", std::string("drag-start")},
                             {"types", c.expectedTypes},
                             {"folders", c.expectedFolders}};
  EXPECT_EQ(dragStart, expected);
  scripted::CallLog expectedCalls{"types", "urls"};
  for (const std::string& query : c.expectedQueries) {
    expectedCalls.push_back("directory " + query);
  }
  EXPECT_EQ(scripted::calls(), expectedCalls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DragStartPayload,
    testing::Values(
        PayloadCase{"AbsentReplies", std::nullopt, std::nullopt, {}, {}, 0, {}},
        PayloadCase{"EmptyReplies", Types{}, Objects{}, {}, {}, 0, {}},
        PayloadCase{
            "TextDragKeepsTypeOrderAndDuplicates",
            Types{"public.utf8-plain-text", "public.html",
                  "public.utf8-plain-text"},
            std::nullopt,
            {},
            {"public.utf8-plain-text", "public.html", "public.utf8-plain-text"},
            0,
            {}},
        PayloadCase{
            "TwoFilesThreeFolders",
            Types{"public.file-url"},
            Objects{url("/a"), url("/f1"), url("/b"), url("/f2"), url("/c")},
            {{"/a", directory},
             {"/b", directory},
             {"/c", directory},
             {"/f1", file},
             {"/f2", file}},
            {"public.file-url"},
            3,
            {"/a", "/f1", "/b", "/f2", "/c"}},
        PayloadCase{"FailedAndFlaglessQueriesAreSkipped",
                    Types{},
                    Objects{url("/gone"), url("/a"), url("/odd"), url("/b")},
                    {{"/a", directory}, {"/odd", noFlag}, {"/b", directory}},
                    {},
                    2,
                    {"/gone", "/a", "/odd", "/b"}},
        PayloadCase{"SameFolderTwiceCountsTwice",
                    Types{},
                    Objects{url("/a"), url("/a")},
                    {{"/a", directory}},
                    {},
                    2,
                    {"/a", "/a"}},
        PayloadCase{"OneObjectThatIsNotAUrlEmptiesTheList",
                    Types{"public.file-url"},
                    Objects{url("/a"), notUrl(), url("/b")},
                    {{"/a", directory}, {"/b", directory}},
                    {"public.file-url"},
                    0,
                    {}}),
    [](const testing::TestParamInfo<PayloadCase>& info) {
      return info.param.name;
    });

TEST(DragStartStep, ReadsThePayloadBeforeWritingAndNoFurtherChangeCount) {
  scripted::Script script;
  script.timeline = {{0, 0}, {1, 1}};
  script.types = Types{"a"};
  script.urlObjects = Objects{url("/a")};
  script.directories = {{"/a", directory}};
  scripted::reset(script);
  startUp();
  pollOnce();
  pollOnce();
  const auto& calls = scripted::calls();
  const scripted::CallLog lastPoll(calls.end() - 8, calls.end());
  EXPECT_EQ(lastPoll, (scripted::CallLog{
                          "buttons", "changeCount", "types", "urls",
                          "directory /a", "serialize",
                          "write {\"event\":\"drag-start\",\"types\":[\"a\"],"
                          "\"folders\":1}\n",
                          "sleep 0.025"}));
}

}  // namespace
