// What the macOS tests share: child processes on pipes of ours (the built
// monitor, the pasteboard writer) over tests/support, read line by line
// against deadlines, the writer's commands, and a temporary tree of files
// and folders.
#pragma once

#import <Foundation/Foundation.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"

namespace macos_tests {

using support::Clock;

// Every wait for a line or an exit: a tick is due every 2 s of polls, and a
// loaded CI machine gets five times that.
constexpr std::chrono::seconds lineTimeout{10};

inline void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A child (tests/support) with standard output and standard error on pipes
// of ours and standard input on a pipe of ours (withInput) or on
// /dev/null; killed and reaped if a test leaves it running.
struct Child {
  Child(const std::string& path, const std::vector<std::string>& arguments,
        bool withInput) {
    int childInput = -1;
    if (withInput) {
      std::tie(childInput, input) = support::cloexecPipe();
    } else {
      childInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
      require(childInput >= 0, "open /dev/null");
    }
    auto [outputEnd, childOutput] = support::cloexecPipe();
    auto [errorsEnd, childErrors] = support::cloexecPipe();
    output = outputEnd;
    errors = errorsEnd;
    support::SpawnSetup setup;
    setup.argv = {path};
    setup.argv.insert(setup.argv.end(), arguments.begin(), arguments.end());
    setup.descriptors = {{childInput, 0}, {childOutput, 1}, {childErrors, 2}};
    pid = support::spawnProcess(setup);
    for (int fd : {childInput, childOutput, childErrors}) close(fd);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (int fd : {input, output, errors}) {
      if (fd >= 0) close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Closes our end of its standard input: it reads the end of its input.
  void closeInput() { support::closeFd(input); }

  pid_t pid = -1;
  int input = -1;   // our end of its standard input, or -1
  int output = -1;  // our end of its standard output
  int errors = -1;  // our end of its standard error
  std::string pending;
};

// The child's next line, with its line feed; nullopt when none is complete
// within timeout (zero: none is there now) or its output ends first.
inline std::optional<std::string> readLine(
    Child& child, Clock::duration timeout = lineTimeout) {
  return support::readLine(child.output, child.pending, Clock::now() + timeout);
}

inline void writeLine(Child& child, const std::string& line) {
  support::writeAll(child.input, line + "\n");
}

// The child's wait status once it has exited; nullopt if it still runs
// after timeout.
inline std::optional<int> waitForExit(Child& child,
                                      Clock::duration timeout = lineTimeout) {
  const std::optional<int> status =
      support::waitForExit(child.pid, Clock::now() + timeout);
  if (status) child.pid = -1;
  return status;
}

// Everything the child wrote to standard error; call once it has exited.
inline std::string errorOutput(Child& child) {
  return support::readAll(child.errors, Clock::time_point::max());
}

inline std::string describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Ends the child from outside, as a parent does, and returns what it wrote
// to standard error.
inline std::string terminate(Child& child) {
  kill(child.pid, SIGTERM);
  if (!waitForExit(child)) throw std::runtime_error("SIGTERM ignored");
  return errorOutput(child);
}

// The absolute string of path's file URL, made by Foundation inside a pool
// of its own (a test's thread runs no run loop, and an object autoreleased
// outside any pool is a warning on standard error in some runtimes).
inline std::string fileUrl(const std::string& path, bool directory) {
  std::optional<std::string> url;
  @autoreleasepool {
    NSString* text = [NSString stringWithUTF8String:path.c_str()];
    const char* bytes = text
                            ? [NSURL fileURLWithPath:text isDirectory:directory]
                                  .absoluteString.UTF8String
                            : nullptr;
    if (bytes) url = bytes;
  }
  if (!url) throw std::runtime_error("no file URL for " + path);
  return *url;
}

// The items the writer can put on the drag pasteboard, one pasteboard item
// each, as a dragging application writes them.
using Representations = std::vector<std::pair<std::string, std::string>>;

// An NSURL made from a path.
inline nlohmann::json fileUrlItem(const std::string& path, bool directory) {
  return {{"fileUrl", path}, {"directory", directory}};
}
// The path's file reference URL (file:///.file/id=...) as the item's
// public.file-url, as Finder writes it.
inline nlohmann::json referenceUrlItem(const std::string& path) {
  return {{"referenceUrl", path}};
}
// An NSURL made from a URL string.
inline nlohmann::json webUrlItem(const std::string& url) {
  return {{"webUrl", url}};
}
// An NSString.
inline nlohmann::json textItem(const std::string& text) {
  return {{"text", text}};
}
// An NSPasteboardItem holding each (type, string) given, in order.
inline nlohmann::json typedItem(const Representations& representations) {
  return {{"strings", representations}};
}
// An NSPasteboardItem whose provider promises the types given and, when a
// reader asks, answers with the string given (answers) or never answers.
inline nlohmann::json lazyItem(const Representations& representations,
                               bool answers) {
  return {{"lazy", representations}, {"answers", answers}};
}

// An NSPasteboardItem whose provider promises the types given and answers
// with the string given only seconds after a reader has asked.
inline nlohmann::json slowItem(const Representations& representations,
                               double seconds) {
  return {{"lazy", representations}, {"answers", true}, {"delay", seconds}};
}

// What the writer put on the drag pasteboard, as it sees it.
struct Written {
  std::int64_t changeCount = 0;
  std::vector<std::string> types;  // the pasteboard's types
  std::vector<std::string> urls;   // the file URLs written, in item order
};

// The pasteboard writer (pasteboard_writer.mm), a drag source in a process
// of its own. It lives until it is destroyed, or reads the end of its input.
struct PasteboardWriter {
  PasteboardWriter() : child(PASTEBOARD_WRITER_PATH, {}, true) {}

  // Replaces the drag pasteboard's contents with items.
  Written write(const std::vector<nlohmann::json>& items) {
    const nlohmann::json reply = request({{"write", items}});
    Written written;
    written.changeCount = reply.at("changeCount").get<std::int64_t>();
    written.types = reply.at("types").get<std::vector<std::string>>();
    written.urls = reply.at("urls").get<std::vector<std::string>>();
    return written;
  }

  // Empties the drag pasteboard; returns its new change count.
  std::int64_t clear() {
    return request({{"clear", true}}).at("changeCount").get<std::int64_t>();
  }

  // The types its providers have been asked for so far, once it has said
  // so of at least atLeast of them (it says so before answering) or timeout
  // has passed, and of all it has said so of by then.
  const std::vector<std::string>& askedFor(
      std::size_t atLeast = 0, Clock::duration timeout = lineTimeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    while (asked.size() < atLeast) {
      const std::optional<std::string> line = readLine(
          child, std::max(deadline - Clock::now(), Clock::duration::zero()));
      if (!line) break;
      take(nlohmann::json::parse(*line));
    }
    while (const std::optional<std::string> line =
               readLine(child, Clock::duration::zero())) {
      take(nlohmann::json::parse(*line));
    }
    return asked;
  }

  // Sends command and returns its reply, which must come within
  // lineTimeout, notices or not.
  nlohmann::json request(const nlohmann::json& command) {
    writeLine(child, command.dump());
    const Clock::time_point deadline = Clock::now() + lineTimeout;
    for (;;) {
      const std::optional<std::string> line = readLine(
          child, std::max(deadline - Clock::now(), Clock::duration::zero()));
      if (!line) {
        throw std::runtime_error(
            "the writer did not answer " + command.dump() + " within " +
            std::to_string(lineTimeout.count()) + " s (notices meanwhile: " +
            std::to_string(asked.size()) + " types asked for in all)");
      }
      const nlohmann::json message = nlohmann::json::parse(*line);
      if (!take(message)) continue;
      if (message.contains("error")) {
        throw std::runtime_error("the writer: " +
                                 message.at("error").get<std::string>());
      }
      return message;
    }
  }

  // Records a notice; false for one, true for a reply.
  bool take(const nlohmann::json& message) {
    if (!message.contains("asked")) return true;
    asked.push_back(message.at("asked").get<std::string>());
    return false;
  }

  Child child;
  std::vector<std::string> asked;
};

// A fresh directory under the temporary directory, named by its real path
// (TMPDIR is under /var, a link to /private/var), so a URL written and the
// URL read back spell it the same way. Removed with what was made in it.
struct TemporaryTree {
  TemporaryTree() {
    const char* base = getenv("TMPDIR");
    std::string pattern = base && *base ? base : "/tmp";
    if (pattern.back() != '/') pattern += '/';
    pattern += "drag-monitor-test.XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
    char real[PATH_MAX];
    require(realpath(pattern.c_str(), real) != nullptr, "realpath " + pattern);
    root = real;
  }
  ~TemporaryTree() {
    for (auto path = made.rbegin(); path != made.rend(); ++path) {
      remove(path->c_str());
    }
    rmdir(root.c_str());
  }
  TemporaryTree(const TemporaryTree&) = delete;
  TemporaryTree& operator=(const TemporaryTree&) = delete;

  std::string folder(const std::string& name) {
    const std::string path = root + "/" + name;
    require(mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
    made.push_back(path);
    return path;
  }
  std::string file(const std::string& name) {
    const std::string path = root + "/" + name;
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    require(fd >= 0, "open " + path);
    close(fd);
    made.push_back(path);
    return path;
  }
  std::string link(const std::string& name, const std::string& target) {
    const std::string path = root + "/" + name;
    require(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
    made.push_back(path);
    return path;
  }

  std::string root;
  std::vector<std::string> made;
};

}  // namespace macos_tests
