// The monitor without an X server, and across the loss and return of one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tests/e2e/harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

struct DisplayCase {
  const char* name;
  std::optional<std::string> (*display)();
};

// No display named at all: there is nothing the monitor could ever watch.
// It ends at once with the status its parent tells apart from every other
// end, and writes nothing, on either output.
class NoDisplay : public testing::TestWithParam<DisplayCase> {};

TEST_P(NoDisplay, ExitsWithStatus69AndWritesNothing) {
  Monitor monitor;
  startMonitor(monitor, MonitorSetup{GetParam().display()});
  const std::optional<int> status = waitForExit(monitor.child, lineTimeout);
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 69)
      << "wait status " << *status;
  EXPECT_EQ(readBytes(monitor.child, std::size_t{1} << 20), "");
  EXPECT_EQ(errorText(monitor.child), "");
}

INSTANTIATE_TEST_SUITE_P(
    Displays, NoDisplay,
    testing::Values(
        DisplayCase{"unset", [] { return std::optional<std::string>(); }},
        DisplayCase{"empty", [] { return std::optional<std::string>(""); }},
        DisplayCase{"notADisplayName",
                    [] { return std::optional<std::string>("not a display"); }},
        DisplayCase{"noDisplayNumber",
                    [] { return std::optional<std::string>("localhost:"); }}),
    [](const testing::TestParamInfo<DisplayCase>& info) {
      return info.param.name;
    });

// A display that is named but has no server (yet): the monitor runs, ticks
// and tries again later.
TEST(WithoutServer, WritesReadyAndTicksAndNothingElse) {
  Monitor monitor;
  startMonitor(monitor, MonitorSetup{deadDisplayName()});
  ASSERT_EQ(readBytes(monitor.child, readyLine.size()), readyLine);
  expectTicks(monitor, 2);
  terminate(monitor.child);
  EXPECT_EQ(errorText(monitor.child), "");
}

// Listens where the X server of a display would, and closes every
// connection at once, as a server that is going down does.
struct ClosingListener {
  explicit ClosingListener(int display) {
    filePath = "/tmp/.X11-unix/X" + std::to_string(display);
    // Linux clients try the abstract name first, then the file.
    fds[0] = listenAt(std::string(1, '\0') + filePath);
    fds[1] = listenAt(filePath);
    if (fds[0] < 0 && fds[1] < 0) {
      throw HarnessError("cannot listen on " + filePath + ": " +
                         std::strerror(errno));
    }
    acceptor = std::thread([this] {
      while (!stopping) {
        pollfd listening[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(listening, 2, 50) <= 0) continue;
        for (const pollfd& one : listening) {
          if ((one.revents & POLLIN) == 0) continue;
          const int connection =
              accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (connection < 0) continue;
          close(connection);
          ++connections;
        }
      }
    });
  }
  ~ClosingListener() {
    stopping = true;
    acceptor.join();
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) {
      close(fds[1]);
      unlink(filePath.c_str());
    }
  }
  // A listening socket at path, or -1.
  static int listenAt(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, 16) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  int fds[2] = {-1, -1};
  std::string filePath;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::thread acceptor;
};

TEST(ClosingServer, IsTriedAgainAtMostEveryTwoSeconds) {
  const std::string display = deadDisplayName();
  ClosingListener listener(std::stoi(display.substr(1)));
  const Clock::time_point started = Clock::now();
  Monitor monitor;
  startMonitor(monitor, MonitorSetup{display});
  ASSERT_EQ(readLine(monitor.child), readyLine);
  expectTicks(monitor, 4);
  const double seconds =
      std::chrono::duration<double>(Clock::now() - started).count();
  const int connections = listener.connections;
  EXPECT_GE(connections, 2) << "the monitor gave up on the display";
  EXPECT_LE(connections, static_cast<int>(seconds / 2) + 1)
      << "too many attempts in " << seconds << " s";
  EXPECT_EQ(errorText(monitor.child), "");
}

// Presses and takes ownership until the monitor reports a drag, as it may
// take a few seconds to connect to a server that has just started.
void expectDragsReportedAgain(Monitor& monitor, const XServer& server) {
  DragSource source;
  startDragSource(source, server, {"--types", "text/x-after-restart"});
  const Clock::time_point deadline = Clock::now() + Milliseconds(30000);
  while (Clock::now() < deadline) {
    pressButton(server);
    sleepFor(Milliseconds(300));
    sendCommand(source, "own", "owned");
    std::optional<Event> start = nextDragEvent(monitor, Milliseconds(2000));
    releaseButton(server);
    // A drag-start that comes just too late for the wait still counts.
    if (!start) start = nextDragEvent(monitor, Milliseconds(1000));
    if (!start) continue;
    ASSERT_EQ(start->name, "drag-start") << start->line;
    EXPECT_EQ(typesOf(*start),
              std::vector<std::string>{"text/x-after-restart"});
    const std::optional<Event> end = nextDragEvent(monitor);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->line, dragEndLine);
    return;
  }
  ADD_FAILURE() << "no drag reported after the server came back";
}

