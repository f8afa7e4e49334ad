/*
 * Judges on each tick whether the video encoder should get another bitrate or resolution, from how
 * well the attached pusher's link keeps up. Check takes the readings and hands them to CheckRtmp
 * or CheckLumo; the result is either a bitrate in kbps or one of the named codes, and applying it
 * is left to the caller. Both paths ask AutoResolutionCheck whether a resolution step should
 * replace the bitrate, and share poor_reported_, so a poor network is announced once until it
 * recovers. SetConfig supplies the limits, and without an encoder and a pusher attached Check
 * changes nothing.
 */
#include "engine/pusher/bitrate_monitor.h"

#include <algorithm>
#include <cmath>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_support/engine_utils.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "logging/log_printf.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_encoder_plugin.h"

namespace engine {
namespace {

constexpr char kTag[] = "BitMonit";
constexpr char kFile[] = "live_bitrate_monitor.cpp";
// Passed to LogPrintf as the line, so these log entries keep their numbers when code moves;
// CheckLumo passes __LINE__ instead.
constexpr int kSetConfigLine = 52;
constexpr int kRtmpInfoLine = 131;
constexpr int kAdjustLine = 168;
constexpr int kIneffectiveLine = 187;
constexpr int kAutoResolutionLine = 301;

// Samples needed in a row before an overflow or a slow send counts.
constexpr int32_t kSamplesToCount = 3;
// A slow send, by the pusher's average send duration (µs): a send that finds room in the socket
// costs a poll and a send, well under a millisecond even on a busy machine; one that waits for
// the socket's unsent bytes to drain under a saturated link takes several milliseconds.
constexpr int32_t kSlowSendUs = 2000;
// Ticks between two decreases and between two increases: a narrow link is followed on every
// congested tick, a wide one again within half a minute.
constexpr int32_t kDecreaseSpacing = 1;
constexpr int32_t kStepSpacing = 2;
// A resolution step needs this many votes, so a single odd reading does not change the picture
// size.
constexpr int32_t kVotesToStep = 2;
constexpr int64_t kRaiseStepBps = 50000;
// A decrease sets the target to this share of the sent bitrate: audio and the stream's overhead
// cross the same link, and the queue must drain.
constexpr double kDecreaseFactor = 0.85;
// For this many ticks after a decrease a raise goes no higher than kCeilingHeadroom times the
// bitrate the link carried then: a narrow link is not probed past itself every other second.
constexpr int32_t kCeilingTicks = 6;
constexpr double kCeilingHeadroom = 1.1;
// Below the initial bitrate a raise multiplies the target by this.
constexpr double kRaiseFactor = 1.2;

}  // namespace

// Ordered from small to large; the index is the resolution level used throughout, and it must
// match the rows of kResolutionBitrateTable.
const ResolutionLevelSize kResolutionLevelSizes[kResolutionLevels] = {
    {192, 320}, {240, 320}, {368, 640}, {480, 640}, {544, 960}, {720, 1280}, {1088, 1920}};

// The first index is the quality mode, 0 or 1, and the second the resolution level, which each row
// repeats in its first column. The bitrates are in kbps, as AutoResolutionCheck compares them.
const ResolutionBitrate kResolutionBitrateTable[2][kResolutionLevels] = {
    {{0, 120, 550, 300, 20},
     {1, 180, 750, 450, 20},
     {2, 300, 1000, 600, 20},
     {3, 300, 1200, 800, 20},
     {4, 600, 1400, 1000, 20},
     {5, 600, 2000, 1500, 20},
     {6, 1200, 2500, 1800, 20}},
    {{0, 80, 250, 200, 25},
     {1, 120, 350, 300, 25},
     {2, 200, 600, 400, 25},
     {3, 300, 800, 600, 25},
     {4, 300, 1000, 800, 25},
     {5, 300, 1200, 1000, 25},
     {6, 1200, 2200, 1500, 25}},
};

void BitrateMonitor::SetConfig(const std::shared_ptr<avcore::LivePusherConfig>& config) {
  if (!config) return;
  poor_count_ = 0;
  confirm_count_ = config->monitorConfirmCount;
  // One second of frames; CheckRtmp takes a quarter of it as the limit for the send queue.
  cache_threshold_ = config->fps;
  // The configuration is in kbps, while the limits are kept in bits per second like the measured
  // bitrates.
  max_bitrate_ = config->maxBitrate * 1000;
  min_bitrate_ = config->minBitrate * 1000;
  initial_bitrate_ = config->initialBitrate * 1000;
  bitrate_window_ = config->bitrateWindow;
  quality_mode_ = config->qualityMode;
  auto_resolution_ = config->enableAutoResolution;
  const int32_t level = GetResolutionLevel(config->videoEncodingWidht, config->videoEncodingHeight);
  // The first size with a known level becomes the upper bound for stepping up. Later calls, made
  // with a stepped-down size, change only current_level_, so the way back up stays open.
  if (max_level_ == -1) max_level_ = level;
  current_level_ = level;
  poor_reported_ = false;
  below_min_count_ = 0;
  LogPrintf(rtc::kLogDebug, kTag, kFile, kSetConfigLine, "set config with config=%p",
            static_cast<void*>(config.get()));
}

void BitrateMonitor::AttachRtmpPusher(std::shared_ptr<avcore::VideoEncoderPlugin> encoder,
                                      std::shared_ptr<avcore::RtmpPusherPlugin> pusher) {
  video_encoder_ = std::move(encoder);
  rtmp_pusher_ = std::move(pusher);
  // The drop counter is cumulative: starting from its present value keeps earlier drops from
  // looking like congestion on the first tick.
  if (rtmp_pusher_) last_drop_operations_ = rtmp_pusher_->statistics().drop_operations.load();
  // -1 means no earlier reading, so the first tick computes no link rate from an unrelated byte
  // count.
  last_delivered_ = -1;
  ceiling_ticks_ = 0;
  poor_reported_ = false;
  below_min_count_ = 0;
  ResetPusherStatistics();
}

void BitrateMonitor::AttachLumoPusher(std::shared_ptr<avcore::VideoEncoderPlugin> encoder,
                                      std::shared_ptr<avcore::LumoPusherPlugin> pusher) {
  video_encoder_ = std::move(encoder);
  lumo_pusher_ = std::move(pusher);
  // Check turns to the Lumo pusher only when no RTMP pusher is set, so a leftover one would hide
  // it.
  rtmp_pusher_.reset();
  poor_reported_ = false;
  below_min_count_ = 0;
  // Forgets the last bitrate returned, or the first decision for the new pusher could be dropped
  // as a repeat.
  last_lumo_bitrate_ = 0;
}

void BitrateMonitor::DetachPushers() {
  video_encoder_.reset();
  rtmp_pusher_.reset();
  lumo_pusher_.reset();
  poor_reported_ = false;
  below_min_count_ = 0;
  last_lumo_bitrate_ = 0;
}

void BitrateMonitor::SetExternVideoPacketInfo(std::shared_ptr<avcore::ExternVideoPacketInfo> info) {
  if (info) extern_encoder_info_ = std::move(info);
}

// Matches either side exactly, so orientation does not matter: 720x1280 and 1280x720 both give
// level 5. A size with neither side in the table gives -1, which switches off resolution steps for
// it.
int32_t BitrateMonitor::GetResolutionLevel(int32_t width, int32_t height) {
  for (int32_t level = 0; level < kResolutionLevels; ++level) {
    const int32_t side = kResolutionLevelSizes[level].short_side;
    if (side == width || side == height) return level;
  }
  return -1;
}

const ResolutionBitrate* BitrateMonitor::GetResolutionInfo(int32_t quality_mode, int32_t width,
                                                           int32_t height) {
  const int32_t level = GetResolutionLevel(width, height);
  if (level < 0 || quality_mode < 0 || quality_mode > 1) return nullptr;
  return &kResolutionBitrateTable[quality_mode][level];
}

int64_t BitrateMonitor::Check() {
  if (!video_encoder_) return kBitrateKeep;
  // An RTMP pusher takes precedence when both are attached.
  if (!rtmp_pusher_ && lumo_pusher_) {
    const avcore::EncoderRealtimeInfo info = extern_encoder_info_
                                                 ? extern_encoder_info_->GetEncoderRealtimeInfo()
                                                 : video_encoder_->GetEncoderRealtimeInfo();
    return CheckLumo(info.measured_bitrate, info.target_bitrate, lumo_pusher_->GetQosBitrate());
  }
  if (!rtmp_pusher_) return kBitrateKeep;
  RtmpTick tick;
  tick.cache = rtmp_pusher_->statistics().video_queue_length.load();
  const avcore::EncoderRealtimeInfo info = extern_encoder_info_
                                               ? extern_encoder_info_->GetEncoderRealtimeInfo()
                                               : video_encoder_->GetEncoderRealtimeInfo();
  tick.real = info.measured_bitrate;
  tick.dst = info.target_bitrate;
  tick.bandwidth = rtmp_pusher_->GetLatestVideoBitRate(bitrate_window_);
  tick.last_send_size = rtmp_pusher_->GetLastUploadedSendSize();
  tick.send_buffer_size = rtmp_pusher_->GetSendBufferSize();
  tick.last_send_time = rtmp_pusher_->GetLastUploadedSendTime();
  const int32_t drops = rtmp_pusher_->statistics().drop_operations.load();
  // Compared for inequality, not size, so a counter that was reset also counts as a change.
  tick.dropped = drops != last_drop_operations_;
  last_drop_operations_ = drops;
  const int64_t delivered = rtmp_pusher_->GetDeliveredBytes();
  const int64_t now_us = avcore::GetTimeUs();
  // A link rate needs two valid byte counts and time between them. After a failed reading or a
  // counter that went back, link_video is left at its default for this tick.
  if (delivered >= 0 && last_delivered_ >= 0 && delivered >= last_delivered_ &&
      now_us > last_tick_us_) {
    // The delivered bytes include audio, so its rate is taken off. For example, 125000 bytes in
    // one second are 1000000 bit/s; with 64000 of audio, 936000 remain for video. Clamped at 0, as
    // the two rates are measured over different spans.
    const int64_t audio =
        std::max<int64_t>(0, rtmp_pusher_->GetLatestAudioBitRate(bitrate_window_));
    tick.link_video = std::max<int64_t>(
        0, (delivered - last_delivered_) * 8 * 1000000 / (now_us - last_tick_us_) - audio);
  }
  last_delivered_ = delivered;
  last_tick_us_ = now_us;
  return CheckRtmp(tick);
}

// Counts sends larger than half the socket buffer. The third in a row returns true, as does each
// one after it, until a smaller send resets the count.
bool BitrateMonitor::OverflowSample(int32_t last_send_size, int32_t send_buffer_size) {
  if (last_send_size > send_buffer_size / 2) return ++overflow_count_ >= kSamplesToCount;
  overflow_count_ = 0;
  return false;
}

// Works like OverflowSample, for sends of 2000 µs or longer.
bool BitrateMonitor::SlowSample(int32_t last_send_time_us) {
  if (last_send_time_us >= kSlowSendUs) return ++send_delay_count_ >= kSamplesToCount;
  send_delay_count_ = 0;
  return false;
}

void BitrateMonitor::ResetPusherStatistics() {
  if (rtmp_pusher_) rtmp_pusher_->ResetStatisticsInfo();
}

int64_t BitrateMonitor::CheckRtmp(const RtmpTick& tick) {
  // Both samples are taken every tick so their counters advance.
  const bool overflow = OverflowSample(tick.last_send_size, tick.send_buffer_size);
  const bool slow = SlowSample(tick.last_send_time);
  const int64_t real = tick.real;
  const int64_t bw = tick.bandwidth;
  // Without a usable reading nothing is decided, and the ceiling and spacing counters stand still.
  if (real < 1 || tick.dst < 0 || bw < 0) return kBitrateKeep;
  LogPrintf(rtc::kLogDebug, kTag, kFile, kRtmpInfoLine,
            "rtmp bitrate_info:cacheSize %d codecRealBitrate %d codecDstBitrate %d "
            "rtmpBandWidth %d socketBufferOverflow %d socketSendTimeDelay %d",
            static_cast<int>(tick.cache), static_cast<int>(real / 1000), static_cast<int>(tick.dst),
            static_cast<int>(bw / 1000), overflow ? 1 : 0, slow ? 1 : 0);
  // The encoder reports its target in kbps; from here on all comparisons are in bits per second.
  const int64_t target = tick.dst * 1000;
  int64_t decision = kBitrateKeep;
  // Counted down before the raise below looks at it, so a ceiling set to 6 limits the next five
  // ticks that have readings.
  if (ceiling_ticks_ > 0) --ceiling_ticks_;
  // A quarter of a second of video waiting to be sent, or frames dropped since the last tick,
  // is congestion: the socket holds little unsent data, so a backlog shows in the queue at once.
  if (tick.cache > cache_threshold_ / 4 || tick.dropped) {
    // With kDecreaseSpacing at 1 no congested tick is held back; at 3, the two after a decrease
    // would be.
    if (congestion_ticks_ >= 1 && congestion_ticks_ < kDecreaseSpacing) {
      ++congestion_ticks_;
      return kBitrateKeep;
    }
    congestion_ticks_ = 1;
    // Lets the first clear tick after congestion raise at once, without waiting out kStepSpacing.
    increase_ticks_ = 0;
    // What the link carried bounds the sent bitrate: a socket takes more than the link while
    // its queue fills.
    const int64_t carried = tick.link_video >= 0 ? std::min(bw, tick.link_video) : bw;
    if (bw < min_bitrate_) {
      // The target first drops to the minimum; only when it is already there is the network called
      // poor. With a minimum of 300000 and 200000 measured, a target of 600000 gives 300 now, and
      // a target of 300000 gives kNetworkPoor.
      decision = target == min_bitrate_ ? kNetworkPoor : min_bitrate_ / 1000;
      if (const int64_t step = AutoResolutionCheck(bw / 1000)) decision = step;
      LogPrintf(rtc::kLogWarning, kTag, kFile, kAdjustLine, "adjust bitrate:%d",
                static_cast<int>(decision));
    } else if (carried < target) {
      // The sent bitrate is read over the second up to now: no need to empty its history,
      // which would leave the next tick without a reading.
      decision =
          static_cast<int64_t>(std::max<double>(min_bitrate_, carried * kDecreaseFactor)) / 1000;
      ceiling_bps_ = carried;
      ceiling_ticks_ = kCeilingTicks;
      if (const int64_t step = AutoResolutionCheck(decision)) decision = step;
      LogPrintf(rtc::kLogWarning, kTag, kFile, kAdjustLine, "adjust bitrate:%d",
                static_cast<int>(decision));
    } else if (real <= bw) {
      // The link takes at least the target and all the encoder produces, so the backlog can drain
      // without a decrease.
      return kBitrateKeep;
    } else if (std::fabs(static_cast<float>(target - real) / static_cast<float>(target)) > 0.5f) {
      LogPrintf(rtc::kLogWarning, kTag, kFile, kIneffectiveLine,
                "bitrate_info: can not effectively control the bit rate");
      // The third such tick, with no uncongested one between, asks for kBitrateUncontrollable; the
      // first two leave the decision at kBitrateKeep.
      if (ineffective_count_ >= 2) {
        ineffective_count_ = 0;
        decision = kBitrateUncontrollable;
      } else {
        ++ineffective_count_;
      }
    } else {
      return kBitrateKeep;
    }
    return Confirm(decision);
  }

  ineffective_count_ = 0;
  // Between congested and clear: too early for a raise, but a sent bitrate above the initial one
  // is enough to announce recovery.
  if (overflow || slow || tick.cache > 1) {
    if (poor_reported_ && bw > initial_bitrate_) {
      poor_reported_ = false;
      return kNetworkRecovered;
    }
    return kBitrateKeep;
  }
  poor_count_ = 0;
  congestion_ticks_ = 0;
  // After a raise one clear tick is skipped, so raises come on every second clear tick.
  if (increase_ticks_ >= 1 && increase_ticks_ < kStepSpacing) {
    ++increase_ticks_;
    return kBitrateKeep;
  }
  increase_ticks_ = 1;
  // Below the initial bitrate the target grows by a fifth but stops there: with 800000 initial,
  // 500000 becomes 600000, and 700000 becomes 800000, not 840000. From there on it climbs by 50000
  // up to the maximum.
  int64_t raised =
      target < initial_bitrate_
          ? std::min<int64_t>({initial_bitrate_, max_bitrate_,
                               static_cast<int64_t>(static_cast<double>(target) * kRaiseFactor)})
          : std::min<int64_t>(max_bitrate_, target + kRaiseStepBps);
  if (ceiling_ticks_ > 0) {
    raised = std::min(raised, static_cast<int64_t>(static_cast<double>(ceiling_bps_) *
                                                   kCeilingHeadroom));
    // Under a ceiling a raise must never turn into a decrease.
    if (raised <= target) return kBitrateKeep;
  }
  decision = raised / 1000;
  if (const int64_t step = AutoResolutionCheck(raised / 1000)) decision = step;
  LogPrintf(rtc::kLogDebug, kTag, kFile, kAdjustLine, "adjust bitrate:%d",
            static_cast<int>(decision));
  // The sent-bitrate history stays: emptied, it would leave the next ticks without a reading
  // and hold the next raise back.
  if (poor_reported_ && raised > initial_bitrate_) {
    poor_reported_ = false;
    return kNetworkRecovered;
  }
  return decision;
}

// Bitrates and resolution steps pass straight through. The two alarm codes are held back
// confirm_count_ times first: with 3, the fourth is reported. A clear tick resets the count, and
// after a report further alarms are swallowed until recovery clears poor_reported_.
int64_t BitrateMonitor::Confirm(int64_t decision) {
  if (decision != kNetworkPoor && decision != kBitrateUncontrollable) return decision;
  if (poor_count_ < confirm_count_ || poor_reported_) {
    ++poor_count_;
    return kBitrateKeep;
  }
  poor_reported_ = true;
  poor_count_ = 0;
  return decision;
}

int64_t BitrateMonitor::AutoResolutionCheck(int64_t kbps) {
  // A stream whose first size was level 2 or lower keeps its resolution.
  if (!auto_resolution_ || max_level_ <= 2) {
    LogPrintf(rtc::kLogDebug, kTag, kFile, kAutoResolutionLine,
              "lumo autoResolutionCheck, won't change Resolution");
    return kBitrateKeep;
  }
  if (quality_mode_ < 0 || quality_mode_ > 1) return kBitrateKeep;
  const ResolutionBitrate* table = kResolutionBitrateTable[quality_mode_];
  const int32_t level = current_level_;
  // Steps down when the bitrate is below what the next lower level starts with. Level 2 is the
  // floor, which also keeps level - 1 inside the table.
  if (level >= 3 && kbps < table[level - 1].initial_bitrate) {
    ++down_count_;
    LogPrintf(rtc::kLogInfo, kTag, kFile, kAutoResolutionLine,
              "lumo autoResolutionCheck, take down resolution, count=%d", down_count_);
    if (down_count_ < kVotesToStep) return kBitrateKeep;
    down_count_ = 0;
    // current_level_ is not changed here; SetConfig derives it again from the new encoding size.
    return kResolutionDown;
  }
  // Steps up only once the bitrate reaches the maximum of the present level, and not past
  // max_level_. The test for level >= 0 keeps an unknown size from indexing the table.
  if (level >= 0 && level < max_level_ && kbps >= table[level].max_bitrate) {
    ++up_count_;
    LogPrintf(rtc::kLogInfo, kTag, kFile, kAutoResolutionLine,
              "lumo autoResolutionCheck, take up resolution, count=%d", up_count_);
    if (up_count_ < kVotesToStep) return kBitrateKeep;
    up_count_ = 0;
    return kResolutionUp;
  }
  // A bitrate that suits the present level cancels the votes gathered so far.
  down_count_ = 0;
  up_count_ = 0;
  return kBitrateKeep;
}

}  // namespace engine

