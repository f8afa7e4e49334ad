// The encoding layer's log line: "<Video:encoder> [<class>:<address>] [Tag:<tag>] " followed by
// the streamed text, emitted only when the global minimum severity admits it. `file` is the
// module's own source name, never a build path.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_ENCODER_LOG_H_
#define COMMON_VIDEO_VIDEO_ENCODER_ENCODER_LOG_H_

#include "common/rtcore/rtc_base/logging.h"

#define ENCODER_LOG(sev, file, class_name, address, tag)                         \
  RTC_LOG_IF_ENABLED(sev, file, __LINE__, ::rtc::sev)                            \
      << "<Video:"                                                               \
      << "encoder"                                                               \
      << "> [" << class_name << ":" << static_cast<const void*>(address) << "] " \
      << "[Tag:" << tag << "] "

#endif  // COMMON_VIDEO_VIDEO_ENCODER_ENCODER_LOG_H_
