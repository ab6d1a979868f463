#include "platform/linux/posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

void ignoreInterrupt(int) {}

// Installs a handler without SA_RESTART, so blocking calls see EINTR.
void interruptWith(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = ignoreInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(signalNumber, &action, nullptr);
}

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 + i / 4096);
  return bytes;
}

// Reads the pipe to its end in small, slow pieces.
std::string drainSlowly(int fd) {
  std::string received;
  char buffer[3000];
  for (int round = 0;; ++round) {
    if (round % 16 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    if (n == 0) return received;
    if (n < 0 && errno != EINTR) return received;
  }
}

struct WriteCase {
  const char* name;
  bool nonBlocking;
  bool interrupted;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteAll : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteAll, DeliversEveryByteInOrderThroughASmallPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  if (GetParam().nonBlocking) {
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  }
  const std::string bytes = pattern(1 << 20);
  std::string received;
  std::thread reader([&] { received = drainSlowly(fds[0]); });

  std::atomic<bool> done{false};
  bool ok = false;
  std::thread writer([&] {
    ok = writeAll(fds[1], bytes);
    done = true;
  });
  if (GetParam().interrupted) {
    interruptWith(SIGUSR1);
    while (!done) {
      pthread_kill(writer.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  writer.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_TRUE(ok);
  EXPECT_EQ(received.size(), bytes.size());
  EXPECT_TRUE(received == bytes);
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteAll,
                         testing::Values(WriteCase{"Blocking", false, false},
                                         WriteCase{"NonBlocking", true, false},
                                         WriteCase{"Interrupted", false, true},
                                         WriteCase{"NonBlockingInterrupted",
                                                   true, true}),
                         [](const testing::TestParamInfo<WriteCase>& info) {
                           return info.param.name;
                         });

TEST(WriteAllFailure, ClosedReaderIsAFailureNotASignal) {
  ignoreSignal(SIGPIPE);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_FALSE(writeAll(fds[1], "{\"event\":\"tick\"}\n"));
  close(fds[1]);
}

TEST(StandardOutput, ClosedAtStartFailsTheWriteAndKeepsItsDescriptor) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(STDOUT_FILENO);
    Output* output = standardOutput();
    // A descriptor opened afterwards must not take the place of standard
    // output, and writing the line must fail.
    int fds[2];
    const bool pipeOk = pipe(fds) == 0;
    const bool slotKept =
        pipeOk && fds[0] != STDOUT_FILENO && fds[1] != STDOUT_FILENO;
    const bool writeFailed = !writeOutput(output, "{\"event\":\"ready\"}\n");
    _exit(slotKept && writeFailed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DirectoryFlag, AnswersFromTheFileSystem) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() /
                        ("drag-monitor-tree-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "folder");
  fs::create_directories(root / "caf\xC3\xA9 with space");
  std::ofstream(root / "file.txt") << "x";
  fs::create_directory_symlink(root / "folder", root / "link-to-folder");
  fs::create_symlink(root / "file.txt", root / "link-to-file");
  fs::create_symlink(root / "missing", root / "dangling");

  const std::pair<const char*, DirectoryAnswer> cases[] = {
      {"folder", DirectoryAnswer::directory},
      {"caf\xC3\xA9 with space", DirectoryAnswer::directory},
      {"file.txt", DirectoryAnswer::notDirectory},
      {"link-to-folder", DirectoryAnswer::directory},
      {"link-to-file", DirectoryAnswer::notDirectory},
      {"dangling", DirectoryAnswer::failed},
      {"missing", DirectoryAnswer::failed},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(directoryFlag((root / name).string()), expected) << name;
  }
  fs::remove_all(root);
}

}  // namespace
