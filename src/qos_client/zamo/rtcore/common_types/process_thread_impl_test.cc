#include "qos_client/zamo/rtcore/common_types/process_thread_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/simulated_clock.h"

namespace rtcore_qos {
namespace {

constexpr int32_t kTimeoutMs = 5000;

// A module that reports its Process calls and its attachments. After its first Process it
// is not due again within the test.
class TestModule : public Module {
 public:
  explicit TestModule(int64_t time_until_next) : time_until_next_(time_until_next) {}

  int64_t TimeUntilNextProcess() override { return time_until_next_.load(); }
  void Process() override {
    time_until_next_ = ProcessThreadImpl::kMaxWaitMs;
    process_calls_.fetch_add(1);
    processed_.Set();
  }
  void ProcessThreadAttached(ProcessThread* thread) override {
    std::lock_guard<std::mutex> lock(mutex_);
    attached_ = thread;
    process_calls_at_attach_ = process_calls_.load();
    attach_thread_ = std::this_thread::get_id();
  }

  ProcessThread* attached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
  }
  int process_calls_at_attach() {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_calls_at_attach_;
  }
  std::thread::id attach_thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attach_thread_;
  }

  std::atomic<int64_t> time_until_next_;
  std::atomic<int> process_calls_{0};
  rtc::Event processed_{false, false};

 private:
  std::mutex mutex_;
  ProcessThread* attached_ = nullptr;
  int process_calls_at_attach_ = -1;
  std::thread::id attach_thread_;
};

TEST(ProcessThreadTest, ModuleDueNowRunsInTheFirstRoundOthersWait) {
  // Time stands still: a module runs only when it is due in the round that asks it.
  rtcore::SimulatedClock clock;
  // Modules outlive the thread, which detaches them when it goes.
  TestModule negative(-5);
  TestModule later(ProcessThreadImpl::kMaxWaitMs);
  ProcessThreadImpl thread("ZAMO_ModuleProcessThread");
  thread.RegisterModule(&negative, RTC_FROM_HERE);
  thread.RegisterModule(&later, RTC_FROM_HERE);
  EXPECT_EQ(negative.attached(), nullptr);  // attached by Start

  thread.Start();
  EXPECT_EQ(negative.attached(), &thread);
  EXPECT_EQ(later.attached(), &thread);
  ASSERT_TRUE(negative.processed_.Wait(kTimeoutMs));

  // WakeUp runs a module that is not due.
  thread.WakeUp(&later);
  ASSERT_TRUE(later.processed_.Wait(kTimeoutMs));
  thread.Stop();
  EXPECT_EQ(negative.attached(), nullptr);
  EXPECT_EQ(later.attached(), nullptr);
  EXPECT_EQ(negative.process_calls_.load(), 1);
  EXPECT_EQ(later.process_calls_.load(), 1);
}

TEST(ProcessThreadTest, ModuleRegisteredWhileRunningIsAttachedFirstAndRunsNextRound) {
  TestModule module(0);
  ProcessThreadImpl thread("ZAMO_ModuleProcessThread");
  thread.Start();
  thread.RegisterModule(&module, RTC_FROM_HERE);
  // Attached on the registering thread, before the loop could run it.
  EXPECT_EQ(module.attached(), &thread);
  EXPECT_EQ(module.attach_thread(), std::this_thread::get_id());
  EXPECT_EQ(module.process_calls_at_attach(), 0);
  ASSERT_TRUE(module.processed_.Wait(kTimeoutMs));

  thread.DeRegisterModule(&module);
  EXPECT_EQ(module.attached(), nullptr);
  thread.Stop();
}

TEST(ProcessThreadTest, PostedTasksRunOnTheThreadInOrder) {
  ProcessThreadImpl thread("ZAMO_PacerThread");
  std::vector<int> order;
  std::thread::id task_thread;
  rtc::Event done(false, false);
  thread.Start();
  thread.PostTask(rtc::NewClosure([&] { order.push_back(1); }));
  thread.PostTask(rtc::NewClosure([&] {
    order.push_back(2);
    task_thread = std::this_thread::get_id();
    done.Set();
  }));
  ASSERT_TRUE(done.Wait(kTimeoutMs));
  thread.Stop();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_NE(task_thread, std::this_thread::get_id());
}

TEST(ProcessThreadTest, StopWithoutStartAndSecondStartDoNothingAndItRestarts) {
  TestModule module(0);
  ProcessThreadImpl thread("ZAMO_ModuleProcessThread");
  thread.Stop();
  thread.RegisterModule(&module, RTC_FROM_HERE);
  thread.Start();
  thread.Start();
  ASSERT_TRUE(module.processed_.Wait(kTimeoutMs));
  thread.Stop();
  thread.Stop();
  EXPECT_EQ(module.attached(), nullptr);

  // Modules stay registered across Stop; the next Start attaches them again.
  thread.Start();
  EXPECT_EQ(module.attached(), &thread);
  thread.WakeUp(&module);
  ASSERT_TRUE(module.processed_.Wait(kTimeoutMs));
  // Destruction stops the thread.
}

TEST(ProcessThreadTest, TasksLeftQueuedAreDeletedWithTheThread) {
  auto counter = std::make_shared<int>(0);
  {
    ProcessThreadImpl thread("ZAMO_ModuleProcessThread");
    thread.PostTask(rtc::NewClosure([counter] { ++*counter; }));
    EXPECT_EQ(counter.use_count(), 2);
  }
  EXPECT_EQ(counter.use_count(), 1);
  EXPECT_EQ(*counter, 0);
}

}  // namespace
}  // namespace rtcore_qos
