// Message-loop costs: posting and dispatching on one thread, a synchronous call into another
// thread and back, and a task-queue round trip.
#include <benchmark/benchmark.h>

#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/physical_socket_server.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "common/rtcore/rtc_base/thread.h"

namespace {

class NopHandler : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override {}
};

void BM_PostGetDispatch(benchmark::State& state) {
  rtc::PhysicalSocketServer ss;
  // The queue is handed a pointer to the server, so the server is declared first and destroyed
  // last.
  rtc::MessageQueue queue(&ss, true);
  NopHandler handler;
  rtc::Message msg;
  for (auto _ : state) {
    // Each pass takes out what it posted, so the queue does not grow with the iteration count.
    queue.Post(RTC_FROM_HERE, &handler, 1);
    queue.Get(&msg, 0);
    queue.Dispatch(&msg);
  }
}
BENCHMARK(BM_PostGetDispatch);

void BM_CrossThreadInvoke(benchmark::State& state) {
  rtc::Thread thread;
  thread.Start();
  int value = 0;
  for (auto _ : state) {
    // The lambda copies `value` and the result comes back through the handler, so every call
    // depends on the one before: 0 gives 1, then 2, and so on up to the iteration count.
    value = thread.Invoke<int>(RTC_FROM_HERE, [value] { return value + 1; });
  }
  benchmark::DoNotOptimize(value);
  thread.Stop();
}
BENCHMARK(BM_CrossThreadInvoke);

void BM_TaskQueueRoundTrip(benchmark::State& state) {
  rtc::TaskQueue queue("BenchQueue");
  rtc::Event done(false, false);
  for (auto _ : state) {
    queue.PostTask([&done] { done.Set(); });
    // Waiting here keeps a single task in flight.
    done.Wait(rtc::Event::kForever);
  }
}
BENCHMARK(BM_TaskQueueRoundTrip);

}  // namespace
