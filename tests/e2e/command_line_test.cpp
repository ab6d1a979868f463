// The binary as a command-line tool: -h/--help and -V/--version answer on
// standard output and exit 0, with no display to watch; any other argument
// gets the one-line usage there and exit status 64. An answer that cannot
// be written is a failure.
#include <sys/wait.h>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

const std::string usageLine =
    "Usage: drag-monitor [-h | --help | -V | --version]\n";

struct Answer {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string output;
};

// What the monitor, run with arguments and a DISPLAY with no server, wrote
// on standard output and its exit status; fails the test if it wrote on
// standard error or did not exit.
Answer answerTo(const std::vector<std::string>& arguments,
                OutputKind output = OutputKind::pipe) {
  Monitor monitor;
  MonitorSetup setup{deadDisplayName()};
  setup.arguments = arguments;
  setup.output = output;
  startMonitor(monitor, setup);
  const std::optional<int> status = waitForExit(monitor.child, lineTimeout);
  EXPECT_TRUE(status) << testing::PrintToString(arguments) << ": still running";
  EXPECT_EQ(errorText(monitor.child), "") << testing::PrintToString(arguments);
  Answer answer;
  if (status && WIFEXITED(*status)) answer.status = WEXITSTATUS(*status);
  if (output == OutputKind::pipe)
    answer.output = readBytes(monitor.child, std::size_t{1} << 20);
  return answer;
}

TEST(CommandLine, VersionIsTheProjectVersion) {
  for (const char* option : {"--version", "-V"}) {
    const Answer answer = answerTo({option});
    EXPECT_EQ(answer.status, 0) << option;
    EXPECT_EQ(answer.output, "drag-monitor " PROJECT_VERSION "\n") << option;
  }
}

TEST(CommandLine, HelpIsAUsageTextAndNoEvent) {
  for (const char* option : {"--help", "-h"}) {
    const Answer answer = answerTo({option});
    EXPECT_EQ(answer.status, 0) << option;
    const std::string& help = answer.output;
    ASSERT_FALSE(help.empty()) << option;
    EXPECT_EQ(help.rfind(usageLine, 0), 0u) << help;
    EXPECT_NE(help.find("77"), std::string::npos) << help;
    EXPECT_EQ(help.find("{\"event\""), std::string::npos) << help;
    EXPECT_EQ(help.back(), '\n');
  }
}

// Not even a "ready": the stream starts only without arguments.
TEST(CommandLine, AnyOtherArgumentGetsTheUsageLineAndStatus64) {
  const std::vector<std::vector<std::string>> cases = {
      {"--verbose"},   {"-x"},         {"--version", "--help"},
      {"-V", "extra"}, {"--help=all"}, {"file"},
      {"--"},          {""},           {"-hV"}};
  for (const std::vector<std::string>& arguments : cases) {
    const Answer answer = answerTo(arguments);
    EXPECT_EQ(answer.status, 64) << testing::PrintToString(arguments);
    EXPECT_EQ(answer.output, usageLine) << testing::PrintToString(arguments);
  }
}

// drag-monitor --version >/dev/full: the answer is lost, and the status
// must say so.
TEST(CommandLine, AnAnswerThatCannotBeWrittenIsAFailure) {
  for (const char* option : {"--version", "--help", "--unknown"}) {
    const Answer answer = answerTo({option}, OutputKind::full);
    EXPECT_EQ(answer.status, 1) << option;
  }
}

}  // namespace
}  // namespace e2e
