/*
 * Decides frame by frame whether to keep it, by comparing the time with a single due time that
 * both forms share and move on.
 */
#include "screenshare/qiv_framerate_controller.h"

#include <time.h>

#include <cstdlib>

#include "platform/system/process_usage.h"

bool QivFramerateController::keepFrameStrict(int32_t fps) {
  return keepFrameStrict(fps, QivTimeUtils::TimeMillis());
}

bool QivFramerateController::keepFrameFlexible(int32_t fps) {
  return keepFrameFlexible(fps, QivTimeUtils::TimeMillis());
}

bool QivFramerateController::keepFrameStrict(int32_t fps, int64_t now) {
  if (fps < 1 || fps > 1000) return true;
  const int64_t interval = 1000 / fps;
  int64_t& due = next_frame_timestamp_ms_;
  // Within two intervals of the due time the grid holds, so early frames are dropped; further off,
  // it restarts half an interval from now.
  if (due != 0 && std::llabs(due - now) < 2 * interval) {
    if (due > now) return false;
    due += interval;
    return true;
  }
  due = now + interval / 2;
  return true;
}

bool QivFramerateController::keepFrameFlexible(int32_t fps, int64_t now) {
  if (fps < 1 || fps > 1000) return true;
  const int64_t interval = 1000 / fps;
  int64_t& due = next_frame_timestamp_ms_;
  if (due == 0) {
    due = now + interval / 2;
    return true;
  }
  const int64_t d = due - now;
  if (d >= 0) {
    // At 15 fps a frame 20 ms early is kept and moves the due time on by 66 ms; one 40 ms early is
    // dropped.
    if (d >= (fps < 30 ? 33 : 100)) return false;
    due += interval;
    return true;
  }
  // Lateness below 100 ms keeps the grid, so the following frames may come sooner.
  if (d >= -99) {
    due += interval;
    return true;
  }
  due = now + interval / 2;
  return true;
}

int64_t QivTimeUtils::SystemTimeNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double QivDeviceUtils::memoryFootprint() {
  const int64_t bytes = platform::AnonymousResidentBytes();
  if (bytes < 0) return 9223372036854775808.0;
  return static_cast<double>(bytes) / 1024 / 1024;
}

double QivDeviceUtils::cpuUsage() { return platform::ProcessCpuPercent(); }
