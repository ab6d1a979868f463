// CPU per poll of the monitor, idle (the pointer resting, then moving) and
// with the button held, side by side with two bare loops on the same CPU: one
// that only sleeps, and one that waits with ppoll on an idle X connection as
// the monitor's sleep does. Its memory after. Poll counts come from the
// stream itself: a "tick" is written every 20 idle polls and every 81 polls
// with the button held.
#include <sched.h>

#include <algorithm>

#include "bench.h"
#include "tests/support/xdotool.h"

namespace bench {
namespace {

constexpr int idlePollsPerTick = 20;
constexpr int heldPollsPerTick = 81;
constexpr int measuredTicks = 10;  // 200 idle polls (20 s), 810 held (20 s)

struct Loops {
  Child sleep, ppoll;
};

struct Sample {
  SchedStat monitor, sleepLoop, ppollLoop;
};

// CPU per wake-up of a bare loop between two samples.
double perWakeUp(const SchedStat& from, const SchedStat& to) {
  return (to.cpuSeconds - from.cpuSeconds) /
         static_cast<double>(std::max(1LL, to.timesScheduled - from.timesScheduled));
}

// CPU per poll of the monitor and per wake-up of each loop between two
// samples taken measuredTicks ticks apart.
Json compare(const Sample& from, const Sample& to, int polls) {
  const double perPoll = (to.monitor.cpuSeconds - from.monitor.cpuSeconds) / polls;
  const double sleepWakeUp = perWakeUp(from.sleepLoop, to.sleepLoop);
  const double ppollWakeUp = perWakeUp(from.ppollLoop, to.ppollLoop);
  return {{"polls", polls},
          {"monitorCpuPerPollUs", perPoll * 1e6},
          {"monitorWakeUpsPerPoll",
           static_cast<double>(to.monitor.timesScheduled - from.monitor.timesScheduled) / polls},
          {"loopCpuPerWakeUpUs", sleepWakeUp * 1e6},
          {"ratio", perPoll / sleepWakeUp},
          {"ppollLoopCpuPerWakeUpUs", ppollWakeUp * 1e6},
          {"ppollLoopToSleepLoop", ppollWakeUp / sleepWakeUp},
          {"ppollRatio", perPoll / ppollWakeUp}};
}

Sample sample(const Child& monitor, const Loops& loops) {
  return {schedStat(monitor.pid), schedStat(loops.sleep.pid), schedStat(loops.ppoll.pid)};
}

// The last CPU this process may use. The monitor and the loops it is
// compared with share it, they alone: a process that wakes on whichever
// CPU is free pays for cold caches at random, which swamps the difference
// measured.
cpu_set_t oneCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("sched_getaffinity failed");
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) last = cpu;
  }
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  CPU_SET(last, &chosen);
  return chosen;
}

void setCpus(pid_t pid, const cpu_set_t& cpus) {
  if (sched_setaffinity(pid, sizeof cpus, &cpus) != 0) fail("sched_setaffinity failed");
}

Loops startLoops(const char* seconds, const cpu_set_t& cpu) {
  Loops loops{spawn({SLEEP_LOOP_PATH, seconds}, false, false, workDir + "/tools.log"),
              spawn({PPOLL_LOOP_PATH, seconds}, false, false, workDir + "/tools.log")};
  setCpus(loops.sleep.pid, cpu);
  setCpus(loops.ppoll.pid, cpu);
  return loops;
}

void stop(Loops& loops) {
  stop(loops.sleep);
  stop(loops.ppoll);
}

}  // namespace

