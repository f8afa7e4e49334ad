// The engine's 1000 ms tick: queue statistics of every plugin, protection of the preview
// against a render backlog (the camera rate goes down, then climbs back one frame at a time),
// the low-performance and media-information events, and bitrate control, which turns the
// bitrate monitor's decision into encoder bitrates, resolution steps, push images and events.
// Everything here runs on the engine queue.
#include <algorithm>
#include <memory>

#include "common/pusher_records/live_pusher_config.h"
#include "common/pusher_support/engine_utils.h"
#include "core/serial_task_queue.h"
#include "core/task_queue_monitor.h"
#include "engine/pusher/bitrate_monitor.h"
#include "engine/pusher/extern_video_packet_info.h"
#include "engine/pusher/live_statistics.h"
#include "engine/pusher/native_live_pusher.h"
#include "engine/pusher/native_live_pusher_internal.h"
#include "logging/log_printf.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/live_player_plugin.h"
#include "plugins/lumo_pusher_plugin.h"
#include "plugins/rtmp_pusher_plugin.h"
#include "plugins/video_canvas_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_render_plugin.h"
#include "plugins/video_sharp_process_plugin.h"

namespace engine {
namespace {

using internal::kEngineFile;
using internal::kEngineTag;

constexpr char kLivePushTag[] = "LivePush";
constexpr int kLivePushLine = 4710;
constexpr int kBitrateLine = 4820;
constexpr int kResolutionLine = 4905;
constexpr int kQualityLine = 4950;

constexpr uint32_t kEventFpsChanged = 0xf003020a;
constexpr uint32_t kEventLowPerformance = 0x30020303;
constexpr uint32_t kEventMediaInfo = 0xf003090e;
constexpr uint32_t kEventBitrateUpdated = 0xf0030209;
constexpr uint32_t kEventScreenBitrate = 0xf003020e;
constexpr uint32_t kEventResolutionChanged = 0xf003020b;

constexpr int64_t kLowPerformanceSpacingMs = 30000;
// Quiet ticks before the capture rate climbs by one frame.
constexpr int32_t kQuietTicksToRaise = 9;

// Columns of the queue statistics.
enum QueueStat { kArem, kVrem, kAcon, kVcon, kApro, kVpro, kCmd, kIf };

}  // namespace

void internal::QuiescePlugin(avcore::PluginInterface* plugin) {
  const std::shared_ptr<avcore::SerialTaskQueue>& queue = plugin->GetTaskQueue();
  queue->ClearDataTasks();
  if (queue->monitor()) queue->monitor()->Reset();
}

int64_t NativeLivePusher::MonitorNowMs() const {
  return monitor_clock_ ? monitor_clock_() : avcore::GetTimeMs();
}

void NativeLivePusher::LivePush() {
  if (!initialized_) return;
  if (pushing_ && media_info_ticks_++ == 1) {
    media_info_ticks_ = 0;
    PostExEvent(kEventMediaInfo, 0, 0, 0, 0, 0, 0, "", "");
  }
  statistics_.Sample();
  LiveStatistics::Figures& monitor = statistics_.figures();
  ProtectFrameRate();
  LogPrintf(rtc::kLogDebug, kLivePushTag, kEngineFile, kLivePushLine,
            "Video Remain:R[%d]E[%d]R[%d] Audio Remain:E[%d]R[%d] Video "
            "FPS:CP[%d]RC[%d]EP[%d]RC[%d] renderConsumingPerFrame[%d]",
            monitor.render_remain.load(), monitor.video_encoder_remain.load(),
            monitor.rtmp_video_remain.load(), monitor.audio_encoder_remain.load(),
            monitor.rtmp_audio_remain.load(), monitor.capture_produce_fps.load(),
            monitor.render_consume_fps.load(), monitor.encoder_produce_fps.load(),
            monitor.rtmp_consume_fps.load(), monitor.render_cost.load());
  bitrate_control();
}

void NativeLivePusher::ProtectFrameRate() {
  LiveStatistics::Figures& figures = statistics_.figures();
  const int32_t fps = config_->fps;
  const int32_t limit = 2 * fps;
  const int32_t consumed = figures.render_consume_fps;
  const int32_t remain = figures.render_remain;
  if (remain > limit) {
    // More than two seconds of frames wait for the render: drop them and slow the camera.
    if (video_render_) internal::QuiescePlugin(video_render_.get());
    if (video_capture_ && consumed > 0) {
      const int32_t measured = video_capture_->GetCaptureFps();
      if (consumed < fps) {
        LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kLivePushLine, "SetFrameRate %d",
                  consumed);
        video_capture_->SetFrameRate(consumed);
        PostExEvent(kEventFpsChanged, measured, consumed, 0, 0, 0, 0, "", "");
        fps_lowered_ = true;
      }
      if (consumed < config_->minFps && !paused_) {
        LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kLivePushLine, "low performance");
        const int64_t now = MonitorNowMs();
        if (last_low_perf_ms_ == 0 || now - last_low_perf_ms_ >= kLowPerformanceSpacingMs) {
          PostExEvent(kEventLowPerformance, 0, 0, 0, 0, 0, 0, "", "");
          last_low_perf_ms_ = now;
        }
      }
    }
    fps_check_count_ = 0;
    LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kLivePushLine,
              "video render remain count[%d] over %d, capture produce fps[%d] render consume "
              "fps[%d] config.minFps[%d].",
              remain, limit, figures.capture_produce_fps.load(), consumed, config_->minFps);
    return;
  }
  if (remain != 0) {
    fps_check_count_ = 0;
    return;
  }
  if (fps_check_count_++ < kQuietTicksToRaise || !fps_lowered_) return;
  const int32_t rate = video_capture_ ? video_capture_->GetCaptureFps() : 0;
  if (video_render_) {
    figures.render_cost = static_cast<int32_t>(video_render_->GetAverageRenderCost());
  }
  const int32_t cost = figures.render_cost;
  if (rate < fps && cost != 0 && 1000 / cost > rate + 1 && video_capture_) {
    LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kLivePushLine, "SetFrameRate %d", rate + 1);
    video_capture_->SetFrameRate(rate + 1);
  }
  fps_check_count_ = 0;
}