// Starts the server again: the monitor reconnects, reports drags, keeps
// ticking and says nothing.
void expectBackAfterRestart(Monitor& monitor, XServer& server) {
  restartXServer(server);
  expectDragsReportedAgain(monitor, server);
  expectTicks(monitor, 1);
  EXPECT_FALSE(waitForExit(monitor.child, Milliseconds(0)));
  EXPECT_EQ(errorText(monitor.child), "");
}

// What is going on when the server goes away.
enum class ServerGoes { atStart, whileIdle, duringPress, duringConversion };

class ServerLoss : public testing::TestWithParam<ServerGoes> {};

TEST_P(ServerLoss, MonitorKeepsTickingAndReportsDragsOnceTheServerIsBack) {
  XServer server;
  startXServerForRestart(server);
  Monitor monitor;
  DragSource silent;
  if (GetParam() == ServerGoes::atStart) {
    stopXServer(server, SIGTERM);
    startMonitor(monitor, MonitorSetup{server.name()});
    ASSERT_EQ(readLine(monitor.child), readyLine);
  } else {
    startMonitor(monitor, server);
    ASSERT_EQ(readLine(monitor.child), readyLine);
    if (GetParam() == ServerGoes::duringPress) {
      pressButton(server);
      awaitInputTaken(monitor);
    } else if (GetParam() == ServerGoes::duringConversion) {
      startDragSource(silent, server,
                      {"--mode", "silent", "--types", "text/uri-list"});
      pressButton(server);
      awaitInputTaken(monitor);
      sendCommand(silent, "own", "owned");
      awaitSourceLine(silent, "request");
    }
    stopXServer(server, SIGKILL);
  }
  if (GetParam() == ServerGoes::duringConversion) {
    // The drag was seen; what the source never said is simply absent.
    const std::optional<Event> start = nextDragEvent(monitor);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->name, "drag-start");
    EXPECT_EQ(typesOf(*start), std::vector<std::string>{});
    EXPECT_EQ(start->json.value("folders", -1), 0);
    const std::optional<Event> end = nextDragEvent(monitor);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->line, dragEndLine);
  }
  expectTicks(monitor, 2);

  expectBackAfterRestart(monitor, server);
}

// After the restart the server has no XInput (the event pump between it and
// the monitor hides the extension, which Xvfb cannot leave out): what was
// learnt of the old server's raw button events must not outlive it, or no
// press is seen again.
TEST(ServerBackWithoutXInput, ReportsDragsFromQueriedButtons) {
  XServer server;
  startXServerForRestart(server);
  EventPump pump;
  startEventPump(pump, server);
  Monitor monitor;
  startMonitor(monitor, MonitorSetup{pump.display});
  ASSERT_EQ(readLine(monitor.child), readyLine);
  hideExtension(pump, "XInputExtension");
  stopXServer(server, SIGKILL);
  expectTicks(monitor, 2);

  expectBackAfterRestart(monitor, server);
}

// Standard error: the shipped monitor points it at /dev/null once its
// output is set up, so that nothing a library writes there reaches the
// parent; the tests' build keeps it, to show any write of its own.
TEST(StandardError, ShippedMonitorPointsItAtDevNull) {
  XServer server;
  startXServer(server);
  for (const bool shipped : {true, false}) {
    Monitor monitor;
    MonitorSetup setup{server.name()};
    setup.shipped = shipped;
    startMonitor(monitor, setup);
    ASSERT_EQ(readLine(monitor.child), readyLine);
    char target[4096] = {};
    const std::string link =
        "/proc/" + std::to_string(monitor.child.pid) + "/fd/2";
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    ASSERT_GT(length, 0) << link;
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(length)),
              shipped ? "/dev/null" : monitor.child.errorPath);
    terminate(monitor.child);
  }
}

// An Xauthority file of one MIT-MAGIC-COOKIE-1 entry for any display
// (family FamilyWild), as both Xvfb -auth and the clients read it.
void writeAuthority(const std::string& path, unsigned char cookieByte) {
  std::string entry;
  const auto field = [&entry](const std::string& bytes) {
    entry += static_cast<char>(bytes.size() >> 8);
    entry += static_cast<char>(bytes.size() & 0xff);
    entry += bytes;
  };
  entry += "\xff\xff";
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field(std::string(16, static_cast<char>(cookieByte)));
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr ||
      std::fwrite(entry.data(), 1, entry.size(), file) != entry.size() ||
      std::fclose(file) != 0) {
    throw HarnessError("cannot write " + path);
  }
}

