// The Linux binding's contract operations that need no X server: the signal
// disposition, standard output and its write (standard error pointed at
// /dev/null), the directory query, the JSON serialization and the exit.
#include "platform/linux/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/linux/json.h"
#include "platform/platform.h"

struct Output {
  int fd;
};

namespace {

// Nothing but the event lines may reach the parent, yet libxcb writes a
// server's refusal to descriptor 2 itself. Left as it is if /dev/null cannot
// be opened. The end-to-end tests' build keeps descriptor 2, to see any
// write of the monitor's own.
void silenceStandardError() {
#ifndef DRAG_MONITOR_KEEP_STANDARD_ERROR
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  if (null != STDERR_FILENO) {
    dup2(null, STDERR_FILENO);
    close(null);
  }
#endif
}

}  // namespace

void ignoreSignal(int signalNumber) { std::signal(signalNumber, SIG_IGN); }

Output* standardOutput() {
  static Output standardOutputHandle{STDOUT_FILENO};
  // Started with standard output closed, the next descriptor opened (the X
  // connection) would become descriptor 1 and receive the event lines. Hold
  // the slot with a read-only /dev/null instead: the first write then fails
  // and the monitor exits as for any lost output.
  if (fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
    const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder >= 0 && placeholder != STDOUT_FILENO) {
      dup2(placeholder, STDOUT_FILENO);
      close(placeholder);
    }
  }
  silenceStandardError();
  return &standardOutputHandle;
}

DirectoryAnswer directoryFlag(const std::string& url) {
  struct stat status {};
  if (stat(url.c_str(), &status) != 0) return DirectoryAnswer::failed;
  return S_ISDIR(status.st_mode) ? DirectoryAnswer::directory
                                 : DirectoryAnswer::notDirectory;
}

std::optional<std::string> serializeJson(const EventObject& event) {
  return compactJson(event);
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A non-blocking descriptor that is full: wait until it takes more.
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
    }
  }
  return true;
}

bool writeOutput(Output* output, const std::string& bytes) {
  return writeAll(output->fd, bytes);
}

void exitProcess(int status) { std::exit(status); }
