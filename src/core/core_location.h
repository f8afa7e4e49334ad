// A task location with a fixed function name and the call site's "file.cc:line".
#ifndef CORE_CORE_LOCATION_H_
#define CORE_CORE_LOCATION_H_

#include "common/rtcore/rtc_base/logging.h"

#define CORE_LOCATION(function_name) \
  ::rtc::Location(function_name, ::rtc::PathBaseName(__FILE__ ":" RTC_LOG_STRINGIFY(__LINE__)))

#endif  // CORE_CORE_LOCATION_H_
