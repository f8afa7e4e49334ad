/*
 * Drives a scaler by hand on a real task queue with a simulated clock and compares the adaptation
 * requests it makes. The fixture's Run carries each step to the queue and waits for it, so the
 * test thread and the queue take turns. Requests reach RecordingObserver on the queue, and Take
 * hands over and clears those since the last call. Create sets a period so long that only calls by
 * hand check; the last test lets the clock set off the tasks instead.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/quality_scaler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/event.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptation_observer_interface.h"

namespace rtcore_qos {
namespace {

struct Call {
  bool up;
  int32_t reason;
  bool operator==(const Call& o) const { return up == o.up && reason == o.reason; }
};

class RecordingObserver : public AdaptationObserverInterface {
 public:
  void AdaptUp(int32_t reason) override { Add({true, reason}); }
  void AdaptDown(int32_t reason) override { Add({false, reason}); }
  std::vector<Call> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(calls_);
  }
  std::atomic<int> count{0};

 private:
  void Add(Call c) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(c);
    // Raised after the call is stored and inside the lock, so a test that sees the new count also
    // finds the call in Take.
    ++count;
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// About 28 hours; even 2.5 times as much still fits the uint32_t delay of a post.
constexpr int64_t kNeverMs = 100000000;

// The scaler lives on a queue timed on the simulated clock, as on the control's; the checks
// are driven by hand unless the test advances the clock past their period.
class QualityScalerTest : public ::testing::Test {
 protected:
  // The scaler must be destroyed on its own queue while that still runs; left to the member
  // destructors, it would go on the test thread.
  void TearDown() override {
    Run([this] { scaler_.reset(); });
  }
  void Run(std::function<void()> f) {
    rtc::Event done(false, false);
    queue_.PostTask([&] {
      f();
      done.Set();
    });
    // Closures capture locals by reference, so the caller has to wait here until they have run.
    ASSERT_TRUE(done.Wait(5000));
  }
  void Create(int low, int high, int64_t period_ms = kNeverMs) {
    Run([&] {
      scaler_ = std::make_unique<QualityScaler>(&observer_, low, high, period_ms, &clock_);
    });
  }
  void ReportQps(int qp, int n) {
    Run([&] {
      for (int i = 0; i < n; ++i) scaler_->ReportQP(qp);
    });
  }
  void CheckQp() {
    Run([&] { scaler_->CheckQP(); });
  }

  // The clock and the observer are declared before the queue, so both outlive it.
  rtcore::SimulatedClock clock_;
  RecordingObserver observer_;
  rtc::TaskQueue queue_{"zamo_vdc_queue", &clock_};
  std::unique_ptr<QualityScaler> scaler_;
};

TEST(MovingAverageTest, AveragesTheLastSamplesAndTruncates) {
  MovingAverage average(3);
  EXPECT_FALSE(average.GetAverage());
  average.AddSample(1);
  average.AddSample(2);
  EXPECT_EQ(1, *average.GetAverage());
  average.AddSample(6);
  // This fourth sample pushes out the 1: (2 + 6 + 10) / 3 = 6. With -9 added the sum is 7, and 7 /
  // 3 truncates to 2.
  average.AddSample(10);
  EXPECT_EQ(6, *average.GetAverage());
  EXPECT_EQ(3u, average.size());
  average.AddSample(-9);
  EXPECT_EQ(2, *average.GetAverage());
  average.Reset();
  EXPECT_FALSE(average.GetAverage());
}

#if !defined(NDEBUG)
using QualityScalerDeathTest = QualityScalerTest;

// The scaler belongs to the queue that made it: reports and checks from another thread stop
// the process instead of racing the queue's own checks over the samples.
TEST_F(QualityScalerDeathTest, CallsOffItsQueueFire) {
  // The queue's thread is already running; this style starts the test binary anew for the child
  // instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Create(24, 37);
  EXPECT_DEATH(scaler_->ReportQP(30), "called off the thread or queue that owns it");
  EXPECT_DEATH(scaler_->CheckQP(), "called off the thread or queue that owns it");
}
#endif

TEST_F(QualityScalerTest, FiveFramesDecideBeforeAnyFrameRate) {
  Create(24, 37);
  ReportQps(40, 4);
  CheckQp();
  EXPECT_TRUE(observer_.Take().empty());
  // The fifth frame reaches the minimum for 0 fps, and 40 is above 37. The request empties the
  // window, so the count below starts again from zero.
  ReportQps(40, 1);
  CheckQp();
  EXPECT_EQ((std::vector<Call>{{false, 0}}), observer_.Take());
  // With 10 fps thirty frames are needed.
  Run([&] { scaler_->ReportFPS(10); });
  ReportQps(40, 29);
  CheckQp();
  EXPECT_TRUE(observer_.Take().empty());
  ReportQps(40, 1);
  CheckQp();
  EXPECT_EQ((std::vector<Call>{{false, 0}}), observer_.Take());
}

TEST_F(QualityScalerTest, ThresholdsAreInclusiveOnlyAtTheLowEnd) {
  const struct {
    int qp;
    std::vector<Call> expected;
  } cases[] = {{37, {}}, {38, {{false, 0}}}, {24, {{true, 0}}}, {25, {}}};
  for (const auto& c : cases) {
    // Each case needs a new scaler, because 37 and 25 ask for nothing and would leave their
    // samples to the next case.
    Create(24, 37);
    ReportQps(c.qp, 5);
    CheckQp();
    EXPECT_EQ(c.expected, observer_.Take()) << c.qp;
  }
}

TEST_F(QualityScalerTest, HighDropShareAdaptsDownWhateverTheQp) {
  Create(24, 37);
  Run([&] {
    // Eight zeros and two hundreds average exactly 20, which is enough, although a QP of 1 alone
    // would adapt up.
    for (int i = 0; i < 8; ++i) scaler_->ReportQP(1);
    for (int i = 0; i < 2; ++i) scaler_->ReportFrameDropped();
    scaler_->CheckQP();
  });
  EXPECT_EQ((std::vector<Call>{{false, 0}}), observer_.Take());
  // 19 % is not enough: the low QP wins.
  Run([&] {
    // Eleven drops in 60 frames give 1100 / 60, truncated to 18, below the limit of 20.
    for (int i = 0; i < 47; ++i) scaler_->ReportQP(1);
    for (int i = 0; i < 11; ++i) scaler_->ReportFrameDropped();
    scaler_->ReportQP(1);
    scaler_->ReportQP(1);
    scaler_->CheckQP();
  });
  EXPECT_EQ((std::vector<Call>{{true, 0}}), observer_.Take());
}

TEST_F(QualityScalerTest, UnknownCodecAlwaysAdaptsDown) {
  Run([&] { scaler_ = std::make_unique<QualityScaler>(&observer_, 7, &clock_); });
  // Both limits are -1, so even a QP of 0 lies above the high one.
  ReportQps(0, 5);
  CheckQp();
  EXPECT_EQ((std::vector<Call>{{false, 0}}), observer_.Take());
}

TEST_F(QualityScalerTest, FirstAdaptDownSlowsTheQpCheck) {
  Run([&] { scaler_ = std::make_unique<QualityScaler>(&observer_, 2, &clock_); });
  Run([&] { EXPECT_EQ(2000, scaler_->CurrentCheckPeriodMs()); });
  ReportQps(10, 5);
  CheckQp();  // adapts up: still fast
  Run([&] { EXPECT_EQ(2000, scaler_->CurrentCheckPeriodMs()); });
  ReportQps(50, 5);
  CheckQp();
  Run([&] { EXPECT_EQ(5000, scaler_->CurrentCheckPeriodMs()); });
  ReportQps(10, 5);
  CheckQp();
  Run([&] { EXPECT_EQ(5000, scaler_->CurrentCheckPeriodMs()); });
  EXPECT_EQ((std::vector<Call>{{true, 0}, {false, 0}, {true, 0}}), observer_.Take());
}

TEST_F(QualityScalerTest, BandwidthCheckAdaptsUpWhileTheTargetHolds) {
  Create(24, 37);
  Run([&] {
    scaler_->ReportTargetBitrate(500000);
    for (int i = 0; i < 5; ++i) scaler_->ReportQP(30);
    scaler_->CheckBandwidth();  // no encoded rate, no last target yet
  });
  EXPECT_TRUE(observer_.Take().empty());
  Run([&] {
    for (int i = 0; i < 5; ++i) scaler_->ReportQP(30);
    // The check before remembered 500000, and an unchanged target counts as holding.
    scaler_->CheckBandwidth();
  });
  EXPECT_EQ((std::vector<Call>{{true, 2}}), observer_.Take());
  // A falling target does not adapt up.
  Run([&] {
    scaler_->ReportTargetBitrate(400000);
    for (int i = 0; i < 5; ++i) scaler_->ReportQP(30);
    scaler_->CheckBandwidth();
  });
  EXPECT_TRUE(observer_.Take().empty());
}

TEST_F(QualityScalerTest, BandwidthCheckAdaptsDownWhenTheOutputOvershoots) {
  Create(24, 37);
  Run([&] {
    scaler_->ReportTargetBitrate(100000);
    // 600 kbit over a second, short QP rising above long QP.
    for (int i = 0; i < 30; ++i) {
      scaler_->ReportEncodedBitrate(20000, clock_.NowMillis());
      clock_.AdvanceTimeMilliseconds(33);
      // The last five samples are 40, so the short average is 40 and the long one (10 * 20 + 5 *
      // 40) / 15 = 26.
      scaler_->ReportQP(i < 25 ? 20 : 40);
    }
    // About 600 kbit/s is more than four times this target. That ratio decides, since the average
    // QP is only 23, below the 32 that would otherwise be needed.
    scaler_->ReportTargetBitrate(90000);
    scaler_->CheckBandwidth();
  });
  EXPECT_EQ((std::vector<Call>{{false, 2}}), observer_.Take());
  Run([&] { EXPECT_EQ(kNeverMs * 5 / 2, scaler_->CurrentCheckPeriodMs()); });
}

TEST_F(QualityScalerTest, BandwidthChecksDoNothingWithTheSwitchOff) {
  auto& adapt = QivGlobalConfig::qos_config.adapt_resolution_framerate;
  Create(24, 37);
  // The scaler was made with the switch on, so this covers the test inside CheckBandwidth. Without
  // it the second check, with its unchanged target, would adapt up.
  adapt.store(false);
  Run([&] {
    scaler_->ReportTargetBitrate(500000);
    for (int i = 0; i < 10; ++i) scaler_->ReportQP(30);
    scaler_->CheckBandwidth();
    scaler_->CheckBandwidth();
  });
  // The switch is global, and other tests here need it on.
  adapt.store(true);
  EXPECT_TRUE(observer_.Take().empty());
}

// The periodic QP check falls due on the simulated clock: 2000 ms, then 5000 ms after the
// first adaptation down.
TEST_F(QualityScalerTest, PeriodicChecksFallDueOnTheClock) {
  Run([&] { scaler_ = std::make_unique<QualityScaler>(&observer_, 2, &clock_); });
  const auto expect_after = [&](int64_t quiet_ms, Call call) {
    const int before = observer_.count.load();
    clock_.AdvanceTimeMilliseconds(quiet_ms);
    Run([] {});  // nothing is due yet
    EXPECT_EQ(before, observer_.count.load());
    clock_.AdvanceTimeMilliseconds(1);
    // The queue's thread picks up the due check in real time, so this polls for up to about 5
    // seconds.
    for (int i = 0; i < 500 && observer_.count.load() == before; ++i) {
      rtc::Event(false, false).Wait(10);
    }
    EXPECT_EQ((std::vector<Call>{call}), observer_.Take());
  };
  ReportQps(10, 5);
  expect_after(1999, {true, 0});
  // Reporting waits for the queue too, so the previous check has posted itself again before the
  // clock moves on.
  ReportQps(50, 5);
  expect_after(1999, {false, 0});
  ReportQps(10, 5);
  expect_after(4999, {true, 0});
}

}  // namespace
}  // namespace rtcore_qos
