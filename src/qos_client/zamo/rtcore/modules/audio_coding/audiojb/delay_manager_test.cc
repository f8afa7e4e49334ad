/*
 * Drives a DelayManager and a real DelayPeakDetector with packets at chosen intervals and checks
 * the resulting levels, limits and counters. The fixture turns the configuration switches off
 * before it builds the objects and puts them back afterwards, because they live in a process-wide
 * configuration. Insert moves the simulated clock and the tick timer together and then feeds one
 * packet, so the expected values can be worked out by hand from the interval and the 20 ms packet
 * length.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_peak_detector.h"

namespace rtcore_qos {
namespace {

constexpr int kFs = 8000;
constexpr int kPacketMs = 20;
// 160 ticks for each 20 ms packet at 8000 Hz.
constexpr uint32_t kTsPerPacket = kFs / 1000 * kPacketMs;
constexpr size_t kCapacity = 200;

// Every switch the manager reads, set per test and restored afterwards.
class DelayManagerTest : public ::testing::Test {
 protected:
  // The manager is built last, once the switches are 0 and the detector and timer it borrows
  // exist.
  DelayManagerTest() {
    for (auto* field : Fields()) saved_.push_back(field->load());
    for (auto* field : Fields()) field->store(0);
    manager_ = std::make_unique<DelayManager>(kCapacity, &peak_detector_, &tick_timer_);
  }
  ~DelayManagerTest() override {
    for (size_t i = 0; i < saved_.size(); ++i) Fields()[i]->store(saved_[i]);
  }
  static std::vector<std::atomic<int32_t>*> Fields() {
    QosConfig& c = QivGlobalConfig::qos_config;
    return {&c.enable_audio_arq_lag_opt, &c.enable_audiojb_optimize,
            &c.enable_stream_mode_min_target_level};
  }
  // Boolean switches kept apart: they are one-byte atomics.
  struct BoolSwitches {
    BoolSwitches() {
      QosConfig& c = QivGlobalConfig::qos_config;
      for (auto* b :
           {&c.enable_audio_nack_arq_large_limit_opt, &c.enable_audio_delay_auto_adjust_opt,
            &c.enable_audio_delay_peak_opt, &c.enable_audio_delay_peak_max_height_opt}) {
        saved.emplace_back(b, b->load());
        b->store(false);
      }
    }
    ~BoolSwitches() {
      for (auto& [b, v] : saved) b->store(v);
    }
    std::vector<std::pair<decltype(&QivGlobalConfig::qos_config.enable_audio_delay_peak_opt), bool>>
        saved;
  };

  // Inserts packet `seq` (timestamp from it) `after_ms` after the previous one.
  void Insert(uint16_t seq, int after_ms) {
    clock_.AdvanceTimeMilliseconds(after_ms);
    // One tick stands for 10 ms, so intervals should be multiples of 10 or the two clocks drift
    // apart.
    for (int i = 0; i < after_ms / 10; ++i) tick_timer_.Increment();
    ASSERT_EQ(manager_->Update(seq, seq * kTsPerPacket, kFs), 0);
  }

  // Must stay declared before peak_detector_: members are built in order, and the detector reads
  // its mode switches in its constructor.
  BoolSwitches bools_;
  std::vector<int32_t> saved_;
  rtcore::SimulatedClock clock_{100000000};
  TickTimer tick_timer_;
  DelayPeakDetector peak_detector_{&tick_timer_};
  std::unique_ptr<DelayManager> manager_;
};

TEST_F(DelayManagerTest, StartsAtFourPacketsWithAFullHistogram) {
  EXPECT_EQ(manager_->TargetLevel(), 1024);
  EXPECT_EQ(manager_->BaseTargetLevel(), 4);
  const auto& histogram = manager_->IatHistogram();
  EXPECT_EQ(std::accumulate(histogram.begin(), histogram.end(), int64_t{0}), int64_t{1} << 30);
  // The starting entries come from 16386 >> (i + 1), which is 1 at index 13 and 0 from index 14
  // on.
  EXPECT_GT(histogram[13], 0);
  EXPECT_EQ(histogram[14], 0);
  // The maximum delay starts at 1024 ms.
  EXPECT_FALSE(manager_->SetMinimumDelay(1025));
  EXPECT_TRUE(manager_->SetMinimumDelay(1000));
  // Refused because it would fall below the minimum of 1000 just set.
  EXPECT_FALSE(manager_->SetMaximumDelay(999));
  EXPECT_TRUE(manager_->SetMaximumDelay(0));
  // With no maximum and no packet length known yet, neither check in SetMinimumDelay applies.
  EXPECT_TRUE(manager_->SetMinimumDelay(3000));
}

TEST_F(DelayManagerTest, RefusesBadInputWithoutChangingState) {
  rtc::LogCaptureForTest log;
  EXPECT_EQ(manager_->Update(1, 160, 0), -1);
  EXPECT_EQ(manager_->SetPacketAudioLength(0), -1);
  EXPECT_TRUE(log.Contains("length_ms = 0"));
  int lower = 7;
  manager_->BufferLimits(&lower, nullptr);
  EXPECT_EQ(lower, 7);
  EXPECT_TRUE(log.Contains("NULL pointers supplied as input"));
  EXPECT_EQ(manager_->TargetLevel(), 1024);
}

TEST_F(DelayManagerTest, LongPacketsLeaveTheStatisticsAlone) {
  for (int packet_ms : {40, 60}) {
    // On the second pass sequence 0 follows 19 and is not newer, so Update falls back to the
    // packet length, which Reset has set to 0, and skips the statistics for that packet as well.
    manager_->Reset();
    const auto before = manager_->IatHistogram();
    const uint32_t step = kFs / 1000 * packet_ms;
    for (uint16_t seq = 0; seq < 20; ++seq) {
      clock_.AdvanceTimeMilliseconds(packet_ms);
      for (int i = 0; i < packet_ms / 10; ++i) tick_timer_.Increment();
      manager_->Update(seq, seq * step, kFs);
    }
    EXPECT_EQ(manager_->IatHistogram(), before) << packet_ms;
    EXPECT_EQ(manager_->TargetLevel(), 1024) << packet_ms;
  }
}

TEST_F(DelayManagerTest, InterArrivalTimeCountsPacketsCorrectedBySequence) {
  manager_->SetPacketAudioLength(kPacketMs);
  Insert(0, 0);
  Insert(1, 100);
  // 100 ms / 20 ms = 5 packets.
  EXPECT_EQ(manager_->cur_iat(), 5);
  Insert(4, 100);  // a gap of two packets
  EXPECT_EQ(manager_->cur_iat(), 3);
  EXPECT_EQ(manager_->TakeMaxArrivalGapMs(), 100);
  EXPECT_EQ(manager_->TakeMaxArrivalGapMs(), 0);
  // A late packet (older than the newest) counts at most 300 ms of packets.
  Insert(2, 1000);
  EXPECT_EQ(manager_->cur_iat(), 15);
}

TEST_F(DelayManagerTest, SteadyArrivalSettlesAtThreePackets) {
  manager_->SetPacketAudioLength(kPacketMs);
  for (uint16_t seq = 0; seq < 2000; ++seq) Insert(seq, kPacketMs);
  EXPECT_EQ(manager_->BaseTargetLevel(), 1);
  // On-time packets have q = 256, so the sum is held at 256 + 512 = 768, above the histogram's
  // 256.
  EXPECT_EQ(manager_->TargetLevel(), 768);  // floored by the cumulative lateness
  int lower = 0;
  int higher = 0;
  manager_->BufferLimits(&lower, &higher);
  EXPECT_EQ(lower, 576);
  // The window is 5120 / 20 = 256, which lifts the upper limit to 832, above the target itself.
  EXPECT_EQ(higher, 576 + 256);
}

TEST_F(DelayManagerTest, StreamingModeAddsTheRetransmissionLag) {
  QivGlobalConfig::qos_config.enable_audio_arq_lag_opt.store(1);
  manager_->SetPacketAudioLength(kPacketMs);
  manager_->SetStreamingMode(true);
  manager_->SetTargetArqLag(100);
  // Every 40 ms: two packets of inter-arrival time, a 40 ms histogram target.
  for (uint16_t seq = 0; seq < 12000; ++seq) Insert(seq, 2 * kPacketMs);
  EXPECT_EQ(manager_->BaseTargetLevel(), 2);
  EXPECT_EQ(manager_->TargetLevel(), 1792);  // 140 ms
  int lower = 0;
  int higher = 0;
  manager_->BufferLimits(&lower, &higher);
  EXPECT_EQ(lower, 1792 * 7 / 8);
}

}  // namespace
}  // namespace rtcore_qos
