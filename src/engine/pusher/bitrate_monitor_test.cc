#include "engine/pusher/bitrate_monitor.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_support/engine_utils.h"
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

// A long cache (more than a quarter of a second of frames at 20 fps) and slow sends: congestion.
Tick Congested(int64_t dst_kbps, int64_t bw_bps, int64_t real_bps = -1) {
  Tick t = Clear(dst_kbps, bw_bps);
  t.cache = 40;
  t.last_send_time = 150000;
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

TEST(BitrateMonitorTest, RaisesOnTheFirstClearTickThenEverySecondWithinTheLimits) {
  struct Case {
    int32_t min, initial, max;  // kbps; 0 keeps the defaults 100 / 2000 / 2000
    int64_t dst;
    int64_t raised;
    int64_t cache;
  };
  const Case kCases[] = {
      {300, 800, 1500, 300, 360, 1}, {300, 800, 1500, 360, 432, 1},   // +20% below initial
      {300, 800, 1500, 300, 360, 0},                                  // an empty queue too
      {300, 800, 1500, 780, 800, 1},                                  // capped at initial
      {300, 800, 1500, 800, 850, 1}, {300, 800, 1500, 1490, 1500, 1},  // +50 kbps up to max
      {0, 0, 0, 300, 360, 1},        {0, 0, 0, 1990, 2000, 1},
  };
  for (const Case& c : kCases) {
    BitrateMonitor monitor;
    if (c.min) monitor.SetConfig(Config(c.min, c.initial, c.max));
    Tick tick = Clear(c.dst);
    tick.cache = c.cache;
    EXPECT_EQ(Ticks(&monitor, tick, 5), (std::vector<int64_t>{c.raised, 0, c.raised, 0, c.raised}))
        << c.dst;
  }
  // Two frames waiting hold the raise back.
  BitrateMonitor monitor;
  Tick waiting = Clear(300);
  waiting.cache = 2;
  EXPECT_EQ(Ticks(&monitor, waiting, 3), (std::vector<int64_t>{0, 0, 0}));
}

TEST(BitrateMonitorTest, CongestionLowersToTheSentBitrateOnEveryCongestedTick) {
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  // Each congested tick decides, to 85 % of the sent bitrate, while that stays under the target.
  EXPECT_EQ(Ticks(&monitor, Congested(800, 600000), 2), (std::vector<int64_t>{510, 510}));
  // Once the target is under the sent bitrate, nothing more to lower.
  EXPECT_EQ(monitor.CheckRtmp(Congested(570, 600000)), kBitrateKeep);
  // Below the minimum the decision is the minimum.
  EXPECT_EQ(monitor.CheckRtmp(Congested(800, 200000)), 300);
  // Frames dropped since the last tick are congestion, whatever the queue holds now.
  Tick dropped = Clear(800, 600000);
  dropped.dropped = true;
  EXPECT_EQ(monitor.CheckRtmp(dropped), 510);
  // What the link carried bounds the sent bitrate, which counts what the socket only queued.
  const struct {
    int64_t link_video;
    int64_t decision;
  } carried[] = {{400000, 340}, {900000, 510}, {-1, 510}};
  for (const auto& c : carried) {
    Tick t = Congested(800, 600000);
    t.link_video = c.link_video;
    EXPECT_EQ(monitor.CheckRtmp(t), c.decision) << c.link_video;
  }
  // A link carrying less than the target lowers it even when the socket took more.
  Tick queued = Congested(500, 600000);
  queued.link_video = 450000;
  EXPECT_EQ(monitor.CheckRtmp(queued), 382);
  // A quarter of a second of frames (5 at 20 fps) is no congestion, even with slow sends; 6 are.
  BitrateMonitor fresh;
  fresh.SetConfig(Config(300, 800, 1500));
  Tick short_cache = Congested(800, 600000);
  short_cache.cache = 5;
  EXPECT_EQ(Ticks(&fresh, short_cache, 3), (std::vector<int64_t>{0, 0, 0}));
  short_cache.cache = 6;
  EXPECT_EQ(fresh.CheckRtmp(short_cache), 510);
}

// For six ticks after a decrease raises stop 10 % above what the link carried then; later they
// go on as before.
TEST(BitrateMonitorTest, RaisesStayNearTheLinkForAWhileAfterADecrease) {
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  Tick congested = Congested(800, 600000);
  congested.link_video = 400000;
  EXPECT_EQ(monitor.CheckRtmp(congested), 340);  // the link carried 400 kbps
  // 408 -> 489 would pass 440: 440 is the most until the six ticks are over.
  std::vector<int64_t> decisions;
  for (int64_t dst : {340, 408, 408, 440, 440, 440, 440}) {
    decisions.push_back(monitor.CheckRtmp(Clear(dst)));
  }
  EXPECT_EQ(decisions, (std::vector<int64_t>{408, 0, 440, 0, 0, 0, 528}));
}

TEST(BitrateMonitorTest, AnOverflowingSocketBufferHoldsRaisesBackFromTheThirdSample) {
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  Tick t = Clear(400);
  t.last_send_size = 40000;  // more than half of 65536
  // Raise on the first clear tick; the third sample in a row counts and holds the next back.
  EXPECT_EQ(Ticks(&monitor, t, 4), (std::vector<int64_t>{480, 0, 0, 0}));
  t.last_send_size = 32768;  // exactly half: no overflow, the run starts again
  EXPECT_EQ(monitor.CheckRtmp(t), 480);
}

// The pusher's average send duration is in µs. Sends that find room in the socket take a few
// hundred µs on a busy machine and must not hold raises back (after a narrow link was lifted
// the target stayed at the minimum); sends waiting for a saturated link take milliseconds.
TEST(BitrateMonitorTest, SlowSendsHoldRaisesBackFromTheThirdSample) {
  const struct {
    int32_t send_time_us;
    std::vector<int64_t> decisions;
  } kCases[] = {
      {0, {480, 0, 576, 0, 691}},
      {700, {480, 0, 576, 0, 691}},   // a poll and a send on a loaded machine
      {1999, {480, 0, 576, 0, 691}},
      {2000, {480, 0, 0, 0, 0}},      // the third sample in a row counts
      {12000, {480, 0, 0, 0, 0}},     // waiting for a capped link to drain
  };
  for (const auto& c : kCases) {
    BitrateMonitor monitor;
    monitor.SetConfig(Config(200, 900, 1500));
    std::vector<int64_t> decisions;
    int64_t dst = 400;
    for (int i = 0; i < 5; ++i) {
      Tick t = Clear(dst);
      t.last_send_time = c.send_time_us;
      decisions.push_back(monitor.CheckRtmp(t));
      if (decisions.back() > 0) dst = decisions.back();
    }
    EXPECT_EQ(decisions, c.decisions) << c.send_time_us;
  }
  // A fast sample ends the run: the next slow ones count from one again.
  BitrateMonitor monitor;
  monitor.SetConfig(Config(200, 900, 1500));
  Tick slow = Clear(400);
  slow.last_send_time = 12000;
  Tick fast = Clear(400);
  fast.last_send_time = 300;
  std::vector<int64_t> decisions;
  for (const Tick& t : {slow, slow, fast, slow, slow}) decisions.push_back(monitor.CheckRtmp(t));
  EXPECT_EQ(decisions, (std::vector<int64_t>{480, 0, 480, 0, 480}));
}

TEST(BitrateMonitorTest, NetworkPoorIsConfirmedThenReportedOnceUntilRecovery) {
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  const Tick poor = Congested(300, 250000);
  std::vector<int64_t> decisions = Ticks(&monitor, poor, 6);
  // Indications on ticks 1, 2, 3 are counted; the fourth reports; then quiet.
  std::vector<int64_t> expected(6, 0);
  expected[3] = kNetworkPoor;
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
  std::vector<int64_t> expected(4, 0);
  expected[2] = kBitrateUncontrollable;  // ticks 1 and 2 count misses; the third reports
  EXPECT_EQ(Ticks(&monitor, t, 4), expected);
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
  // 510 kbps is below level 4's initial 1000: the first vote keeps the bitrate decision.
  EXPECT_EQ(Ticks(&monitor, Congested(800, 600000), 2),
            (std::vector<int64_t>{510, kResolutionDown}));

  // Ticks with two frames waiting neither raise nor lower: the decrease's hold on raises ends.
  Tick waiting = Clear(1400);
  waiting.cache = 2;
  EXPECT_EQ(Ticks(&monitor, waiting, 6), std::vector<int64_t>(6, 0));
  config->videoEncodingWidht = 544;
  config->videoEncodingHeight = 960;
  monitor.SetConfig(config);
  EXPECT_EQ(monitor.GetCurrentLevel(), 4);
  EXPECT_EQ(monitor.GetMaxLevel(), 5);  // the first configuration's level stays
  // Raising past level 4's maximum of 1400 votes for the next size up.
  EXPECT_EQ(monitor.CheckRtmp(Clear(1400)), 1450);
  EXPECT_EQ(Ticks(&monitor, Clear(1450), 2), (std::vector<int64_t>{0, kResolutionUp}));

  // A size without level never steps, nor reads outside the table; the raise spacing runs on
  // from the step above.
  config->videoEncodingWidht = 1080;
  config->videoEncodingHeight = 1920;
  monitor.SetConfig(config);
  EXPECT_EQ(Ticks(&monitor, Clear(1480), 3), (std::vector<int64_t>{0, 1500, 0}));
}

// Check reads the attached pusher's cache, drops and sent bitrate (over the second up to now)
// and the host encoder's statistics, which replace the (idle) encoder plugin's; attaching
// empties the sent-bitrate history.
TEST(BitrateMonitorTest, ChecksTheAttachedPusherAgainstTheHostEncodersStatistics) {
  avcore::MicroCoreHandler core;
  auto pusher = std::make_shared<avcore::RtmpPusherPlugin>(&core, 12, "test");
  auto encoder = std::make_shared<avcore::VideoEncoderPlugin>(&core, 11);
  int64_t now_ms = 50000;
  auto host = std::make_shared<avcore::ExternVideoPacketInfo>(25, 800, [&] { return now_ms; });
  host->GetEncoderRealtimeInfo();
  for (int i = 0; i < 50; ++i) host->OnEncodedFrame(4000, 720, 1280, i * 40, 1);
  now_ms += 2000;  // 1.6 Mbit in 2 s: 800 kbps measured

  // Sends every 100 ms for 4 s up to 50 ms ago, on the pusher's clock: the second up to now
  // holds nine intervals of them.
  auto send_for_4s = [&](int32_t size) {
    const int64_t start = avcore::GetTimeUs() - 4050000;
    for (int64_t t = 0; t <= 4000000; t += 100000) {
      avcore::RtmpPushStatistics::Sent sent;
      sent.video = true;
      sent.size = size;
      pusher->statistics().OnSent(sent, nullptr, start + t);
    }
  };
  BitrateMonitor monitor;
  monitor.SetConfig(Config(300, 800, 1500));
  monitor.SetExternVideoPacketInfo(host);
  monitor.SetExternVideoPacketInfo(nullptr);  // ignored
  ++pusher->statistics().drop_operations;  // before the attach: not news to the monitor
  send_for_4s(10000);
  monitor.AttachRtmpPusher(encoder, pusher);
  pusher->statistics().video_queue_length = 1;
  EXPECT_EQ(monitor.Check(), kBitrateKeep);  // the history was emptied: no sent bitrate yet
  send_for_4s(10000);
  EXPECT_EQ(monitor.Check(), 850);  // target 800 kbps at the initial bitrate: +50
  // Frames dropped while 360 kbps went out: lowered to 85 % of that.
  pusher->ResetStatisticsInfo();
  send_for_4s(5000);
  ++pusher->statistics().drop_operations;
  EXPECT_EQ(monitor.Check(), 306);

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
