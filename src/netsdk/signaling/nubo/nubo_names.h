// Name tables of the signaling protocol: the APP packet name of each message type and the
// names that log lines use for message types and signaling commands.
#ifndef NETSDK_SIGNALING_NUBO_NUBO_NAMES_H_
#define NETSDK_SIGNALING_NUBO_NUBO_NAMES_H_

#include <cstdint>

namespace qivnet {
namespace nubo {

const char* NuboTypeName(uint32_t type);       // "UNKNOWN" past the table
const char* NuboTypeLogName(uint32_t type);    // "unknown" past the table
const char* SignalCommandName(uint32_t type);  // "unknown" past the table

}  // namespace nubo
}  // namespace qivnet

#endif  // NETSDK_SIGNALING_NUBO_NUBO_NAMES_H_
