/*
 * Turns the platform's tick counter into monotonic times and reads the wall clock. The monotonic
 * functions all go through HostTickNanos, and coarser units drop the remainder.
 */
#include "common/rtcore/rtc_base/time_utils.h"

#include <sys/time.h>

#include <atomic>

#include "platform/system/monotonic_clock.h"

namespace rtc {
namespace {

// The host time base; a zero denominator means not fetched yet. Fetching twice is harmless.
std::atomic<uint32_t> g_timebase_numerator{0};
std::atomic<uint32_t> g_timebase_denominator{0};

}  // namespace

uint64_t HostTickNanos() {
  uint32_t denominator = g_timebase_denominator.load(std::memory_order_acquire);
  if (denominator == 0) {
    const platform::Timebase timebase = platform::AbsoluteTimebase();
    // The numerator goes first: the release store of the denominator publishes it, so a thread
    // that loads a non-zero denominator with acquire also sees the numerator.
    g_timebase_numerator.store(timebase.numerator, std::memory_order_relaxed);
    g_timebase_denominator.store(timebase.denominator, std::memory_order_release);
    denominator = timebase.denominator;
  }
  const uint64_t numerator = g_timebase_numerator.load(std::memory_order_relaxed);
  // Multiplying before dividing keeps the fraction: at 125/3, 24 ticks give 1000 ns, while
  // dividing first would give 24 * 41 = 984.
  return platform::AbsoluteTicks() * numerator / denominator;
}

uint64_t HostTickMillis() { return HostTickNanos() / 1000000ull; }

int64_t MonotonicNanos() { return static_cast<int64_t>(HostTickNanos()); }

int64_t MonotonicMicros() { return MonotonicNanos() / kNumNanosecsPerMicrosec; }

int64_t MonotonicMillis() { return MonotonicNanos() / kNumNanosecsPerMillisec; }

int64_t MillisFromNow(int64_t ms) { return MonotonicMillis() + ms; }

int64_t ElapsedBetween(int64_t earlier, int64_t later) { return later - earlier; }

int64_t WallClockMicros() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // Widened first so that the product is 64-bit even where tv_sec is narrower.
  return static_cast<int64_t>(tv.tv_sec) * kNumMicrosecsPerSec + tv.tv_usec;
}

}  // namespace rtc
