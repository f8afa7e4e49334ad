/*
 * Builds a JSON tree from the map, copies its text into a string and frees both; a failure gives
 * "".
 */
#include "common/pusher_support/string_map_json.h"

#include "common/rtcore/rtc_base/json_value.h"

namespace avcore {

std::string StringMapToJson(const std::map<std::string, std::string>& map) {
  JsonValue* root = JsonNewObject();
  if (!root) return std::string();
  JsonObject* object = JsonValueAsObject(root);
  // Passed as C strings, so text after an embedded NUL is lost.
  for (const auto& [key, value] : map) JsonObjectSetText(object, key.c_str(), value.c_str());
  std::string result;
  if (char* text = JsonWriteToText(root)) {
    result = text;
    JsonFreeText(text);
  }
  JsonValueFree(root);
  return result;
}

}  // namespace avcore
