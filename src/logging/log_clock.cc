/*
 * Gives the log chain its wall-clock time from one process-wide function pointer: a test's clock
 * when one is set, else gettimeofday turned into microseconds.
 */
#include "logging/log_clock.h"

#include <sys/time.h>

#include <atomic>

namespace tarvel {
namespace {

std::atomic<WallClockMicrosFn> g_clock{nullptr};

}  // namespace

int64_t LogClockMicros() {
  WallClockMicrosFn clock = g_clock.load(std::memory_order_acquire);
  if (clock) return clock();
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void SetLogClockForTesting(WallClockMicrosFn clock) {
  g_clock.store(clock, std::memory_order_release);
}

}  // namespace tarvel
