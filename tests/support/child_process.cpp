#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

extern char** environ;

namespace support {

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

void systemFailure(const std::string& what) {
  throw ProcessError(what + ": " + std::strerror(errno));
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

Milliseconds remaining(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : Milliseconds(0);
}

std::pair<int, int> cloexecPipe() {
  int ends[2];
  if (pipe(ends) != 0) systemFailure("pipe");
  for (int fd : ends) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) systemFailure("fcntl");
  }
  return {ends[0], ends[1]};
}

pid_t spawnProcess(const SpawnSetup& setup) {
  // Copies above the numbers the child's descriptors are given, so a dup2
  // in the child never meets one already in place (which would keep its
  // close-on-exec flag, or be overwritten before it is copied).
  std::vector<std::pair<int, int>> moved;
  for (const auto& [ours, theirs] : setup.descriptors) {
    const int high = fcntl(ours, F_DUPFD_CLOEXEC, 64);
    if (high < 0) systemFailure("fcntl F_DUPFD_CLOEXEC");
    moved.emplace_back(high, theirs);
  }
  std::vector<std::string> arguments = setup.argv;
  std::vector<std::string> environment;
  if (setup.environment) environment = *setup.environment;
  std::vector<char*> argv = pointers(arguments);
  std::vector<char*> envp = pointers(environment);
  char** childEnvironment = setup.environment ? envp.data() : environ;
#ifdef __linux__
  const pid_t parent = getpid();
#endif

  const pid_t pid = fork();
  if (pid < 0) systemFailure("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
#endif
    for (const auto& [high, theirs] : moved) dup2(high, theirs);
    execve(argv[0], argv.data(), childEnvironment);
    _exit(127);
  }
  for (auto& [high, theirs] : moved) close(high);
  return pid;
}

std::optional<std::string> takeLine(std::string& pending) {
  const std::size_t end = pending.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string line = pending.substr(0, end + 1);
  pending.erase(0, end + 1);
  return line;
}

bool readMore(int fd, std::string& pending, Clock::time_point deadline) {
  if (fd < 0) return false;
  for (;;) {
    pollfd readable{fd, POLLIN, 0};
    const long long wait =
        std::min<long long>(remaining(deadline).count(), INT_MAX);
    const int ready = poll(&readable, 1, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) systemFailure("poll");
    if (ready == 0) {
      // poll may wake a little before the deadline.
      if (Clock::now() >= deadline) return false;
      continue;
    }
    char buffer[65536];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // A terminal's master reports EIO once the other side has closed.
    if (count <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(count));
    return true;
  }
}

std::optional<std::string> readLine(int fd, std::string& pending,
                                    Clock::time_point deadline) {
  for (;;) {
    if (std::optional<std::string> line = takeLine(pending)) return line;
    if (!readMore(fd, pending, deadline)) return std::nullopt;
  }
}

std::string readAll(int fd, Clock::time_point deadline) {
  std::string text;
  while (readMore(fd, text, deadline)) {
  }
  return text;
}

void writeAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) systemFailure("writing to a child");
    done += static_cast<std::size_t>(count);
  }
}

std::optional<int> waitForExit(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) systemFailure("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Milliseconds(10));
  }
}

}  // namespace support
