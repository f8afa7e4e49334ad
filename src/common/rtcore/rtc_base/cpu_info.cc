#include "common/rtcore/rtc_base/cpu_info.h"

#include <unistd.h>

#include <atomic>

#include "common/rtcore/rtc_base/logging.h"

namespace rtcore {
namespace {

// Concurrent first calls compute the same value; the atomic only keeps that free of races.
std::atomic<uint32_t> g_core_count{0};

}  // namespace

uint32_t AvailableCoreCount() {
  uint32_t count = g_core_count.load(std::memory_order_relaxed);
  if (count != 0) return count;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) {
    RTC_LOG(kLogError) << "Failed to get number of cores";
    count = 1;
  } else {
    count = static_cast<uint32_t>(online);
  }
  RTC_LOG(kLogInfo) << "Available number of cores: " << count;
  g_core_count.store(count, std::memory_order_relaxed);
  return count;
}

void ResetCoreCountForTesting() { g_core_count.store(0); }

}  // namespace rtcore
