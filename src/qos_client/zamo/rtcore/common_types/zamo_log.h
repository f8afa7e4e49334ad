// The real-time stack's log line: every line starts with "<ZAMO> "; sub-tags such as
// "[CC][PACER]" follow in the text.
//
//   ZAMO_LOG(kLogInfo) << "[CC][PACER] target " << bps;
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ZAMO_LOG_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ZAMO_LOG_H_

#include "common/rtcore/rtc_base/logging.h"

namespace rtcore_qos {
constexpr char kZamoLogPrefix[] = "<ZAMO> ";
}  // namespace rtcore_qos

#define ZAMO_LOG(sev) RTC_LOG(sev) << ::rtcore_qos::kZamoLogPrefix

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_ZAMO_LOG_H_
