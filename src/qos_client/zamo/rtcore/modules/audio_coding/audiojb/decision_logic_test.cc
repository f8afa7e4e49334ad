#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decision_logic.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/background_noise.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/buffer_level_filter.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/decoder_database.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_manager.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/expand.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/packet_buffer.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/random_vector.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/statistics_calculator.h"
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/sync_buffer.h"

namespace rtcore_qos {
namespace {

using Op = AudioJbOperation;

// The pairs bracket each step of the factor: it changes on reaching 2, 4 and 8, and holds between
// them, as 2 and 3 both give 252.
TEST(BufferLevelFilterTest, ForgettingFactorFollowsTheTarget) {
  BufferLevelFilter filter;
  const int cases[][2] = {{1, 251}, {2, 252}, {3, 252}, {4, 253}, {7, 253}, {8, 254}};
  for (const auto& c : cases) {
    filter.SetTargetLevel(c[0]);
    EXPECT_EQ(filter.level_factor(), c[1]) << c[0];
  }
}

// The level is in 1/256 packets. At the untouched factor of 253 an update keeps 253/256 of the old
// level and adds 3 for each buffered packet, so a steady input of 10 packets settles near 10 x 256
// = 2560.
TEST(BufferLevelFilterTest, FiltersTheLevelAndSubtractsTimeStretches) {
  BufferLevelFilter filter;
  filter.Update(10, 0, 160);
  EXPECT_EQ(filter.FilteredLevel(), 3 * 10);  // (256 - 253) x 10
  for (int i = 0; i < 2000; ++i) filter.Update(10, 0, 160);
  // The tolerance of 256 is one packet, which leaves room for integer rounding in the repeated
  // filtering.
  EXPECT_NEAR(filter.FilteredLevel(), 10 * 256, 256);
  // Removing more samples than are buffered clamps at 0.
  filter.Update(10, 160 * 100, 160);
  EXPECT_EQ(filter.FilteredLevel(), 0);
  // Without a packet length nothing is buffered: the level decays to 0.
  filter.Update(10, 0, 160);
  // Shows the level has left 0 again, as otherwise the decay below would prove nothing.
  EXPECT_GT(filter.FilteredLevel(), 0);
  for (int i = 0; i < 3000; ++i) filter.Update(0, 0, 0);
  EXPECT_EQ(filter.FilteredLevel(), 0);
}

// Replaces the computed target and limits with plain fields. Levels are in 1/256 packets: the
// target of 2 * 256 is 2 packets, and the base level is the same value shifted down by 8, which
// gives 2.
class FakeDelayManager : public DelayManager {
 public:
  explicit FakeDelayManager(const TickTimer* tick_timer) : DelayManager(50, nullptr, tick_timer) {}
  int TargetLevel() const override { return target_level; }
  int BaseTargetLevel() const override { return target_level >> 8; }
  void BufferLimits(int* lower, int* higher) const override {
    *lower = low;
    *higher = high;
  }
  int target_level = 2 * 256;
  // The normal range runs from 192, three quarters of a packet, to 512, two packets.
  int low = 192;
  int high = 512;
};

// Returns the level a test has set. Updates made to the base filter cannot move it, so a test
// controls the level exactly.
class FixedLevelFilter : public BufferLevelFilter {
 public:
  int FilteredLevel() const override { return level; }
  int level = 512;
};

class DecisionLogicTest : public ::testing::Test {
 protected:
  // Timestamp at which the output stands. A packet with this timestamp is due now, a larger one
  // lies in the future and a smaller one is late.
  static constexpr uint32_t kTarget = 160000;
  static constexpr int kPacketLength = 320;  // 20 ms at 16 kHz

  // The configuration switches are global to the process, so their values are saved here and put
  // back in the destructor; otherwise a test that changes one would alter the tests run after it.
  DecisionLogicTest()
      : saved_fast_play_(QivGlobalConfig::qos_config.enable_fix_gop_cache_fast_play_bug.load()),
        saved_times_(QivGlobalConfig::qos_config.dtx_delay_opt_not_cng_times.load()),
        saved_begin_(QivGlobalConfig::qos_config.dtx_delay_opt_begin_target_level.load()) {
    QivGlobalConfig::qos_config.enable_fix_gop_cache_fast_play_bug.store(false);
    QivGlobalConfig::qos_config.dtx_delay_opt_not_cng_times.store(0);
    // Makes payload type 13 comfort noise. Payload type 0, the default of At, stays unregistered
    // and is therefore not taken for noise.
    EXPECT_EQ(database_.RegisterPayload(13, SdpAudioFormat("cn", 16000, 1)), 0);
    sync_.set_end_timestamp(kTarget);
    SetFutureSamples(0);
    logic_ = DecisionLogic::Create(16000, 160, AudioJbPlayoutMode::On, &database_, packets_,
                                   &delay_, &filter_, &tick_timer_);
    logic_->set_packet_length_samples(kPacketLength);
  }
  ~DecisionLogicTest() override {
    QivGlobalConfig::qos_config.enable_fix_gop_cache_fast_play_bug.store(saved_fast_play_);
    QivGlobalConfig::qos_config.dtx_delay_opt_not_cng_times.store(saved_times_);
    QivGlobalConfig::qos_config.dtx_delay_opt_begin_target_level.store(saved_begin_);
  }

