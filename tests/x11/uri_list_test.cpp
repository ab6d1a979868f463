#include "platform/linux/uri_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct UriListCase {
  const char* name;
  std::string list;
  std::vector<std::string> paths;
};

constexpr const char* thisHost = "Workstation.example";

// Each case is one list as a drag source would send it.
const UriListCase uriListCases[] = {
    {"crlf", "file:///tmp/a\r\nfile:///tmp/b\r\n", {"/tmp/a", "/tmp/b"}},
    {"bareLf", "file:///tmp/a\nfile:///tmp/b\n", {"/tmp/a", "/tmp/b"}},
    {"noFinalLineEnd", "file:///tmp/a\r\nfile:///tmp/b", {"/tmp/a", "/tmp/b"}},
    {"empty", "", {}},
    {"commentsAndBlankLines",
     "# dragged from a file manager\r\n\r\nfile:///tmp/a\r\n  "
     "\r\n#file:///tmp/x\r\n",
     {"/tmp/a"}},
    {"surroundingBlanks",
     "  \tfile:///tmp/a \t\r\n\tfile:///tmp/b  \n",
     {"/tmp/a", "/tmp/b"}},
    {"trailingNulTerminator", "file:///tmp/a\r\n\0"s, {"/tmp/a"}},
    {"orderAndDuplicatesKept",
     "file:///b\r\nfile:///a\r\nfile:///b\r\n",
     {"/b", "/a", "/b"}},
    {"schemeAnyCase",
     "FILE:///tmp/a\r\nFile:///tmp/b\r\nfIlE:/tmp/c\r\n",
     {"/tmp/a", "/tmp/b", "/tmp/c"}},
    {"singleSlashForm", "file:/tmp/a\r\n", {"/tmp/a"}},
    {"localhostAnyCase",
     "file://localhost/tmp/a\r\nfile://LocalHost/tmp/b\r\n",
     {"/tmp/a", "/tmp/b"}},
    {"thisHostAnyCase",
     "file://Workstation.example/tmp/a\r\nfile://workstation.EXAMPLE/tmp/b\r\n",
     {"/tmp/a", "/tmp/b"}},
    {"otherHostLeftOut",
     "file://fileserver/tmp/a\r\nfile:///tmp/b\r\nfile://Workstation/c\r\n",
     {"/tmp/b"}},
    {"hostWithoutPathLeftOut", "file://localhost\r\nfile://\r\n", {}},
    {"otherSchemesLeftOut",
     "http://example.com/tmp/a\r\nsmb://server/share\r\nfilex:///tmp/b\r\nfil:/"
     "//c\r\n",
     {}},
    {"notAbsoluteLeftOut", "file:tmp/a\r\nfile:\r\n/tmp/b\r\ntmp/c\r\n", {}},
    {"queryAndFragmentDropped",
     "file:///tmp/a?x=1\r\nfile:///tmp/b#part\r\nfile:///c?q#f\r\n",
     {"/tmp/a", "/tmp/b", "/c"}},
    {"percentDecoded",
     "file:///tmp/My%20Folder\r\nfile:///tmp/caf%C3%A9\r\nfile:///tmp/"
     "caf%c3%a9\r\n"
     "file:///tmp/100%25\r\nfile:///tmp/%23hash\r\n",
     {"/tmp/My Folder", "/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9", "/tmp/100%",
      "/tmp/#hash"}},
    {"rawBytesPassThrough",
     "file:///tmp/caf\xC3\xA9 x\r\n",
     {"/tmp/caf\xC3\xA9 x"}},
    {"malformedEscapesLeftOut",
     "file:///tmp/a%2\r\nfile:///tmp/a%\r\nfile:///tmp/a%zz\r\nfile:///tmp/"
     "%g0\r\n"
     "file:///tmp/ok\r\n",
     {"/tmp/ok"}},
    {"escapesNamingAnotherPathLeftOut",
     "file:///tmp/a%2Fb\r\nfile:///tmp/a%2fb\r\nfile:///tmp/a%00b\r\nfile:///"
     "tmp/a/b\r\n",
     {"/tmp/a/b"}},
    {"rawNulInsideLeftOut", "file:///tmp/a\0b\r\nfile:///c\r\n"s, {"/c"}},
};

class UriList : public testing::TestWithParam<UriListCase> {};

TEST_P(UriList, YieldsTheLocalPathsInOrder) {
  EXPECT_EQ(fileUrlPaths(GetParam().list, thisHost), GetParam().paths);
}

INSTANTIATE_TEST_SUITE_P(Lists, UriList, testing::ValuesIn(uriListCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST(UriListHost, UnknownHostNameAcceptsOnlyLocalForms) {
  EXPECT_EQ(
      fileUrlPaths("file:///a\r\nfile://localhost/b\r\nfile://x/c\r\n", ""),
      (std::vector<std::string>{"/a", "/b"}));
}

}  // namespace
