// The line writer's path, compactJson then repairUtf8 and a line feed, on
// arbitrary events: the line is one compact JSON object ending in its only
// line feed, and it reads back as the event with every string repaired.
//
// Input: entries separated by 0x1E; in each, the key, 0x1F, a kind byte
// ('s' string, 'l' list, anything else integer) and the value; list items
// are separated by 0x1F; an integer is its first eight bytes, little-endian.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/monitor.h"
#include "platform/linux/json.h"

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

EventObject eventFrom(std::string_view input) {
  EventObject event;
  for (std::string_view entry : split(input, '\x1E')) {
    const std::size_t at = entry.find('\x1F');
    const std::string key(entry.substr(0, at));
    std::string_view rest = at == std::string_view::npos ? std::string_view()
                                                         : entry.substr(at + 1);
    const char kind = rest.empty() ? 's' : rest.front();
    if (!rest.empty()) rest.remove_prefix(1);
    if (kind == 's') {
      event.emplace_back(key, std::string(rest));
    } else if (kind == 'l') {
      std::vector<std::string> items;
      if (!rest.empty()) {
        for (std::string_view item : split(rest, '\x1F'))
          items.emplace_back(item);
      }
      event.emplace_back(key, std::move(items));
    } else {
      std::uint64_t bits = 0;
      std::memcpy(&bits, rest.data(), rest.size() < 8 ? rest.size() : 8);
      event.emplace_back(key, static_cast<std::int64_t>(bits));
    }
  }
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const EventObject event =
      eventFrom(std::string_view(reinterpret_cast<const char*>(data), size));
  // An event's keys are unique, also once repaired.
  std::set<std::string> keys;
  for (const auto& entry : event) {
    if (!keys.insert(repairUtf8(entry.first)).second) return 0;
  }

  const std::optional<std::string> json = compactJson(event);
  if (!json) std::abort();  // every such event can be written
  const std::string line = repairUtf8(*json) + "\n";

  // One line: the line feed is its last byte and no other control byte
  // appears anywhere.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) < 0x20) std::abort();
  }
  if (line.back() != '\n') std::abort();

  // Strict parse (ill-formed UTF-8 fails it), then compactness: the text is
  // exactly what a compact dump of what it holds gives back.
  const std::string text = line.substr(0, line.size() - 1);
  nlohmann::ordered_json parsed;
  try {
    parsed = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  if (!parsed.is_object() || parsed.size() != event.size()) std::abort();
  if (parsed.dump() != text) std::abort();

  std::size_t index = 0;
  for (const auto& [key, value] : parsed.items()) {
    const auto& [wantedKey, wantedValue] = event[index++];
    if (key != repairUtf8(wantedKey)) std::abort();
    if (const auto* string = std::get_if<std::string>(&wantedValue)) {
      if (!value.is_string() ||
          value.get<std::string>() != repairUtf8(*string)) {
        std::abort();
      }
    } else if (const auto* list =
                   std::get_if<std::vector<std::string>>(&wantedValue)) {
      if (!value.is_array() || value.size() != list->size()) std::abort();
      for (std::size_t k = 0; k < list->size(); ++k) {
        if (!value[k].is_string() ||
            value[k].get<std::string>() != repairUtf8((*list)[k])) {
          std::abort();
        }
      }
    } else {
      if (!value.is_number_integer() ||
          value.get<std::int64_t>() != std::get<std::int64_t>(wantedValue)) {
        std::abort();
      }
    }
  }
  return 0;
}
