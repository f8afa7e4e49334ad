// Result codes of the micro core, its message centre, the serial task queues and the
// dispatcher. 0 is success everywhere.
#ifndef CORE_CORE_ERRORS_H_
#define CORE_CORE_ERRORS_H_

#include <cstdint>

namespace avcore {

constexpr int32_t kCoreOk = 0;
// Refused: a duplicate link, or a task dropped at a queue cap or by a stopped thread.
constexpr int32_t kErrCoreRefused = -1;
// An empty pointer (plugin, link, data, message) or plugin id 0 given to the core.
constexpr int32_t kErrCoreEmptyPointer = static_cast<int32_t>(0x80000066);
// An empty pointer given to the message centre.
constexpr int32_t kErrCoreMsgCenterEmptyPointer = static_cast<int32_t>(0x80000102);
// The queue, plugin, message centre or dispatcher is stopped or gone.
constexpr int32_t kErrCoreStopped = static_cast<int32_t>(0x800003e9);
// No such link or looper.
constexpr int32_t kErrCoreNotFound = static_cast<int32_t>(0x800003ea);

}  // namespace avcore

#endif  // CORE_CORE_ERRORS_H_
