// The cost of writing one event line with the shipped writer: serialization,
// repair and one write(2). Run with standard output on /dev/null.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "monitor/monitor.h"

namespace {

EventObject named(const char* name) { return {{"event", std::string(name)}}; }

EventObject dragStart(std::vector<std::string> types, std::int64_t folders) {
  return {{"event", std::string("drag-start")}, {"types", std::move(types)}, {"folders", folders}};
}

std::vector<std::string> manyTypes(int count) {
  std::vector<std::string> types;
  for (int i = 0; i < count; ++i) {
    types.push_back("application/x-type-" + std::to_string(i));
  }
  return types;
}

void emitEvent(benchmark::State& state, const EventObject& event) {
  output = standardOutput();
  for (auto _ : state) emit(event);
  state.SetItemsProcessed(state.iterations());
}

// What a file manager offers for a drag of files.
const std::vector<std::string> fileManagerTypes{
    "x-special/gnome-icon-list", "text/uri-list", "UTF8_STRING", "COMPOUND_TEXT", "TEXT", "STRING",
    "text/plain;charset=utf-8",  "text/plain"};

}  // namespace

BENCHMARK_CAPTURE(emitEvent, ready, named("ready"));
BENCHMARK_CAPTURE(emitEvent, tick, named("tick"));
BENCHMARK_CAPTURE(emitEvent, drag_end, named("drag-end"));
BENCHMARK_CAPTURE(emitEvent, drag_start, dragStart(fileManagerTypes, 2));
BENCHMARK_CAPTURE(emitEvent, drag_start_1000_types, dragStart(manyTypes(1000), 0));

BENCHMARK_MAIN();
