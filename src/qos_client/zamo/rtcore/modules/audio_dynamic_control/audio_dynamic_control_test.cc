#include "qos_client/zamo/rtcore/modules/audio_dynamic_control/audio_dynamic_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtc_records/scoped_switch_for_test.h"
#include "common/rtcore/rtc_base/log_capture_for_test.h"
#include "common/rtcore/rtc_base/simulated_clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"

namespace rtcore_qos {
namespace {

QosConfig& Switches() { return QivGlobalConfig::qos_config; }

class AudioDynamicControlTest : public ::testing::Test {
 protected:
  std::unique_ptr<AudioDynamicControl> Make(int engine_mode, uint32_t def_brt = 32000) {
    AudioDynamicControl::Config config;
    config.def_brt = def_brt;
    config.smpl_rt = 48000;
    config.chnl_cnt = 1;
    config.cfg_eng_mode = engine_mode;
    return std::make_unique<AudioDynamicControl>(config, &settings_, &clock_);
  }
  // A report with video present and plenty of audio bandwidth (capped by the control).
  static AudioDynamicInfo Report(float loss, int rtt, int a_av_bw = 300000) {
    AudioDynamicInfo info;
    info.ssrc = 11;
    info.loss = loss;
    info.rtt = rtt;
    info.bw = 1000000;
    info.a_av_bw = a_av_bw;
    info.v_av_bw = 500000;
    return info;
  }
  // Sends the report 500 ms after the previous one, so that it is recomputed.
  AudioDynamicControl::UpdateResult Update(AudioDynamicControl* control,
                                           const AudioDynamicInfo& info) {
    clock_.AdvanceTimeMilliseconds(500);
    AudioDynamicControl::UpdateResult result;
    control->UpdateAudioDynamicInfo(info, &result);
    control->GetUpdateResult(&result);
    return result;
  }

