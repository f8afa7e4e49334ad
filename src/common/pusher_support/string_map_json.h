// Turns a string map into one compact JSON object of string members, in key order.
#ifndef COMMON_PUSHER_SUPPORT_STRING_MAP_JSON_H_
#define COMMON_PUSHER_SUPPORT_STRING_MAP_JSON_H_

#include <map>
#include <string>

namespace avcore {

// A value that is not valid UTF-8 is left out; an empty map gives "{}".
std::string StringMapToJson(const std::map<std::string, std::string>& map);

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_STRING_MAP_JSON_H_
