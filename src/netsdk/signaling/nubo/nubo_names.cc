/*
 * Turns numeric types into names by indexing constant tables, with a fallback name for values past
 * the end. The returned strings are static, so callers neither free nor copy them.
 */
#include "netsdk/signaling/nubo/nubo_names.h"

namespace qivnet {
namespace nubo {

const char* NuboTypeName(uint32_t type) {
  static const char* const kNames[] = {"CON",  "PUB",  "SUB",     "PUBU",    "SUBU",
                                       "STOP", "DISC", "HEBT",    "MTUD",    "MTUE",
                                       "CTRL", "NOTI", "UNKNOWN", "UNKNOWN", "NWRF"};
  // The type is unsigned, so one upper bound is enough: 14 gives "NWRF" and 15 the fallback.
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "UNKNOWN";
}

const char* NuboTypeLogName(uint32_t type) {
  static const char* const kNames[] = {"CON",  "PUB",  "SUB",     "PUBU",     "SUBU",
                                       "STOP", "DISC", "HEBT",    "MTUD",     "MTUE",
                                       "CTRL", "NOTI", "unknown", "ipswitch", "NWRF"};
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "unknown";
}

const char* SignalCommandName(uint32_t type) {
  // This numbering differs from the message types: 0 is "SUB" here but "CON" above, so the two
  // must not be mixed.
  static const char* const kNames[] = {"SUB",   "PUB",  "SUBU", "PUBU",   "unsub",
                                       "unpub", "NOTI", "DISC", "server", "NWRF"};
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "unknown";
}

}  // namespace nubo
}  // namespace qivnet