  // Future samples counted by the decision: beyond expand's overlap of 10 at 16 kHz.
  void SetFutureSamples(size_t samples) {
    // The overlap is left unplayed on top of the requested samples: 8000 samples with an overlap
    // of 10 put the next index 8010 before the end. The sum must not exceed the buffer size, since
    // the subtraction is unsigned.
    sync_.set_next_index(sync_.Size() - samples - expand_.overlap_length());
  }
  // Asks for one decision with DTMF off and a decoder frame of one packet. It does not report the
  // outcome back, so a test that needs a run of expands calls NoteOperation itself.
  Op Choose(const Packet* packet, AudioJbMode prev_mode, bool* reset = nullptr,
            size_t generated_noise = 0) {
    bool local_reset = false;
    return logic_->ChooseOperation(sync_, expand_, kPacketLength, packet, prev_mode, false,
                                   generated_noise, reset ? reset : &local_reset);
  }
  static Packet At(uint32_t timestamp, uint8_t payload_type = 0) {
    Packet packet;
    packet.timestamp = timestamp;
    packet.payload_type = payload_type;
    return packet;
  }

  const bool saved_fast_play_;
  const int saved_times_;
  const int saved_begin_;
  // Handed to none of the objects below, yet advancing it moves the time the fast start is
  // measured by.
  rtcore::SimulatedClock clock_{100000000};
  TickTimer tick_timer_;
  DecoderDatabase database_{nullptr};
  PacketBuffer packets_{50, &tick_timer_};
  FakeDelayManager delay_{&tick_timer_};
  FixedLevelFilter filter_;
  BackgroundNoise noise_{1};
  SyncBuffer sync_{1, 16000};
  RandomVector random_;
  StatisticsCalculator stats_;
  Expand expand_{&noise_, &sync_, &random_, &stats_, 16000, 1};
  // Declared last so that it is destroyed first, because it only borrows the objects above.
  std::unique_ptr<DecisionLogic> logic_;
};

TEST_F(DecisionLogicTest, CreateServesEveryPlayoutMode) {
  for (auto mode : {AudioJbPlayoutMode::On, AudioJbPlayoutMode::Off, AudioJbPlayoutMode::Fax,
                    AudioJbPlayoutMode::Streaming}) {
    EXPECT_NE(DecisionLogic::Create(16000, 160, mode, &database_, packets_, &delay_, &filter_,
                                    &tick_timer_),
              nullptr);
  }
  EXPECT_EQ(DecisionLogic::Create(16000, 160, static_cast<AudioJbPlayoutMode>(4), &database_,
                                  packets_, &delay_, &filter_, &tick_timer_),
            nullptr);
}

TEST_F(DecisionLogicTest, AfterAnErrorConcealsOrAsksForAReset) {
  EXPECT_EQ(Choose(nullptr, ModeError), Op::Expand);
  const Packet packet = At(kTarget);
  EXPECT_EQ(Choose(&packet, ModeError), Op::Undefined);
}

// The 100 noted expands sit exactly on the limit and cause no reset; the 101st crosses it. The
// packet is 3200 samples ahead, so the normal operation is not due to the packet's time having
// come.
TEST_F(DecisionLogicTest, ResetsTheDecoderAfterMoreThan100Expands) {
  const Packet packet = At(kTarget + 3200);
  for (int i = 0; i < 100; ++i) logic_->NoteOperation(Op::Expand);
  bool reset = false;
  Choose(&packet, ModeExpand, &reset);
  EXPECT_FALSE(reset);
  logic_->NoteOperation(Op::Expand);
  EXPECT_EQ(Choose(&packet, ModeExpand, &reset), Op::Normal);
  EXPECT_TRUE(reset);
  logic_->NoteOperation(Op::Normal);
  EXPECT_EQ(logic_->consecutive_expands(), 0);
}

// Both packets are 1600 samples, 100 ms, away from the output, so only the direction of the
// distance separates the results.
TEST_F(DecisionLogicTest, ObsoletePacketWithinFiveSecondsAsksForAReset) {
  const Packet behind = At(kTarget - 1600);
  EXPECT_EQ(Choose(&behind, ModeNormal), Op::Undefined);
  const Packet ahead = At(kTarget + 1600);
  EXPECT_EQ(Choose(&ahead, ModeNormal), Op::Expand);
}

// A block is 160 samples, so the limit is a leap of 16000: one sample less still conceals. The
// level is the same in both cases, which leaves the leap as the only difference.
TEST_F(DecisionLogicTest, ConcealmentEndsWhenTheLeapReachesOneHundredBlocks) {
  filter_.level = delay_.target_level;
  const struct {
    uint32_t leap;
    Op expected;
  } cases[] = {{160 * 100 - 1, Op::Expand}, {160 * 100, Op::Merge}};
  for (const auto& c : cases) {
    const Packet packet = At(kTarget + c.leap);
    EXPECT_EQ(Choose(&packet, ModeExpand), c.expected) << c.leap;
  }
}

TEST_F(DecisionLogicTest, LevelsSteerTheTimeStretching) {
  const Packet packet = At(kTarget);
  // Time stretching waits for its countdown of 6 ticks.
  filter_.level = delay_.high;
  EXPECT_EQ(Choose(&packet, ModeNormal), Op::Normal);
  for (int i = 0; i < 6; ++i) tick_timer_.Increment();
  // Both limits are inclusive on the side shown: 512 already accelerates and 192 is still normal,
  // while 191 stretches. Fast acceleration begins at four times the high limit, 2048.
  const struct {
    int level;
    Op expected;
  } cases[] = {{delay_.high * 4, Op::FastAccelerate},
               {delay_.high, Op::Accelerate},
               {delay_.low, Op::Normal},
               {delay_.low - 1, Op::PreemptiveExpand}};
  for (const auto& c : cases) {
    filter_.level = c.level;
    EXPECT_EQ(Choose(&packet, ModeNormal), c.expected) << c.level;
  }
  filter_.level = delay_.high * 4;
  // Even a level that would accelerate fast gives normal playout directly after an expand.
  EXPECT_EQ(Choose(&packet, ModeExpand), Op::Normal);
}

TEST_F(DecisionLogicTest, FastStartAcceleratesInRunsOfThreeNotFast) {
  // Set after the fixture has created the logic, so this relies on the switch being read when
  // deciding, not at creation.
  QivGlobalConfig::qos_config.enable_fix_gop_cache_fast_play_bug.store(true);
  SetFutureSamples(8000);  // 500 ms
  filter_.level = delay_.high * 4;
  const Packet packet = At(kTarget);
  std::vector<Op> first;
  for (int i = 0; i < 10; ++i) {
    first.push_back(Choose(&packet, ModeNormal));
    clock_.AdvanceTimeMilliseconds(10);
  }
  const Op A = Op::Accelerate, N = Op::Normal;
  // Three accelerates are followed by four normal blocks before the next three.
  EXPECT_EQ(first, (std::vector<Op>{A, A, A, N, N, N, N, A, A, A}));
  // Past the pacing window accelerates come every time, still not fast until 12 s.
  clock_.AdvanceTimeMilliseconds(10000 - 100);
  // These two follow the three that ended the list above, making a run of five, which the pacing
  // would have broken. The clock is now 10000 ms past the first decision.
  EXPECT_EQ(Choose(&packet, ModeNormal), A);
  EXPECT_EQ(Choose(&packet, ModeNormal), A);
  clock_.AdvanceTimeMilliseconds(2000 - 1);
  EXPECT_EQ(Choose(&packet, ModeNormal), A);
  clock_.AdvanceTimeMilliseconds(1);
  EXPECT_EQ(Choose(&packet, ModeNormal), Op::FastAccelerate);
}

TEST_F(DecisionLogicTest, WithoutTheSwitchAFullBufferAcceleratesFast) {
  SetFutureSamples(8000);
  filter_.level = delay_.high * 4;
  const Packet packet = At(kTarget);
  // The tick timer has not been advanced, so this acceleration does not wait for the time-stretch
  // countdown.
  EXPECT_EQ(Choose(&packet, ModeNormal), Op::FastAccelerate);
}

// With two packets as target the optimal level is 2 x 320 = 640 samples. A switch of 0 allows four
// times that, 2560, and a switch of 2 allows 1280; noise goes on at the limit and ends one sample
// above it. The packet is 16000 samples ahead, so its own time does not end the noise in these
// cases.
TEST_F(DecisionLogicTest, ComfortNoiseHoldsOffUntilEnoughIsBuffered) {
  QivGlobalConfig::qos_config.dtx_delay_opt_begin_target_level.store(2);
  const Packet packet = At(kTarget + 16000);
  const size_t optimal = 2 * kPacketLength;
  const struct {
    int times_switch;
    size_t buffered;
    Op expected;
  } cases[] = {{0, 4 * optimal, Op::ComfortNoiseNoPacket},
               {0, 4 * optimal + 1, Op::Normal},
               {2, 2 * optimal, Op::ComfortNoiseNoPacket},
               {2, 2 * optimal + 1, Op::Normal}};
  for (const auto& c : cases) {
    QivGlobalConfig::qos_config.dtx_delay_opt_not_cng_times.store(c.times_switch);
    SetFutureSamples(c.buffered);
    EXPECT_EQ(Choose(&packet, ModeComfortNoise), c.expected) << c.times_switch << " " << c.buffered;
  }
  // The timestamps meeting ends it too.
  SetFutureSamples(0);
  // The 16000 samples of noise already generated bring the output up to the packet's timestamp.
  EXPECT_EQ(Choose(&packet, ModeComfortNoise, nullptr, 16000), Op::Normal);
  EXPECT_EQ(Choose(&packet, ModeCodecInternalComfortNoise), Op::CodecInternalComfortNoise);
}

// A noise packet 960 samples ahead, one and a half times the optimal 640, is simply waited for. At
// 5000 ahead the wait is cut to the optimal level by skipping 5000 - 640 = 4360 samples, and a
// packet that is due clears the skip again.
TEST_F(DecisionLogicTest, ComfortNoisePacketFarAheadFastForwardsTheNoise) {
  const size_t optimal = 2 * kPacketLength;
  const Packet near = At(kTarget + optimal + optimal / 2, 13);
  EXPECT_EQ(Choose(&near, ModeComfortNoise), Op::ComfortNoiseNoPacket);
  EXPECT_EQ(logic_->noise_fast_forward(), 0u);
  const Packet far = At(kTarget + 5000, 13);
  EXPECT_EQ(Choose(&far, ModeComfortNoise), Op::ComfortNoiseNoPacket);
  EXPECT_EQ(logic_->noise_fast_forward(), 5000 - optimal);
  const Packet due = At(kTarget, 13);
  EXPECT_EQ(Choose(&due, ModeComfortNoise), Op::ComfortNoise);
  EXPECT_EQ(logic_->noise_fast_forward(), 0u);
}

TEST_F(DecisionLogicTest, WithoutAPacketFollowsTheComfortNoiseState) {
  EXPECT_EQ(Choose(nullptr, ModeNormal), Op::Expand);
  EXPECT_EQ(Choose(nullptr, ModeComfortNoise), Op::ComfortNoiseNoPacket);
  // The comfort-noise state lives on in the logic between calls, so it is cleared before the
  // codec's own noise is tried.
  logic_->SetCngOff();
  EXPECT_EQ(Choose(nullptr, ModeCodecInternalComfortNoise), Op::CodecInternalComfortNoise);
}

// The two modes differ only in how they fill a gap; due packets and comfort noise are treated
// alike. A noise packet 320 samples ahead is held until 320 samples of noise have been generated.
TEST_F(DecisionLogicTest, FaxAndOffModesFillGapsTheirOwnWay) {
  const struct {
    AudioJbPlayoutMode mode;
    Op without_packet;
    Op future_packet;
  } cases[] = {
      {AudioJbPlayoutMode::Off, Op::AlternativePlc, Op::AlternativePlcIncreaseTimestamp},
      {AudioJbPlayoutMode::Fax, Op::AudioRepetition, Op::AudioRepetitionIncreaseTimestamp}};
  for (const auto& c : cases) {
    logic_ = DecisionLogic::Create(16000, 160, c.mode, &database_, packets_, &delay_, &filter_,
                                   &tick_timer_);
    EXPECT_EQ(Choose(nullptr, ModeNormal), c.without_packet);
    const Packet future = At(kTarget + 320);
    EXPECT_EQ(Choose(&future, ModeNormal), c.future_packet);
    const Packet due = At(kTarget);
    EXPECT_EQ(Choose(&due, ModeNormal), Op::Normal);
    const Packet noise = At(kTarget + 320, 13);
    EXPECT_EQ(Choose(&noise, ModeNormal), Op::ComfortNoiseNoPacket);
    EXPECT_EQ(Choose(&noise, ModeNormal, nullptr, 320), Op::ComfortNoise);
  }
}

}  // namespace
}  // namespace rtcore_qos
