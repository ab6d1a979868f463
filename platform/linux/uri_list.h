// The text/uri-list reader of the Linux bindings (X11 and GNOME Shell).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// A text/uri-list larger than this is not taken: some 100,000 files of
// long paths fit, and the memory a source can make the monitor spend on the
// list and its paths stays some tens of MiB. Each line may cost a path and a
// directory query: the lines are bounded in number as well.
inline constexpr std::size_t uriListSizeLimit = std::size_t{8} << 20;
inline constexpr std::size_t uriListLineLimit = 200000;

// The number of lines of uriList, a last line without a line feed included.
std::size_t uriListLineCount(std::string_view uriList);

// This machine's host name, as file URIs name it; empty when unknown.
std::string localHostName();

// The local paths named by the file URIs of uriList, in list order,
// percent-decoded. Lines end with CRLF or a bare LF (the last one may lack
// it); blank lines and '#' comment lines are skipped and blanks around a URI
// are ignored. A URI counts when its scheme is "file" (any case), it has the
// form file:///p, file://host/p or file:/p, and its host is empty,
// "localhost" (any case) or hostName (any case). A query or fragment is
// dropped. Left out: every other URI, and a path whose escapes are
// malformed or decode to NUL or '/'. Never fails; linear in the input.
std::vector<std::string> fileUrlPaths(std::string_view uriList,
                                      std::string_view hostName);

// The objects readFileUrls() answers for uriList: its local paths, as
// fileUrlPaths() finds them for this machine's host name. The list is freed
// before the objects are made.
std::vector<PasteboardObject> fileUrlObjects(std::string uriList);
