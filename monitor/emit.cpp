#include <exception>

#include "monitor/monitor.h"

void emit(const EventObject& event) {
  std::string line;
  // Running out of memory while making the line drops the event, as a
  // failed serialization does.
  try {
    std::optional<std::string> json = serializeJson(event);
    if (!json) return;
    line = repairUtf8(*json);
    json.reset();  // a long line is not held twice
    line += '\n';
  } catch (const std::exception&) {
    return;
  }
  if (!writeOutput(output, line)) exitProcess(0);
}