  rtcore::SimulatedClock clock_{100000000000};
  EngineConfig settings_;
};

TEST_F(AudioDynamicControlTest, WithoutAdaptationSettlesOnTheFixedRate) {
  ScopedSwitch<int32_t> adapt(&Switches().enable_audio_bw_adpt, 0);
  auto control = Make(1);
  AudioDynamicControl::UpdateResult result;
  clock_.AdvanceTimeMilliseconds(500);
  EXPECT_EQ(1, control->UpdateAudioDynamicInfo(Report(0.3f, 400), &result));
  EXPECT_EQ(11u, result.ssrc);
  EXPECT_EQ(24576, result.tar_br);
  EXPECT_EQ(3, result.tar_red);
  EXPECT_EQ(112000, result.tar_red_br);
  EXPECT_EQ(114400, control->GetMaxBitrateBps());
  // The same pair again is no new result.
  EXPECT_EQ(0, control->UpdateAudioDynamicInfo(Report(0.0f, 0), &result));
}

// Engine type 1 with 165400 bps of audio bandwidth: the RED level of the loss class and RTT
// (plus one for a lossy path, as far as the bandwidth holds copies) decides the bitrate.
TEST_F(AudioDynamicControlTest, RedLevelFollowsLossClassAndRtt) {
  const struct {
    bool rtt_adjust;
    float loss;
    int rtt;
    int red;
    int bitrate;
  } cases[] = {
      {true, 0.35f, 300, 7, 17600},    // class 4 + 4, capped at 7
      {false, 0.35f, 1000, 6, 20400},  // class 4 + 2
      {false, 0.55f, 0, 7, 17600},     // above 0.5 is class 7, never 6
      {false, 0.35f, 499, 4, 19600},   // class 4, the smaller cap
  };
  for (const auto& c : cases) {
    ScopedSwitch<bool> adjust(&Switches().enable_red_rtt_adjust_opt, c.rtt_adjust);
    auto control = Make(1);
    const AudioDynamicControl::UpdateResult result = Update(control.get(), Report(c.loss, c.rtt));
    EXPECT_EQ(c.red, result.tar_red) << c.loss << " " << c.rtt;
    EXPECT_EQ(c.bitrate, result.tar_br) << c.loss << " " << c.rtt;
    EXPECT_EQ(((c.bitrate / 400) * (c.red + 1) + 5 * c.red) * 400 + 8400, result.tar_red_br);
  }
}

TEST_F(AudioDynamicControlTest, ReportsAreRecomputedAtMostEvery500Ms) {
  auto control = Make(1);
  EXPECT_EQ(1, Update(control.get(), Report(0.0f, 0)).tar_red);
  AudioDynamicControl::UpdateResult result;
  clock_.AdvanceTimeMilliseconds(300);
  EXPECT_EQ(0, control->UpdateAudioDynamicInfo(Report(0.55f, 0), &result));
  control->GetUpdateResult(&result);
  EXPECT_EQ(1, result.tar_red);
  // The rising loss entered at 0.42 (class 5) and counts from the next recomputation on.
  clock_.AdvanceTimeMilliseconds(200);
  EXPECT_EQ(1, control->UpdateAudioDynamicInfo(Report(0.55f, 0), &result));
  EXPECT_EQ(5, result.tar_red);
}

TEST_F(AudioDynamicControlTest, RttWithin100MsOfTheLastIsDropped) {
  auto control = Make(1);
  Update(control.get(), Report(0.35f, 1000));
  EXPECT_EQ(165400, control->GetMaxBitrateBps());  // class 4 + 2
  clock_.AdvanceTimeMilliseconds(50);
  control->UpdateAudioDynamicInfo(Report(0.35f, 0), nullptr);
  EXPECT_EQ(165400, control->GetMaxBitrateBps());
  clock_.AdvanceTimeMilliseconds(50);
  control->UpdateAudioDynamicInfo(Report(0.35f, 0), nullptr);
  EXPECT_EQ(114400, control->GetMaxBitrateBps());
}

TEST_F(AudioDynamicControlTest, StaleReportsClearTheLosses) {
  auto control = Make(1);
  Update(control.get(), Report(0.55f, 0));
  EXPECT_EQ(165400, control->GetMaxBitrateBps());
  clock_.AdvanceTimeMilliseconds(5000);
  EXPECT_EQ(165400, control->GetMaxBitrateBps());
  clock_.AdvanceTimeMilliseconds(1000);
  EXPECT_EQ(114400, control->GetMaxBitrateBps());  // RED level 3
  // The old loss is gone: 0.1 is taken as it is, not smoothed down from 0.55.
  Update(control.get(), Report(0.1f, 0));
  EXPECT_EQ(114400, control->GetMaxBitrateBps());
}

TEST_F(AudioDynamicControlTest, NonPositiveAudioBandwidthKeepsTheLastOne) {
  auto control = Make(1);
  const int small = Update(control.get(), Report(0.15f, 0, 40000)).tar_br;
  EXPECT_EQ(small, Update(control.get(), Report(0.15f, 0, 0)).tar_br);
  const int large = Update(control.get(), Report(0.15f, 0, 300000)).tar_br;
  EXPECT_NE(small, large);
  EXPECT_EQ(large, Update(control.get(), Report(0.15f, 0, -5)).tar_br);
}

TEST_F(AudioDynamicControlTest, BypassFixesBitrateAndRed) {
  const struct {
    uint32_t def_brt;
    int bitrate;
  } cases[] = {{8000, 48000}, {8001, 8001}, {64000, 64000}};
  settings_.bypass_bitrate_control.store(1);
  settings_.fix_audio_red.store(2);
  for (const auto& c : cases) {
    auto control = Make(1, c.def_brt);
    const AudioDynamicControl::UpdateResult result = Update(control.get(), Report(0.3f, 0));
    EXPECT_EQ(c.bitrate, result.tar_br) << c.def_brt;
    EXPECT_EQ(2, result.tar_red);
    EXPECT_EQ(((c.bitrate / 400) * 3 + 10) * 400 + 8400, result.tar_red_br);
  }
}

TEST_F(AudioDynamicControlTest, RisingLossJumpsToTheThresholdAndFallingLossDecays) {
  rtc::LogCaptureForTest log;
  auto control = Make(1);
  Update(control.get(), Report(0.1f, 0));
  Update(control.get(), Report(0.5f, 0));
  Update(control.get(), Report(0.1f, 0));
  Update(control.get(), Report(0.3f, 0));
  const std::string lines = log.Text();
  EXPECT_NE(std::string::npos, lines.find("SmoothLossrate cur_loss 0.5 smoothed_loss 0.42\n"));
  EXPECT_NE(std::string::npos, lines.find("SmoothLossrate cur_loss 0.1 smoothed_loss 0.4168\n"));
  // 0.3 is below the smoothed 0.4168: it decays further.
  EXPECT_NE(std::string::npos, lines.find("SmoothLossrate cur_loss 0.3 smoothed_loss 0.415632\n"));
}

// Engine type 17 with the downlink switch: a thin downlink bounds the bitrate by what the far
// end can take, a downlink near the cap or unknown does not.
TEST_F(AudioDynamicControlTest, ThinDownlinkBoundsTheBitrate) {
  const struct {
    bool use_down_info;
    int dbw;
    int bitrate;
  } cases[] = {{false, 60, 80000}, {true, 60, 40000}, {true, 207, 80000}, {true, -1, 80000}};
  for (const auto& c : cases) {
    ScopedSwitch<bool> down(&Switches().enable_use_down_info, c.use_down_info);
    auto control = Make(17);
    AudioDynamicInfo info = Report(0.0f, 0);
    info.drtt = 100;
    info.dbw = c.dbw;
    const AudioDynamicControl::UpdateResult result = Update(control.get(), info);
    EXPECT_EQ(c.bitrate, result.tar_br) << c.use_down_info << " " << c.dbw;
    EXPECT_EQ(0, result.tar_red);  // little loss on a high-quality engine: no RED
    EXPECT_EQ(212400, control->GetMaxBitrateBps());
  }
}

}  // namespace
}  // namespace rtcore_qos
