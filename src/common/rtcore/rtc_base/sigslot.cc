#include "common/rtcore/rtc_base/sigslot.h"
