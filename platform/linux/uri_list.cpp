#include "platform/linux/uri_list.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

namespace {

// Blanks around a URI; NUL too, as some sources end the list with one.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' ||
         c == '\v' || c == '\0';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path, or nothing when an escape is malformed or would put a
// NUL or a '/' into the path (either would name a different item).
std::optional<std::string> percentDecoded(std::string_view path) {
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '%') {
      if (path.size() - i < 3) return std::nullopt;
      const int high = hexValue(path[i + 1]);
      const int low = hexValue(path[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      if (c == '/') return std::nullopt;
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    decoded.push_back(c);
  }
  return decoded;
}

std::optional<std::string> localPath(std::string_view uri,
                                     std::string_view hostName) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size() ||
      !equalsIgnoringCase(uri.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(scheme.size());
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.substr(0, 2) == "//") {
    const std::size_t pathStart = rest.find('/', 2);
    if (pathStart == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(2, pathStart - 2);
    if (!host.empty() && !equalsIgnoringCase(host, "localhost") &&
        !equalsIgnoringCase(host, hostName)) {
      return std::nullopt;
    }
    rest.remove_prefix(pathStart);
  } else if (rest.empty() || rest.front() != '/') {
    return std::nullopt;
  }
  return percentDecoded(rest);
}

}  // namespace

std::vector<std::string> fileUrlPaths(std::string_view uriList,
                                      std::string_view hostName) {
  std::vector<std::string> paths;
  while (!uriList.empty()) {
    const std::size_t lineEnd = uriList.find('\n');
    const std::string_view line = trimmed(uriList.substr(0, lineEnd));
    uriList.remove_prefix(lineEnd == std::string_view::npos ? uriList.size()
                                                            : lineEnd + 1);
    if (line.empty() || line.front() == '#') continue;
    if (auto path = localPath(line, hostName))
      paths.push_back(std::move(*path));
  }
  return paths;
}

std::size_t uriListLineCount(std::string_view uriList) {
  const auto feeds = std::count(uriList.begin(), uriList.end(), '\n');
  return static_cast<std::size_t>(feeds) +
         (!uriList.empty() && uriList.back() != '\n' ? 1 : 0);
}

std::string localHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::vector<PasteboardObject> fileUrlObjects(std::string uriList) {
  std::vector<std::string> paths = fileUrlPaths(uriList, localHostName());
  uriList = std::string();
  std::vector<PasteboardObject> objects;
  objects.reserve(paths.size());
  for (std::string& path : paths)
    objects.push_back(PasteboardObject{true, std::move(path)});
  return objects;
}
