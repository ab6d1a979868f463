#include "monitor/monitor.h"

void emit(const EventObject& event) {
  std::optional<std::string> json = serializeJson(event);
  if (!json) return;
  std::string line = repairUtf8(*json);
  line += '\n';
  if (!writeOutput(output, line)) exitProcess(0);
}
