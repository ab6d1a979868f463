// The binary as a command-line tool: --help and --version answer on
// standard output and exit 0, with no display to watch; other arguments
// are ignored and the stream starts as without any.
#include <sys/wait.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

// All the monitor wrote on standard output when run with option and no
// DISPLAY; fails the test unless it exited 0 with nothing on standard error.
std::string answerTo(const std::string& option) {
  Monitor monitor;
  MonitorSetup setup{std::nullopt};
  setup.arguments = {option};
  startMonitor(monitor, setup);
  const std::optional<int> status = waitForExit(monitor.child, lineTimeout);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << option << ": wait status " << status.value_or(-1);
  EXPECT_EQ(errorText(monitor.child), "") << option;
  return readBytes(monitor.child, std::size_t{1} << 20);
}

TEST(CommandLine, VersionIsTheProjectVersion) {
  EXPECT_EQ(answerTo("--version"), "drag-monitor " PROJECT_VERSION "\n");
}

TEST(CommandLine, HelpIsAUsageTextAndNoEvent) {
  const std::string help = answerTo("--help");
  ASSERT_FALSE(help.empty());
  EXPECT_EQ(help.rfind("Usage: drag-monitor [--help | --version]\n", 0), 0u)
      << help;
  EXPECT_EQ(help.find("{\"event\""), std::string::npos) << help;
  EXPECT_EQ(help.back(), '\n');
}

TEST(CommandLine, OtherArgumentsAreIgnored) {
  Monitor monitor;
  MonitorSetup setup{deadDisplayName()};
  setup.arguments = {"--verbose", "--version"};
  startMonitor(monitor, setup);
  ASSERT_EQ(readLine(monitor.child), readyLine);
  ASSERT_EQ(readLine(monitor.child), tickLine);
  terminate(monitor.child);
  EXPECT_EQ(errorText(monitor.child), "");
}

}  // namespace
}  // namespace e2e
