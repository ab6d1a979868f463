// The text/uri-list reader of the X11 binding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