void NativeLivePusher::bitrate_control() {
  // Only while the transport publishes: decisions from stale statistics are not applied. The
  // push's scheme picks the transport, since a holder outlives its push.
  const bool lumo = internal::HasScheme(push_url_, internal::kSchemeLumo);
  if (lumo) {
    if (!lumo_pusher_ || !lumo_pusher_->context()->connected) return;
  } else if (!rtmp_pusher_ || !rtmp_pusher_->connected()) {
    return;
  }
  const int64_t decision = bitrate_monitor_->Check();
  const avcore::EncoderRealtimeInfo info =
      extern_video_info_ && config_->screenPush ? extern_video_info_->GetEncoderRealtimeInfo()
      : video_encoder_                          ? video_encoder_->GetEncoderRealtimeInfo()
                                                : avcore::EncoderRealtimeInfo();
  const int32_t measured = static_cast<int32_t>(info.measured_bitrate);
  const bool control = config_->enableBitrateControl;
  // The network's QoS bitrate in kbps, which the lumo decisions below apply.
  auto qos_kbps = [this] { return lumo_pusher_->GetQosBitrate() / 1000; };
  if (decision == kNetworkPoor || decision == kBitrateUncontrollable ||
      decision == kNetworkRecovered || (decision > 0 && !control)) {
    const int32_t transport = lumo ? lumo_pusher_->GetQosBitrate()
                                   : rtmp_pusher_->GetLatestVideoBitRate(config_->bitrateWindow);
    PostExEvent(static_cast<uint32_t>(decision), measured, transport, 0, 0, 0, 0, "", "");
    if (decision == kNetworkRecovered && video_render_) {
      video_render_->DisplayPushImage(false, false);
    } else if (decision == kNetworkPoor && video_render_) {
      video_render_->DisplayPushImage(false, true);
    }
    if (decision == kNetworkRecovered && lumo && control) {
      const int32_t kbps = qos_kbps();
      LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kBitrateLine,
                "network recovery, update bitrate to %d", kbps);
      ApplyBitrate(kbps);
    }
    return;
  }
  if (decision == kLumoNoBandwidth || decision == kLumoStillPoor) {
    if (lumo && control) {
      const int32_t kbps = qos_kbps();
      // No bandwidth figure yet: an encoder target of 0 would stop the video.
      if (kbps <= 0) return;
      LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kBitrateLine,
                "network reset or still poor, update bitrate to %d,ret=%lld", kbps,
                static_cast<long long>(decision));
      ApplyBitrate(kbps);
    }
    return;
  }
  if (decision == kResolutionDown || decision == kResolutionUp) {
    // A resolution code is never a bitrate, even when auto resolution was switched off since
    // the monitor decided: applied as kbps it would starve the encoder.
    if (config_->enableAutoResolution) {
      StepResolution(static_cast<int32_t>(decision));
      if (lumo && control) {
        const int32_t kbps = qos_kbps();
        LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kBitrateLine,
                  "change video resolution, update bitrate to %d", kbps);
        if (kbps > 0) ApplyBitrate(kbps);
      }
    }
    return;
  }
  if (decision <= 0 || decision >= kBitrateUncontrollable) return;
  const int32_t kbps = static_cast<int32_t>(decision);
  PostExEvent(kEventBitrateUpdated, measured, kbps * 1000, 0, 0, 0, 0, "", "");
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kBitrateLine,
            "bitrate_control: update bitrate to %d", kbps);
  ApplyBitrate(kbps);
}

