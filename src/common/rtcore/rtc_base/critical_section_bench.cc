// The runtime's hot lock and clock: an uncontended enter/leave should cost about one atomic
// operation each, and reading the monotonic clock no more than the system call behind it.
#include <benchmark/benchmark.h>

#include <mutex>

#include "common/rtcore/rtc_base/critical_section.h"
#include "common/rtcore/rtc_base/time_utils.h"

namespace {

void BM_CriticalSectionUncontended(benchmark::State& state) {
  rtc::CriticalSection cs;
  for (auto _ : state) {
    rtc::ScopedCriticalSection lock(&cs);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CriticalSectionUncontended);

void BM_CriticalSectionNested(benchmark::State& state) {
  rtc::CriticalSection cs;
  rtc::ScopedCriticalSection outer(&cs);
  for (auto _ : state) {
    rtc::ScopedCriticalSection lock(&cs);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CriticalSectionNested);

void BM_StdRecursiveMutexUncontended(benchmark::State& state) {
  std::recursive_mutex mutex;
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StdRecursiveMutexUncontended);

void BM_CriticalSectionContended(benchmark::State& state) {
  static rtc::CriticalSection cs;
  static int64_t counter = 0;
  for (auto _ : state) {
    rtc::ScopedCriticalSection lock(&cs);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK(BM_CriticalSectionContended)->Threads(2)->Threads(4);

void BM_MonotonicMillis(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rtc::MonotonicMillis());
}
BENCHMARK(BM_MonotonicMillis);

}  // namespace
