// Frame-rate limiting of the extension's video: a frame is kept when it is due. The flexible
// form (the extension's) tolerates a frame up to 33 ms early (100 ms from 30 fps on) and
// catches up after a gap; the strict one keeps frames on a fixed grid. Frame rates outside
// 1..1000 keep everything.
//
// Threads: not thread-safe; the extension calls it under its lock.
#ifndef SCREENSHARE_QIV_FRAMERATE_CONTROLLER_H_
#define SCREENSHARE_QIV_FRAMERATE_CONTROLLER_H_

#include <cstdint>

class QivFramerateController {
 public:
  bool keepFrameStrict(int32_t fps);
  bool keepFrameFlexible(int32_t fps);
  bool keepFrameStrict(int32_t fps, int64_t in_timestamp_ms);
  bool keepFrameFlexible(int32_t fps, int64_t in_timestamp_ms);

  int64_t next_frame_timestamp_ms_ = 0;  // 0: not started
};

// The monotonic clock.
class QivTimeUtils {
 public:
  static int64_t SystemTimeNanos();
  static int64_t TimeMillis() { return SystemTimeNanos() / 1000000; }
};

// Memory and CPU of the extension's process.
class QivDeviceUtils {
 public:
  static bool isIPhone6AndHigher() { return false; }
  // MiB kept free below the 50 MiB budget.
  static double memoryThreshold() { return 10.0; }
  // The process's own (anonymous resident) memory in MiB; 2^63 when it cannot be read, so a
  // failing query counts as pressure.
  static double memoryFootprint();
  // CPU use of the process in percent.
  static double cpuUsage();
};

#endif  // SCREENSHARE_QIV_FRAMERATE_CONTROLLER_H_