// A server that asks for a cookie, and a monitor whose XAUTHORITY holds
// another one (or names no file at all), as for a service started outside
// the login session.
struct Refusal {
  TempDir files;
  std::string serverCookies = files.path + "/server";
  std::string monitorCookies = files.path + "/monitor";
  Refusal() {
    writeAuthority(serverCookies, 0x5a);
    writeAuthority(monitorCookies, 0xa5);
  }
  MonitorSetup monitorSetup(const XServer& server, bool shipped) const {
    MonitorSetup setup{server.name()};
    setup.shipped = shipped;
    setup.environment = {{"XAUTHORITY", monitorCookies}};
    return setup;
  }
};

// What the server does before it refuses the monitor for the first time.
enum class BeforeRefusal { nothing, absentAtStart };

struct RefusalCase {
  const char* name;
  BeforeRefusal before;
  bool shipped;
};

class RefusedAtFirst : public testing::TestWithParam<RefusalCase> {};

// Waiting will not bring the cookie: the monitor ends at once, with a
// status of its own, and says nothing (libxcb writes the server's reason
// on descriptor 2, which must not reach the parent even where it is kept).
TEST_P(RefusedAtFirst, ExitsWithStatus77AndWritesNothing) {
  const RefusalCase& test = GetParam();
  Refusal refusal;
  XServer server;
  server.extraArguments = {"-auth", refusal.serverCookies};
  Monitor monitor;
  if (test.before == BeforeRefusal::absentAtStart) {
    startXServerForRestart(server);
    stopXServer(server, SIGTERM);
    startMonitor(monitor, refusal.monitorSetup(server, test.shipped));
    ASSERT_EQ(readLine(monitor.child), readyLine);
    restartXServer(server);
  } else {
    startXServer(server);
    startMonitor(monitor, refusal.monitorSetup(server, test.shipped));
  }
  const std::optional<int> status = waitForExit(monitor.child, lineTimeout);
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 77)
      << "wait status " << *status;
  // Ticks only while there was no server.
  std::string output = readBytes(monitor.child, std::size_t{1} << 20);
  while (output.rfind(tickLine, 0) == 0) output.erase(0, tickLine.size());
  EXPECT_EQ(output, "");
  EXPECT_EQ(errorText(monitor.child), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAtFirst,
    testing::Values(
        RefusalCase{"atStart", BeforeRefusal::nothing, true},
        RefusalCase{"atStartStandardErrorKept", BeforeRefusal::nothing, false},
        RefusalCase{"onceTheServerComes", BeforeRefusal::absentAtStart, false}),
    [](const testing::TestParamInfo<RefusalCase>& info) {
      return info.param.name;
    });

// A server that accepted the monitor, restarted with a cookie the monitor
// lacks (it may be renewed, as at a new login): the monitor keeps ticking,
// trying again, silent, and reports drags once the server takes it again.
TEST(RefusedAfterRestart, KeepsTryingSilentlyAndReportsDragsOnceAccepted) {
  for (const bool shipped : {true, false}) {
    Refusal refusal;
    XServer server;
    startXServerForRestart(server);
    Monitor monitor;
    startMonitor(monitor, refusal.monitorSetup(server, shipped));
    ASSERT_EQ(readLine(monitor.child), readyLine);
    stopXServer(server, SIGTERM);
    server.extraArguments = {"-auth", refusal.serverCookies};
    restartXServer(server);
    // Every 2 s an attempt: four ticks see at least one refusal.
    expectTicks(monitor, 4);
    EXPECT_FALSE(waitForExit(monitor.child, Milliseconds(0)));
    EXPECT_EQ(errorText(monitor.child), "") << "shipped: " << shipped;
    stopXServer(server, SIGTERM);
    server.extraArguments = {};
    expectBackAfterRestart(monitor, server);
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, ServerLoss,
                         testing::Values(ServerGoes::atStart,
                                         ServerGoes::whileIdle,
                                         ServerGoes::duringPress,
                                         ServerGoes::duringConversion),
                         [](const testing::TestParamInfo<ServerGoes>& info) {
                           switch (info.param) {
                             case ServerGoes::atStart:
                               return "atStart";
                             case ServerGoes::whileIdle:
                               return "whileIdle";
                             case ServerGoes::duringPress:
                               return "duringPress";
                             case ServerGoes::duringConversion:
                               return "duringConversion";
                           }
                           return "unknown";
                         });

}  // namespace
}  // namespace e2e
