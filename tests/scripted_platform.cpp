#include "tests/scripted_platform.h"

#include <cstdio>
#include <new>

#include "platform/linux/json.h"

struct Output {};
struct Pasteboard {};

namespace scripted {
namespace {

Script script;
CallLog log;
std::vector<std::string> lines;
int polls = 0;
int serializations = 0;
int writes = 0;

const PollState& currentPoll() {
  const std::size_t index = static_cast<std::size_t>(polls - 1);
  return index < script.timeline.size() ? script.timeline[index]
                                        : script.timeline.back();
}

void exhaustMemoryIfScripted(const char* operation) {
  if (script.exhaustedOperations.count(operation) != 0) throw std::bad_alloc();
}

std::string formatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

void reset(Script newScript) {
  script = std::move(newScript);
  if (script.timeline.empty()) script.timeline.push_back({});
  log.clear();
  lines.clear();
  polls = serializations = writes = 0;
}

const CallLog& calls() { return log; }
std::vector<std::string> writtenLines() { return lines; }
int pollCount() { return polls; }

}  // namespace scripted

using namespace scripted;

void ignoreSignal(int signalNumber) {
  log.push_back("signal " + std::to_string(signalNumber));
}

Output* standardOutput() {
  static Output handle;
  log.push_back("standardOutput");
  return &handle;
}

Pasteboard* dragPasteboard() {
  static Pasteboard handle;
  log.push_back("dragPasteboard");
  return &handle;
}

std::int64_t changeCount(Pasteboard*) {
  log.push_back("changeCount");
  return polls == 0 ? script.startUpChangeCount : currentPoll().changeCount;
}

std::uint64_t pressedMouseButtons() {
  ++polls;
  log.push_back("buttons");
  return currentPoll().buttons;
}

void sleepForTimeInterval(double seconds) {
  log.push_back("sleep " + formatSeconds(seconds));
}

std::optional<std::vector<std::string>> pasteboardTypes(Pasteboard*) {
  log.push_back("types");
  exhaustMemoryIfScripted("types");
  return script.types;
}

std::optional<std::vector<PasteboardObject>> readFileUrls(Pasteboard*) {
  log.push_back("urls");
  exhaustMemoryIfScripted("urls");
  return script.urlObjects;
}

DirectoryAnswer directoryFlag(const std::string& url) {
  log.push_back("directory " + url);
  exhaustMemoryIfScripted("directory");
  const auto answer = script.directories.find(url);
  return answer == script.directories.end() ? DirectoryAnswer::failed
                                            : answer->second;
}

std::optional<std::string> serializeJson(const EventObject& event) {
  log.push_back("serialize");
  const int serialization = serializations++;
  if (script.exhaustedSerializations.count(serialization) != 0)
    throw std::bad_alloc();
  if (script.failingSerializations.count(serialization) != 0) {
    return std::nullopt;
  }
  const auto raw = script.rawSerializations.find(serialization);
  if (raw != script.rawSerializations.end()) return raw->second;
  return compactJson(event);
}

bool writeOutput(Output*, const std::string& bytes) {
  log.push_back("write " + bytes);
  if (script.failingWrites.count(writes++) != 0) return false;
  lines.push_back(bytes);
  return true;
}

void exitProcess(int status) {
  log.push_back("exit " + std::to_string(status));
  throw ProcessExit{status};
}