namespace engine {

int64_t BitrateMonitor::CheckLumo(int64_t real, int64_t dst, int64_t bw) {
  // A measured bitrate of 0 is accepted here, unlike in CheckRtmp.
  if (real < 0 || dst < 0 || bw < 0) {
    LogPrintf(rtc::kLogInfo, kTag, kFile, __LINE__,
              "Error birate value, won't udpate lumo codecRealBitrate=%d, codecDstBitrate=%d, "
              "bitrate:%d",
              static_cast<int>(real), static_cast<int>(dst * 1000), static_cast<int>(bw));
    return kBitrateKeep;
  }
  LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__,
            "lumo bitrate_info:codecRealBitrate %d codecDstBitrate %d lumoBandWidth %d "
            "mMinBitrate %d mMaxBitrate %d mInitBitrate %d",
            static_cast<int>(real), static_cast<int>(dst), static_cast<int>(bw), min_bitrate_,
            max_bitrate_, initial_bitrate_);
  int64_t decision;
  if (bw == 0) {
    decision = kLumoNoBandwidth;
  } else if (bw < min_bitrate_) {
    ++below_min_count_;
    // The first tick below the minimum follows the bandwidth, even under the limit: 250000 against
    // a minimum of 300000 gives 250. From the second on it is a resolution step or kNetworkPoor.
    if (below_min_count_ == 1) {
      decision = bw / 1000;
    } else {
      const int64_t step = AutoResolutionCheck(bw / 1000);
      decision = step != 0 ? step : kNetworkPoor;
    }
    LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__,
              "Less than min bitrate, lumo adjust bitrate:%d", static_cast<int>(decision));
  } else {
    below_min_count_ = 0;
    const int64_t step = AutoResolutionCheck(bw / 1000);
    decision = step != 0 ? step : std::min<int64_t>(max_bitrate_ / 1000, bw / 1000);
    // The result must exceed the minimum: with 300 kbps, 300 leaves the poor state standing and
    // 301 ends it.
    if (poor_reported_ && decision > min_bitrate_ / 1000) {
      poor_reported_ = false;
      decision = kNetworkRecovered;
    }
    LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__,
              "More than min bitrate, lumo adjust bitrate:%d", static_cast<int>(decision));
  }
  if (decision == kNetworkPoor) {
    // Only the first poor tick returns kNetworkPoor; later ones get a code of their own.
    if (poor_reported_) return kLumoStillPoor;
    poor_reported_ = true;
  } else if (decision != kResolutionDown && decision != kResolutionUp &&
             decision != kLumoNoBandwidth && decision != kLumoStillPoor &&
             decision != kNetworkRecovered) {
    if (decision == last_lumo_bitrate_) {
      LogPrintf(rtc::kLogDebug, kTag, kFile, __LINE__, "Same bitrate, won't udpate lumo bitrate:%d",
                static_cast<int>(decision));
      return kBitrateKeep;
    }
    last_lumo_bitrate_ = static_cast<int32_t>(decision);
  }
  LogPrintf(rtc::kLogInfo, kTag, kFile, __LINE__, "lumo last adjust bitrate:%d",
            static_cast<int>(decision));
  return decision;
}

}  // namespace engine