void measureIdleAndHeld(Child& monitor, Json& results) {
  cpu_set_t allCpus;
  CPU_ZERO(&allCpus);
  sched_getaffinity(monitor.pid, sizeof allCpus, &allCpus);
  const cpu_set_t cpu = oneCpu();
  setCpus(monitor.pid, cpu);
  const long rssAtStart = statusKib(monitor.pid, "VmRSS");

  Loops loops = startLoops("0.1", cpu);
  awaitEvent(monitor, "tick", 10);
  Sample from = sample(monitor, loops);
  for (int i = 0; i < measuredTicks; ++i) awaitEvent(monitor, "tick", 10);
  const Json idle = compare(from, sample(monitor, loops), measuredTicks * idlePollsPerTick);
  stop(loops);

  loops = startLoops("0.025", cpu);
  xdotool("mousedown");
  awaitEvent(monitor, "tick", 10);  // the tick interval that spans the press
  from = sample(monitor, loops);
  for (int i = 0; i < measuredTicks; ++i) awaitEvent(monitor, "tick", 10);
  const Json held = compare(from, sample(monitor, loops), measuredTicks * heldPollsPerTick);
  xdotool("mouseup");
  stop(loops);

  // The pointer moving with no button held, by relative XTEST motion as a
  // mouse moves it, some 150 motions a second for longer than the measure.
  loops = startLoops("0.1", cpu);
  std::vector<std::string> mover = {support::xdotoolPath};
  for (int i = 0; i < 6000; ++i) {
    mover.insert(mover.end(),
                 {"mousemove_relative", "--", i % 2 ? "-3" : "3", "0", "sleep", "0.005"});
  }
  Child moving = spawn(mover, false, false, workDir + "/tools.log");
  awaitEvent(monitor, "tick", 10);
  from = sample(monitor, loops);
  for (int i = 0; i < measuredTicks; ++i) awaitEvent(monitor, "tick", 10);
  const Json pointerMoving =
      compare(from, sample(monitor, loops), measuredTicks * idlePollsPerTick);
  stop(moving);
  stop(loops);

  const long hwm = statusKib(monitor.pid, "VmHWM");
  const long rssAtEnd = statusKib(monitor.pid, "VmRSS");
  const long anonymous = statusKib(monitor.pid, "RssAnon");
  setCpus(monitor.pid, allCpus);

  results["idle"] = idle;
  results["held"] = held;
  results["idlePointerMoving"] = pointerMoving;
  results["monitorMemory"] = {{"vmHwmKib", hwm},
                              {"vmRssKibAtStart", rssAtStart},
                              {"vmRssKibAfterIdleAndHeld", rssAtEnd},
                              {"rssAnonKibAfterIdleAndHeld", anonymous}};
  const auto describe = [](const Json& figures, const char* loop) {
    return us(figures["monitorCpuPerPollUs"].get<double>() * 1e-6) +
           " per poll = " + format("%.2f×", figures["ratio"].get<double>()) + " the bare " + loop +
           " s sleep loop (" + us(figures["loopCpuPerWakeUpUs"].get<double>() * 1e-6) +
           " per wake-up), " + format("%.2f×", figures["ppollRatio"].get<double>()) + " the bare " +
           loop + " s ppoll loop (" + us(figures["ppollLoopCpuPerWakeUpUs"].get<double>() * 1e-6) +
           "); " + format("%.2f", figures["monitorWakeUpsPerPoll"].get<double>()) +
           " wake-ups per poll";
  };
  rows.push_back(
      {"Idle CPU per poll, button up (" + std::to_string(idle["polls"].get<int>()) + " polls)",
       describe(idle, "0.1"), "≤ 1.4× the sleep loop, aim 1.3×; floor: the ppoll loop"});
  rows.push_back({"Bare 0.1 s ppoll loop on an idle X connection, per wake-up",
                  us(idle["ppollLoopCpuPerWakeUpUs"].get<double>() * 1e-6) + " = " +
                      format("%.2f×", idle["ppollLoopToSleepLoop"].get<double>()) +
                      " the bare 0.1 s sleep loop",
                  "-"});
  rows.push_back(
      {"Held-button CPU per poll (" + std::to_string(held["polls"].get<int>()) + " polls)",
       describe(held, "0.025"), "one pointer query per poll"});
  rows.push_back({"Idle CPU per poll, pointer moving with no button held (" +
                      std::to_string(pointerMoving["polls"].get<int>()) + " polls)",
                  describe(pointerMoving, "0.1"), "as idle: ≤ 1.4×, 1 wake-up per poll"});
  rows.push_back({"Peak RSS of drag-monitor after idle and held polling",
                  mib(hwm) + ", of it " + std::to_string(anonymous) + " KiB private (VmRSS " +
                      std::to_string(rssAtStart) + " → " + std::to_string(rssAtEnd) + " KiB)",
                  "≤ 3 MiB, no growth"});
}

}  // namespace bench
