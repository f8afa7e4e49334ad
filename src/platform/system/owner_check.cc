#include "platform/system/owner_check.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

void OwnerCheckFailed(const char* file, int line, const char* what) {
  fflush(stdout);
  fprintf(stderr, "\n\n#\n# Fatal error in %s, line %d\n# %s\n#\n", file, line, what);
  fflush(stderr);
  abort();
}

}  // namespace platform
