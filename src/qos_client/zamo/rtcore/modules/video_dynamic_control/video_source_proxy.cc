/*
 * Turns a bitrate into a target picture size and frame rate for a realtime video stream. The
 * setters store the limits and the last resolution, AdaptResolutionAndFramerate() asks the owner's
 * ladder for a size and divides the bitrate by the cost of a frame of that size, and GetWants()
 * hands out the result. Both maximums have to be set after construction or Reset() and before
 * adapting, because a maximum of 0 forces its target to 0. Screen content is never adapted here
 * and simply follows the maximum frame rate.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_source_proxy.h"

#include <algorithm>
#include <sstream>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptive_resolution_and_framerate.h"

namespace rtcore_qos {
namespace {

constexpr char kSourcePath[] = "zamo/rtcore/modules/video_dynamic_control/video_source_proxy";

#define PROXY_LOG_PLAIN(sev) \
  RTC_LOG_IF_ENABLED(sev, kSourcePath, __LINE__, ::rtc::sev) << ::rtcore_qos::kZamoLogPrefix
#define PROXY_LOG(sev) PROXY_LOG_PLAIN(sev) << "[CC][VDC]"

constexpr int kScreenContent = 1;

// An unknown content type keeps the mode that was set before.
int ModeFor(int content_type, int current) {
  if (content_type == 1) return 1;
  if (content_type == 0) return 2;
  return current;
}

int QualityMode() {
  return QivGlobalConfig::qos_config.video_quality_mode.load(std::memory_order_relaxed);
}

// Smallest frame rate for a picture of `pixels` in the current quality mode.
int FramerateFloor(int pixels, int framerate) {
  const QosConfig& cfg = QivGlobalConfig::qos_config;
  switch (QualityMode()) {
    case 0: {
      // Pictures above the threshold get at least 7 fps, others 5. The 320x240 option wins when
      // both are on. A 320x240 picture (76800 pixels) gets 7 with neither option and 5 with
      // either.
      int threshold = 19200;
      if (cfg.enable_video_320_240_low_resolution.load(std::memory_order_relaxed)) {
        threshold = 76800;
      } else if (cfg.enable_video_min_resolution.load(std::memory_order_relaxed)) {
        threshold = 172800;
      }
      return std::max(framerate, pixels > threshold ? 7 : 5);
    }
    case 1:
    case 2:
      // The limit is inclusive: 640x480 is exactly 307200 pixels and may go down to 2 fps,
      // anything larger only to 5.
      return std::max(framerate, pixels <= 307200 ? 2 : 5);
    default:
      return framerate;
  }
}

}  // namespace

// `owner` is kept as a plain pointer and used by later calls, so it has to outlive this object.
VideoSourceProxy::VideoSourceProxy(Owner* owner, const VideoDynamicEncoderConfig& config)
    : owner_(owner) {
  CopyConfig(config);
  PROXY_LOG(kLogInfo) << "VideoSourceProxy::object=" << this;
}

VideoSourceProxy::~VideoSourceProxy() {
  PROXY_LOG(kLogInfo) << "~VideoSourceProxy::object=" << this;
}

// Takes no lock itself: SetEncoderConfig() already holds it, and the constructor runs before the
// object is shared.
void VideoSourceProxy::CopyConfig(const VideoDynamicEncoderConfig& config) {
  ssrc_ = config.ssrc;
  stream_label_ = config.stream_label;
  config_ = config;
  mode_ = ModeFor(config.content_type, mode_);
}

// Clears limits and targets but keeps the encoder config and mode. Bandwidth increases take the
// ladder's direct answer again until the next step down.
void VideoSourceProxy::Reset() {
  rtc::ScopedCriticalSection lock(&lock_);
  target_pixel_count_ = 0;
  max_pixel_count_ = 0;
  target_framerate_fps_ = 0;
  max_framerate_fps_ = 0;
  target_bitrate_bps_ = 0;
  continuous_up_ = true;
  change_time_ms_ = 0;
  last_resolution_ = 0;
}

void VideoSourceProxy::SetEncoderConfig(const VideoDynamicEncoderConfig& config) {
  rtc::ScopedCriticalSection lock(&lock_);
  CopyConfig(config);
}

bool VideoSourceProxy::AllowsQualityScaling() const { return mode_ == 2 || mode_ == 3; }

VideoSourceProxy::Wants VideoSourceProxy::GetWants() {
  rtc::ScopedCriticalSection lock(&lock_);
  Wants wants;
  wants.max_pixel_count = max_pixel_count_;
  wants.target_pixel_count = target_pixel_count_;
  wants.target_bitrate_bps = target_bitrate_bps_;
  // The outgoing maximum is the adapted target, not `max_framerate_fps_`.
  wants.max_framerate_fps = target_framerate_fps_;
  if (mode_ == 2) {
    // Asks for at least 5 fps, or the configured maximum if that is lower: a target of 2 becomes 5
    // with a maximum of 30, but 3 with a maximum of 3.
    wants.max_framerate_fps = std::max(wants.max_framerate_fps, std::min(5, config_.max_framerate));
  }
  return wants;
}

// Returns true once new targets are stored. On false, for screen content or without a ladder, the
// old targets stay as they were.
bool VideoSourceProxy::AdaptResolutionAndFramerate(int mode, int bitrate_bps) {
  rtc::ScopedCriticalSection lock(&lock_);
  if (config_.content_type == kScreenContent) {
    PROXY_LOG(kLogError) << " only for realtime video. encoder_config_.content_type="
                         << config_.content_type;
    return false;
  }
  AdaptiveResolutionAndFramerate* ladder = owner_->ladder();
  // The ladder appears with the control's first reconfiguration; nothing to adapt before.
  if (!ladder) return false;
  // A negative bitrate would turn into a huge value in the unsigned type, so it is raised to 0
  // first.
  const uint32_t bitrate = static_cast<uint32_t>(std::max(0, bitrate_bps));
  const int64_t now_ms = rtc::MonotonicMillis();
  int result = 0;
  switch (mode) {
    case kModeBandwidthUp:
      // Until the first step down, the size follows directly from the bitrate. After one, the
      // ladder also weighs the last resolution and the change time, until Reset() sets the flag
      // again.
      result = continuous_up_ ? static_cast<int>(ladder->ResolutionForBitrate(bitrate))
                              : ladder->BandwidthUpResolution(bitrate, now_ms, last_resolution_,
                                                              change_time_ms_);
      break;
    case kModeQualityUp:
      result = ladder->QualityUpResolution(bitrate, now_ms, last_resolution_, change_time_ms_);
      break;
    case kModeDown:
      result = ladder->DownResolution(bitrate, now_ms, last_resolution_, change_time_ms_);
      continuous_up_ = false;
      break;
    default:
      break;
  }
  PROXY_LOG(kLogVerbose) << " adapt mode=" << mode << "\t bitrate_bps \t" << bitrate_bps
                         << " \t Resolution \t " << result << "\t bitrate_bps \t " << bitrate_bps;
  const bool quality_mode_2 = QualityMode() == 2;
  int pixels;
  if (result == -1) {
    // -1 from the ladder means no new size, so the last resolution stays. In quality mode 2 the
    // picture is kept at its maximum either way, and only the frame rate gives way.
    pixels = quality_mode_2 ? max_pixel_count_ : last_resolution_;
    PROXY_LOG_PLAIN(kLogVerbose) << " adapt rease 4 set  last_resolution_\t" << last_resolution_;
  } else {
    pixels = quality_mode_2 ? max_pixel_count_ : result;
    PROXY_LOG_PLAIN(kLogVerbose) << "adapt rease 9 set  Resolution\t" << result;
  }
  if (config_.stream_kind == 1) pixels = max_pixel_count_;
  pixels = std::min(pixels, max_pixel_count_);
  PROXY_LOG(kLogVerbose) << "  RequestLowerAdaptResolutionAndFramerate---Resolution=" << pixels;
  // Quality steps use their own cost table. A size below zero is raised to 0 before the unsigned
  // conversion.
  const uint32_t frame_bits =
      mode == kModeQualityUp
          ? ladder->QualityBitratePerFrame(static_cast<uint32_t>(std::max(0, pixels)))
          : ladder->ResolutionToBitratePerFrame(static_cast<uint32_t>(std::max(0, pixels)));
  // Whole frames only: 600000 bps at 45000 bits per frame gives 13 fps. A frame cost of 0 gives 0
  // instead of a division by zero.
  int framerate = frame_bits == 0 ? 0 : static_cast<int>(bitrate / frame_bits);
  framerate = FramerateFloor(pixels, framerate);
  // The maximum is applied after the floor and so wins: a computed 3 fps raised to 7 still ends at
  // 5 if the maximum is 5.
  target_framerate_fps_ = std::min(framerate, max_framerate_fps_);
  target_pixel_count_ = pixels;
  PROXY_LOG(kLogInfo) << " AdaptResolutionAndFramerate:: mode=" << mode << ", br=" << bitrate_bps
                      << ", frame_br=" << frame_bits << ", tar_fps=" << target_framerate_fps_
                      << ", tar_pixl=" << target_pixel_count_ << ", max_fps=" << max_framerate_fps_
                      << ", max_pixl=" << max_pixel_count_ << ", cont_up=" << continuous_up_
                      << ", ssrc=" << owner_->ssrc();
  return true;
}

void VideoSourceProxy::SetLastResolution(int pixels) {
  PROXY_LOG(kLogInfo) << " SetLastResolution :" << pixels << ", ssrc=" << owner_->ssrc();
  // Adapting doesn't store its own result here, so the resolution in use has to be reported
  // through this call for the next step to build on it.
  last_resolution_ = pixels;
}

void VideoSourceProxy::SetMaxFramerate(int fps) {
  PROXY_LOG(kLogVerbose) << " maxframerate=" << fps << ", ssrc=" << owner_->ssrc();
  max_framerate_fps_ = fps;
  // Screen content is never adapted, so its target must follow here. Otherwise only an unset
  // target is filled; an existing one meets the new maximum at the next adaptation.
  if (target_framerate_fps_ == 0 || config_.content_type == kScreenContent) {
    target_framerate_fps_ = fps;
  }
}

void VideoSourceProxy::SetMaxResolution(int pixels) {
  rtc::ScopedCriticalSection lock(&lock_);
  PROXY_LOG(kLogInfo) << " max_Resolution=" << pixels << ", ssrc=" << owner_->ssrc();
  // The current target size is left alone; the new limit takes effect at the next adaptation.
  max_pixel_count_ = pixels;
}

void VideoSourceProxy::SetTargetBitrate(int bitrate_bps) {
  rtc::ScopedCriticalSection lock(&lock_);
  target_bitrate_bps_ = bitrate_bps;
}

std::string VideoSourceProxy::Describe() {
  // Shows the handed out values next to the stored ones, as GetWants() can raise the frame rate
  // above the stored target.
  const Wants wants = GetWants();
  std::ostringstream out;
  out << " source info:: target_pixel_count=" << wants.target_pixel_count
      << " ,max_pixel_count=" << wants.max_pixel_count
      << " ,max_framerate_fps=" << wants.max_framerate_fps
      << " ,target_bitrate_bps=" << wants.target_bitrate_bps << " bps"
      << " ,stream_label " << owner_->stream_label()
      << " ,target_pixel_count_=" << target_pixel_count_
      << " ,max_pixel_count_=" << max_pixel_count_
      << " ,target_framerate_fps_=" << target_framerate_fps_
      << " ,max_framerate_fps_=" << max_framerate_fps_
      << " ,target_bitrate_bps_=" << target_bitrate_bps_ << " bps";
  return out.str();
}

}  // namespace rtcore_qos
