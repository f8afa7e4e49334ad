#include "platform/system/owner_check.h"

#include <cstdlib>
#include <cstring>

#include "platform/system/platform_log.h"

namespace platform {

void OwnerCheckFailed(const char* file, int line, const char* what) {
  // Through the kit's log, never the host's console; the caller's file by its name alone.
  const char* slash = std::strrchr(file, '/');
  LogFormat(LogLevel::kError, "owner_check.cc", __LINE__, "OwnerCheck",
            "Fatal error in %s, line %d: %s", slash ? slash + 1 : file, line, what);
  abort();
}

}  // namespace platform
