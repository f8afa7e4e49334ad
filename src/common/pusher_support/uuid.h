// Random (version 4) UUIDs from the secure generator, in the canonical upper-case text form
// of 32 hexadecimal digits in groups of 8-4-4-4-12.
#ifndef COMMON_PUSHER_SUPPORT_UUID_H_
#define COMMON_PUSHER_SUPPORT_UUID_H_

#include <string>

namespace avcore {

std::string CreateUuid();

}  // namespace avcore

#endif  // COMMON_PUSHER_SUPPORT_UUID_H_