// The network's bitrate fell below the encoder's target: the encoder follows at once. Left to
// the monitor's next tick, up to a second later, a narrowed link would take a second of frames
// encoded for the old rate, which the pacer then holds for seconds. Raises wait for the tick.
void NativeLivePusher::FollowLumoBitrateDown() {
  if (!internal::HasScheme(push_url_, internal::kSchemeLumo) || !lumo_pusher_ ||
      !lumo_pusher_->context()->connected || !config_->enableBitrateControl || !video_encoder_) {
    return;
  }
  const int32_t kbps = lumo_pusher_->GetQosBitrate() / 1000;
  const int64_t target = video_encoder_->GetEncoderRealtimeInfo().target_bitrate;
  if (kbps <= 0 || kbps >= target) return;
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kBitrateLine,
            "network bitrate fell, update bitrate to %d", kbps);
  ApplyBitrate(kbps);
}

void NativeLivePusher::ApplyBitrate(int32_t kbps) {
  if (video_encoder_) {
    video_encoder_->UpdateConfigReq(kbps, static_cast<int32_t>(kbps * 1.1));
  }
  if (extern_video_info_ && config_->screenPush) {
    PostExEvent(kEventScreenBitrate, kbps, 0, 0, 0, 0, 0, "", "");
    extern_video_info_->SetTargetBitrate(kbps);
  }
}

void NativeLivePusher::KeepEncoderBitrateInRange() {
  if (!pushing_ || !video_encoder_ || config_->minBitrate > config_->maxBitrate) return;
  const int64_t target = video_encoder_->GetEncoderRealtimeInfo().target_bitrate;
  const int64_t kbps = std::clamp<int64_t>(target, config_->minBitrate, config_->maxBitrate);
  if (target <= 0 || kbps == target) return;
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kBitrateLine,
            "bitrate %lld outside %d..%d, update bitrate to %lld", static_cast<long long>(target),
            config_->minBitrate, config_->maxBitrate, static_cast<long long>(kbps));
  ApplyBitrate(static_cast<int32_t>(kbps));
}

void NativeLivePusher::StepResolution(int32_t direction) {
  const int32_t old_width = config_->videoEncodingWidht;
  const int32_t old_height = config_->videoEncodingHeight;
  const int32_t current = bitrate_monitor_->GetCurrentLevel();
  int32_t next;
  if (direction == kResolutionUp) {
    next = current == 2 ? (bitrate_monitor_->GetMaxLevel() >= 4 ? 4 : 3) : current + 1;
  } else if (direction == kResolutionDown) {
    next = current == 4 ? 2 : current - 1;
  } else {
    return;
  }
  // A size that is not a level, or a step past either end, would index outside the table.
  if (current < 0 || next < 0 || next >= kResolutionLevels) return;
  const ResolutionLevelSize& size = kResolutionLevelSizes[next];
  const bool portrait = old_width == kResolutionLevelSizes[current].short_side;
  SetEncodingSize(portrait ? size.short_side : size.long_side,
                  portrait ? size.long_side : size.short_side);
  const int32_t width = config_->videoEncodingWidht;
  const int32_t height = config_->videoEncodingHeight;
  LogPrintf(rtc::kLogVerbose, kEngineTag, kEngineFile, kResolutionLine,
            "CCG: change resolution to %dx%d", width, height);
  ApplyQualityMode(config_->qualityMode);
  if (video_render_) {
    video_render_->SetOutputResolution(width, height);
    bitrate_monitor_->SetConfig(config_);
    PostExEvent(kEventResolutionChanged, old_width, old_height, width, height, 0, 0, "", "");
  }
}

void NativeLivePusher::SetQualityMode(int32_t mode) {
  // On the engine queue: its tick reads the frame rate and bitrates this changes.
  RunOnQueue("SetQualityMode", true, [this, mode] {
    ApplyQualityMode(mode);
    return 0;
  });
}

void NativeLivePusher::ApplyQualityMode(int32_t mode) {
  config_->qualityMode = mode;
  const ResolutionBitrate* entry = BitrateMonitor::GetResolutionInfo(
      mode, config_->videoEncodingWidht, config_->videoEncodingHeight);
  if (!entry) return;
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kQualityLine,
            "et quality.mode=%d, max.bit=%d, min.bit=%d, init.bit=%d, fps=%d, pushing.flag=%d",
            mode, entry->max_bitrate, entry->min_bitrate, entry->initial_bitrate, entry->fps,
            pushing_ ? 1 : 0);
  config_->fps = entry->fps;
  config_->maxBitrate = entry->max_bitrate;
  config_->minBitrate = entry->min_bitrate;
  config_->initialBitrate = entry->initial_bitrate;
  adjusted_fps_ = entry->fps;
  bitrate_monitor_->SetConfig(config_);
  if (!pushing_) return;
  LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kQualityLine, "set  adjust fps=%d",
            adjusted_fps_);
  if (video_capture_) {
    LogPrintf(rtc::kLogInfo, kEngineTag, kEngineFile, kQualityLine, "SetFrameRate %d",
              adjusted_fps_);
    video_capture_->SetFrameRate(adjusted_fps_);
  }
}

}  // namespace engine
