/*
 * Returns CLOCK_MONOTONIC as one nanosecond count, or a hand-set value while a
 * ScopedFakeMonotonicClock exists. The fake lives in two process-wide atomics, so it applies to
 * all threads, and creating a second one while the first exists aborts.
 */
#include "platform/system/monotonic_clock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

std::atomic<bool> g_fake_active{false};
std::atomic<uint64_t> g_fake_ticks{0};

}  // namespace

uint64_t AbsoluteTicks() {
  if (g_fake_active.load(std::memory_order_acquire)) return g_fake_ticks.load();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before scaling; 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

Timebase AbsoluteTimebase() { return Timebase{1, 1}; }

ScopedFakeMonotonicClock::ScopedFakeMonotonicClock(uint64_t start_ticks) {
  // Two at once would silently fight over the one global value.
  if (g_fake_active.exchange(true)) abort();
  g_fake_ticks.store(start_ticks);
}

ScopedFakeMonotonicClock::~ScopedFakeMonotonicClock() { g_fake_active.store(false); }

void ScopedFakeMonotonicClock::SetTicks(uint64_t ticks) { g_fake_ticks.store(ticks); }

// A single atomic step, so advances from several threads add up.
void ScopedFakeMonotonicClock::AdvanceTicks(uint64_t ticks) { g_fake_ticks.fetch_add(ticks); }

}  // namespace platform
