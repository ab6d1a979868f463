// Child processes for the tests and the bench, on Linux and macOS: started
// with the descriptors they are given, lines read from their pipes against
// deadlines, and their exits waited for within a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace support {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

// What the functions here throw when the system refuses them.
struct ProcessError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws ProcessError naming what failed and errno's text.
[[noreturn]] void systemFailure(const std::string& what);

// Closes fd if open and marks it closed (-1).
void closeFd(int& fd);

// The time left until deadline, zero once it has passed.
Milliseconds remaining(Clock::time_point deadline);

// A pipe whose ends are both closed on exec: {read end, write end}.
std::pair<int, int> cloexecPipe();

struct SpawnSetup {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // The whole environment as "NAME=value"; nullopt: this process's own.
  std::optional<std::vector<std::string>> environment;
  // Our descriptors and the numbers they get in the child; no other of ours
  // stays open in it. The caller still owns (and closes) its descriptors.
  std::vector<std::pair<int, int>> descriptors;
};

// Forks and executes setup.argv; on Linux the child is killed when this
// process dies, so nothing outlives a killed test. A program that cannot be
// executed exits with status 127.
pid_t spawnProcess(const SpawnSetup& setup);

// Takes the first complete line, with its line feed, off pending.
std::optional<std::string> takeLine(std::string& pending);
// Appends what fd has to pending, waiting until deadline for it; false when
// the output has ended or nothing came in time.
bool readMore(int fd, std::string& pending, Clock::time_point deadline);
// The next line from fd (pending holds what was read past the last one),
// with its line feed; nullopt if none is complete by deadline or fd ends.
std::optional<std::string> readLine(int fd, std::string& pending,
                                    Clock::time_point deadline);
// Everything fd writes until it ends or deadline passes.
std::string readAll(int fd, Clock::time_point deadline);
// Writes all of bytes to fd.
void writeAll(int fd, const std::string& bytes);

// pid's wait status once it has exited; nullopt if it still runs at
// deadline.
std::optional<int> waitForExit(pid_t pid, Clock::time_point deadline);

}  // namespace support
