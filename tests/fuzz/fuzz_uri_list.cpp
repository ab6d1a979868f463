// fileUrlPaths on arbitrary lists, and on lists built from arbitrary paths.
//
// Input: a mode byte, the host name, a NUL, then the body. Mode even: the
// body is the list itself; every path found must be absolute, free of NUL,
// and come back unchanged when written as a file URI and read again. Mode
// odd: the body's lines are paths, written out as file URIs with hosts,
// line ends and comments varied by the path's own bytes; exactly the paths
// with an accepted host must come back, in order.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/uri_list.h"

namespace {

std::string percentEncoded(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') ||
                       (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' ||
                       c == '_' || c == '~' || c == '/';
    if (plain) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 15];
    }
  }
  return encoded;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void checkFoundPaths(std::string_view list, std::string_view hostName) {
  for (const std::string& path : fileUrlPaths(list, hostName)) {
    if (path.empty() || path.front() != '/') std::abort();
    if (path.find('\0') != std::string::npos) std::abort();
    const std::vector<std::string> again =
        fileUrlPaths("file://" + percentEncoded(path) + "\r\n", hostName);
    if (again.size() != 1 || again.front() != path) std::abort();
  }
}

void checkBuiltList(std::string_view body, std::string_view hostName) {
  std::string list;
  std::vector<std::string> expected;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string path(body.substr(start, end - start));
    start = end + 1;
    // A path holds no NUL, and a decoded '/' only ever separates names.
    std::erase(path, '\0');
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    const unsigned variant = static_cast<unsigned char>(path.back());
    static const char* const hosts[] = {"", "localhost", "LOCALHOST", nullptr,
                                        "elsewhere.invalid"};
    const char* host = hosts[variant % 5];
    const bool sameHost = host == nullptr;
    const bool accepted = sameHost || host[0] == '\0' ||
                          sameIgnoringCase(host, "localhost") ||
                          sameIgnoringCase(host, hostName);
    if (variant & 8) list += "# " + path + "\r\n";
    list += (variant & 16) ? "FILE://" : "file://";
    list += sameHost ? std::string(hostName) : host;
    list += percentEncoded(path);
    list += (variant & 32) ? "\n" : "\r\n";
    if (accepted) expected.push_back(path);
  }
  if (fileUrlPaths(list, hostName) != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return 0;
  const std::string_view hostName = input.substr(0, nul);
  const std::string_view body = input.substr(nul + 1);
  if (data[0] % 2 == 0) {
    checkFoundPaths(body, hostName);
  } else {
    // Host names as a resolver gives them: no '/', '?', '#', blank or
    // control bytes.
    for (char c : hostName) {
      if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '?' ||
          c == '#' || c == '%') {
        return 0;
      }
    }
    checkBuiltList(body, hostName);
  }
  return 0;
}
