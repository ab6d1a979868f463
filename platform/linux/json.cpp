#include "platform/linux/json.h"

#include <nlohmann/json.hpp>

std::optional<std::string> compactJson(const EventObject& event) {
  try {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& entry : event) {
      std::visit([&](const auto& value) { object[entry.first] = value; },
                 entry.second);
    }
    return object.dump(-1, ' ', false,
                       nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    return std::nullopt;
  }
}
