// Throughput of the serial task queue: posting data tasks through a worker, and the round trip
// of a synchronous call.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/core_task.h"
#include "core/serial_task_queue.h"

namespace avcore {
namespace {

void BM_PostDataTasks(benchmark::State& state) {
  auto queue = std::make_shared<SerialTaskQueue>(1, "bench_tid", nullptr, nullptr);
  const int batch = static_cast<int>(state.range(0));
  int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      queue->PostTask(CoreTask::create(RTC_FROM_HERE, "data", kTaskData, [&sum] { ++sum; }));
    }
    queue->Flush(true, true);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * batch);
  queue->Stop();
}
BENCHMARK(BM_PostDataTasks)->Arg(16)->Arg(256);

void BM_InvokeRoundTrip(benchmark::State& state) {
  auto queue = std::make_shared<SerialTaskQueue>(1, "bench_tid", nullptr, nullptr);
  int calls = 0;
  for (auto _ : state) queue->InvokeInternal(RTC_FROM_HERE, [&calls] { ++calls; });
  benchmark::DoNotOptimize(calls);
  queue->Stop();
}
BENCHMARK(BM_InvokeRoundTrip);

}  // namespace
}  // namespace avcore
