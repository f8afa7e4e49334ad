#include "qos_client/zamo/rtcore/common_types/stepped_process_thread.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

// Due every `period_ms` on the test clock; notes when it ran and its attachments.
class PeriodicModule : public Module {
 public:
  PeriodicModule(rtcore::Clock* clock, int64_t period_ms) : clock_(clock), period_ms_(period_ms) {}
  int64_t TimeUntilNextProcess() override { return last_ms_ < 0 ? 0 : period_ms_; }
  void Process() override {
    last_ms_ = clock_->NowMillis();
    runs.push_back(last_ms_);
  }
  void ProcessThreadAttached(ProcessThread* thread) override { attached = thread; }

  std::vector<int64_t> runs;
  ProcessThread* attached = nullptr;

 private:
  rtcore::Clock* const clock_;
  const int64_t period_ms_;
  int64_t last_ms_ = -1;
};

// Modules run only when stepped, while started, when due on the clock or woken; posted tasks
// run in the same step, and what they post too.
TEST(SteppedProcessThreadTest, RunsDueModulesAndTasksOnlyWhenStepped) {
  rtcore::SimulatedClock clock(1000000000);  // µs
  SteppedProcessThread thread(&clock);
  PeriodicModule fast(&clock, 10), slow(&clock, 100);
  thread.RegisterModule(&fast, rtc::Location("Test", "here"));
  std::vector<int> tasks;
  thread.PostTask(rtc::NewClosure([&] {
    tasks.push_back(1);
    thread.PostTask(rtc::NewClosure([&] { tasks.push_back(2); }));
  }));
  EXPECT_EQ(thread.RunPending(), 0u);  // not started
  EXPECT_EQ(fast.attached, nullptr);
  thread.Start();
  thread.RegisterModule(&slow, rtc::Location("Test", "here"));
  EXPECT_EQ(fast.attached, &thread);
  EXPECT_EQ(slow.attached, &thread);
  EXPECT_EQ(thread.RunPending(), 4u);
  EXPECT_EQ(tasks, (std::vector<int>{1, 2}));
  for (int step = 0; step < 12; ++step) {
    clock.AdvanceTimeMilliseconds(5);
    thread.RunPending();
  }
  EXPECT_EQ(fast.runs,
            (std::vector<int64_t>{1000000, 1000010, 1000020, 1000030, 1000040, 1000050, 1000060}));
  EXPECT_EQ(slow.runs, (std::vector<int64_t>{1000000}));
  thread.WakeUp(&slow);
  EXPECT_EQ(thread.RunPending(), 1u);
  EXPECT_EQ(slow.runs.size(), 2u);
  thread.Stop();
  EXPECT_EQ(fast.attached, nullptr);
  clock.AdvanceTimeMilliseconds(1000);
  EXPECT_EQ(thread.RunPending(), 0u);
  thread.DeRegisterModule(&fast);
  thread.DeRegisterModule(&slow);
}

}  // namespace
}  // namespace rtcore_qos
