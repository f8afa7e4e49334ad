#include "engine/pusher/bitrate_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "core/micro_core.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_encoder_plugin.h"

namespace engine {
namespace {

using Tick = BitrateMonitor::RtmpTick;

// Cache 1, nothing overflowing or slow: the path that raises the bitrate.
Tick Clear(int64_t dst_kbps, int64_t bw_bps = 1000000) {
  Tick t;
  t.cache = 1;
  t.real = dst_kbps * 1000;
  t.dst = dst_kbps;
  t.bandwidth = bw_bps;
  t.send_buffer_size = 65536;
  return t;
}

// A long cache and slow sends: congestion once three slow samples came in a row.
Tick Congested(int64_t dst_kbps, int64_t bw_bps, int64_t real_bps = -1) {
  Tick t = Clear(dst_kbps, bw_bps);
  t.cache = 40;
  t.last_send_time = 150;
  if (real_bps >= 0) t.real = real_bps;
  return t;
}

std::shared_ptr<avcore::LivePusherConfig> Config(int32_t min_kbps, int32_t initial_kbps,
                                                 int32_t max_kbps) {
  auto config = std::make_shared<avcore::LivePusherConfig>();
  config->minBitrate = min_kbps;
  config->initialBitrate = initial_kbps;
  config->maxBitrate = max_kbps;
  config->fps = 20;
  return config;
}

std::vector<int64_t> Ticks(BitrateMonitor* monitor, const Tick& tick, int count) {
  std::vector<int64_t> out;
  for (int i = 0; i < count; ++i) out.push_back(monitor->CheckRtmp(tick));
  return out;
}

TEST(BitrateMonitorTest, WithoutPusherOrValidReadingsDecidesNothing) {
  BitrateMonitor monitor;
  EXPECT_EQ(monitor.Check(), kBitrateKeep);
  Tick t = Clear(300);
  t.real = 0;
  EXPECT_EQ(monitor.CheckRtmp(t), kBitrateKeep);
  t = Clear(300, -1);
  EXPECT_EQ(monitor.CheckRtmp(t), kBitrateKeep);
}

TEST(BitrateMonitorTest, RaisesOnTheFirstClearTickThenEveryFourthWithinTheLimits) {
  struct Case {
    int32_t min, initial, max;  // kbps; 0 keeps the defaults 100 / 2000 / 2000
    int64_t dst;
    int64_t raised;
  };
  const Case kCases[] = {
      {300, 800, 1500, 300, 330}, {300, 800, 1500, 330, 363},    // +10% below initial
      {300, 800, 1500, 780, 800},                                // capped at initial
      {300, 800, 1500, 800, 820}, {300, 800, 1500, 1490, 1500},  // +20 kbps up to max
      {0, 0, 0, 300, 330},        {0, 0, 0, 1990, 2000},
  };
  for (const Case& c : kCases) {
    BitrateMonitor monitor;
    if (c.min) monitor.SetConfig(Config(c.min, c.initial, c.max));
    EXPECT_EQ(Ticks(&monitor, Clear(c.dst), 6),
              (std::vector<int64_t>{c.raised, 0, 0, 0, c.raised, 0}))
        << c.dst;
  }
}

TEST(BitrateMonitorTest, CongestionLowersToTheSentBitrateAtMostEveryFourthTick) {
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  // Two slow samples before the third counts; then decreases on ticks 3 and 7.
  EXPECT_EQ(Ticks(&monitor, Congested(800, 600000), 7),
            (std::vector<int64_t>{0, 0, 570, 0, 0, 0, 570}));
  // Below the minimum the decision is the minimum.
  EXPECT_EQ(Ticks(&monitor, Congested(800, 200000), 4), (std::vector<int64_t>{0, 0, 0, 300}));
  // A short cache is no congestion, even with slow sends.
  Tick short_cache = Congested(800, 200000);
  short_cache.cache = 20;
  EXPECT_EQ(Ticks(&monitor, short_cache, 3), (std::vector<int64_t>{0, 0, 0}));
}

TEST(BitrateMonitorTest, OverflowingSocketBufferCountsFromTheThirdSample) {
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  Tick t = Clear(800, 600000);
  t.cache = 40;
  t.last_send_size = 40000;  // more than half of 65536
  EXPECT_EQ(Ticks(&monitor, t, 3), (std::vector<int64_t>{0, 0, 570}));
  t.last_send_size = 32768;  // exactly half: no overflow, the run starts again
  EXPECT_EQ(monitor.CheckRtmp(t), 0);
}

TEST(BitrateMonitorTest, NetworkPoorIsConfirmedThenReportedOnceUntilRecovery) {
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  const Tick poor = Congested(300, 250000);
  std::vector<int64_t> decisions = Ticks(&monitor, poor, 19);
  // Indications on ticks 3, 7, 11 are counted; the fourth (tick 15) reports; tick 19 is quiet.
  std::vector<int64_t> expected(19, 0);
  expected[14] = kNetworkPoor;
  EXPECT_EQ(decisions, expected);
  EXPECT_EQ(Ticks(&monitor, poor, 8), std::vector<int64_t>(8, 0));

  // No congestion and the sent bitrate back above the initial one: recovered, once.
  Tick fine = Clear(300, 900000);
  fine.cache = 5;
  EXPECT_EQ(monitor.CheckRtmp(fine), kNetworkRecovered);
  EXPECT_EQ(monitor.CheckRtmp(fine), kBitrateKeep);
}

TEST(BitrateMonitorTest, ReportsAnUncontrollableEncoderOnTheThirdMiss) {
  BitrateMonitor monitor;
  auto config = Config(300, 800, 1500);
  config->monitorConfirmCount = 0;
  monitor.SetConfig(config);
  // Sent 900 kbps against a 500 kbps target while the encoder makes 1200 kbps.
  const Tick t = Congested(500, 900000, 1200000);
  std::vector<int64_t> expected(11, 0);
  expected[10] = kBitrateUncontrollable;  // decision ticks 3, 7 count misses; 11 reports
  EXPECT_EQ(Ticks(&monitor, t, 11), expected);
}

TEST(BitrateMonitorTest, ResolutionLevelsAndTables) {
  EXPECT_EQ(BitrateMonitor::GetResolutionLevel(720, 1280), 5);
  EXPECT_EQ(BitrateMonitor::GetResolutionLevel(368, 640), 2);
  EXPECT_EQ(BitrateMonitor::GetResolutionLevel(1920, 1080), -1);
  EXPECT_EQ(BitrateMonitor::GetResolutionInfo(0, 1920, 1080), nullptr);
  EXPECT_EQ(BitrateMonitor::GetResolutionInfo(2, 720, 1280), nullptr);
  const ResolutionBitrate* row = BitrateMonitor::GetResolutionInfo(1, 1280, 720);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->level, 5);
  EXPECT_EQ(row->max_bitrate, 1200);
  EXPECT_EQ(row->initial_bitrate, 1000);
  EXPECT_EQ(row->fps, 25);
  EXPECT_EQ(BitrateMonitor::GetResolutionInfo(0, 1088, 1920)->min_bitrate, 1200);
}

TEST(BitrateMonitorTest, AutomaticResolutionStepsAfterTwoVotes) {
  BitrateMonitor monitor;
  auto config = Config(300, 800, 1500);
  config->enableAutoResolution = true;
  monitor.SetConfig(config);  // 720x1280: level 5, also the highest
  EXPECT_EQ(monitor.GetMaxLevel(), 5);
  // 570 kbps is below level 4's initial 1000: the first vote keeps the bitrate decision.
  EXPECT_EQ(Ticks(&monitor, Congested(800, 600000), 7),
            (std::vector<int64_t>{0, 0, 570, 0, 0, 0, kResolutionDown}));

  config->videoEncodingWidht = 544;
  config->videoEncodingHeight = 960;
  monitor.SetConfig(config);
  EXPECT_EQ(monitor.GetCurrentLevel(), 4);
  EXPECT_EQ(monitor.GetMaxLevel(), 5);  // the first configuration's level stays
  // Raising past level 4's maximum of 1400 votes for the next size up.
  EXPECT_EQ(monitor.CheckRtmp(Clear(1400)), 1420);
  EXPECT_EQ(Ticks(&monitor, Clear(1420), 4), (std::vector<int64_t>{0, 0, 0, kResolutionUp}));

  // A size without level never steps, nor reads outside the table; the raise spacing runs on
  // from the step above.
  config->videoEncodingWidht = 1080;
  config->videoEncodingHeight = 1920;
  monitor.SetConfig(config);
  EXPECT_EQ(Ticks(&monitor, Clear(1480), 5), (std::vector<int64_t>{0, 0, 0, 1500, 0}));
}

// Check reads the attached pusher's cache and sent bitrate and the host encoder's statistics,
// which replace the (idle) encoder plugin's; attaching empties the sent-bitrate history.
TEST(BitrateMonitorTest, ChecksTheAttachedPusherAgainstTheHostEncodersStatistics) {
  avcore::MicroCoreHandler core;
  auto pusher = std::make_shared<avcore::RtmpPusherPlugin>(&core, 12, "test");
  auto encoder = std::make_shared<avcore::VideoEncoderPlugin>(&core, 11);
  int64_t now_ms = 50000;
  auto host = std::make_shared<avcore::ExternVideoPacketInfo>(25, 800, [&] { return now_ms; });
  host->GetEncoderRealtimeInfo();
  for (int i = 0; i < 50; ++i) host->OnEncodedFrame(4000, 720, 1280, i * 40, 1);
  now_ms += 2000;  // 1.6 Mbit in 2 s: 800 kbps measured

  auto send_for_4s = [&] {
    for (int64_t t = 0; t <= 4000000; t += 100000) {
      avcore::RtmpPushStatistics::Sent sent;
      sent.video = true;
      sent.size = 10000;
      pusher->statistics().OnSent(sent, nullptr, 100000000 + t);
    }
  };
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  monitor.SetExternVideoPacketInfo(host);
  monitor.SetExternVideoPacketInfo(nullptr);  // ignored
  send_for_4s();
  monitor.AttachRtmpPusher(encoder, pusher);
  pusher->statistics().video_queue_length = 1;
  EXPECT_EQ(monitor.Check(), kBitrateKeep);  // the history was emptied: no sent bitrate yet
  send_for_4s();
  EXPECT_EQ(monitor.Check(), 820);  // target 800 kbps at the initial bitrate: +20
  EXPECT_EQ(pusher->GetLatestVideoBitRate(3000000), -1);  // a raise empties it too

  monitor.DetachPushers();
  EXPECT_EQ(monitor.Check(), kBitrateKeep);
}

TEST(ExternVideoPacketInfoTest, CountsFramesAndRefreshesRatesAfterASecond) {
  int64_t now = 10000;
  avcore::ExternVideoPacketInfo info(25, 800, [&] { return now; });
  EXPECT_EQ(info.GetEncoderRealtimeInfo().target_bitrate, 800);  // first read starts the window
  for (int i = 0; i < 30; ++i) info.OnEncodedFrame(5000, 720, 1280, 1000 + i * 40, 1);
  info.OnEncodedFrame(99999, 720, 1280, 5000, avcore::ExternVideoPacketInfo::kUncountedFrameType);
  now += 1000;  // not more than a second yet
  avcore::EncoderRealtimeInfo r = info.GetEncoderRealtimeInfo();
  EXPECT_EQ(r.measured_bitrate, 0);
  EXPECT_EQ(r.window_frames, 30);
  EXPECT_EQ(r.width, 720);
  EXPECT_EQ(r.encoded_duration, 29 * 40 * 1000);  // µs
  now += 250;
  r = info.GetEncoderRealtimeInfo();
  EXPECT_EQ(r.measured_frame_rate, 24);               // 30 frames in 1.25 s
  EXPECT_EQ(r.measured_bitrate, 30 * 40000 * 4 / 5);  // bits per second
  EXPECT_EQ(r.window_frames, 0);
  EXPECT_EQ(r.frames, 30);
  EXPECT_EQ(r.bits, 30 * 40000);

  info.SetTargetBitrate(500);
  info.OnEncodedFrame(100, 720, 1280, 9000, 1);
  r = info.GetEncoderRealtimeInfo();
  EXPECT_EQ(r.target_bitrate, 500);
  EXPECT_EQ(r.encoded_duration, 0);  // the span starts again
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// The lumo path follows the network's QoS bitrate: no bandwidth every tick, the same bitrate
// once, a first tick below the minimum as itself and the next as network poor (then still
// poor), and a recovery above the minimum.
TEST(BitrateMonitorTest, LumoPathFollowsTheQosBitrate) {
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1200));
  const struct {
    int64_t bw;
    int64_t decision;
  } ticks[] = {{0, kLumoNoBandwidth},  {0, kLumoNoBandwidth},    {600000, 600},
               {600000, kBitrateKeep}, {2000000, 1200},          {250000, 250},
               {240000, kNetworkPoor}, {230000, kLumoStillPoor}, {500000, kNetworkRecovered},
               {500000, 500},          {-1, kBitrateKeep}};
  for (const auto& tick : ticks) {
    SCOPED_TRACE(tick.bw);
    EXPECT_EQ(tick.decision, monitor.CheckLumo(400000, 400, tick.bw));
  }
}

}  // namespace
}  // namespace engine
