/*
 * Turns the bandwidth and frame reports of one stream into the bitrate, QP range, ladder settings
 * and drop decision that the strategy code then sends out. Configurations and reports are posted
 * to one queue, so the working state needs no lock there; stats_mutex_ and the atomics serve
 * callers on other threads. A new configuration is only stored at first and takes effect with the
 * next report. Each report runs in a fixed order: pending reconfiguration, bandwidth, frame, and
 * last UpdateStrategy, which carries the results of the earlier steps to the observer.
 */
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_dynamic_control.h"

#include <algorithm>
#include <utility>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/task_queue.h"
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/stream_interfaces.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptive_resolution_and_framerate.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/media_optimization.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/overuse_frame_detector.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/quality_scaler.h"

#define VDC_LOG(sev) ZAMO_LOG(sev) << "[CC][VDC]"

namespace rtcore_qos {
namespace {

// A smaller change than this can still count, if it is at least 11 percent of the current bitrate.
constexpr uint32_t kMinBitrateChangeBps = 25000;
constexpr uint32_t kMinScreenBitrateBps = 50000;
constexpr int kMaxCountedDrops = 44;

const QosConfig& Cfg() { return QivGlobalConfig::qos_config; }
// Relaxed loads are enough because each switch is read on its own and orders no other data. The
// switches may change while the control runs, so two reads can differ.
bool On(const std::atomic<bool>& flag) { return flag.load(std::memory_order_relaxed); }
int Value(const std::atomic<int32_t>& value) { return value.load(std::memory_order_relaxed); }

}  // namespace

// The template is defined in this source file, so only code here can use it; the strategies source
// posts through queue_ directly.
template <class Closure>
void VideoDynamicControl::Post(Closure&& closure) {
  queue_->PostTask(std::forward<Closure>(closure));
}

VideoDynamicControl::VideoDynamicControl(const EncoderConfig& config, EngineConfig* settings,
                                         rtcore::Clock* clock)
    : clock_(clock ? clock : rtcore::Clock::SystemClock()), settings_(settings) {
  // The scaler's periodic checks fall due on the control's clock.
  queue_ = std::make_unique<rtc::TaskQueue>("zamo_vdc_queue", clock_);
  VDC_LOG(kLogInfo) << "VideoDynamicControl: " << this;
  // Called directly, not posted: no task can be running yet. It fills pending_config_, which the
  // source proxy below takes, and leaves reconfigure_pending_ set so that the first report does
  // the full reconfiguration.
  ConfigureEncoder_w(config);
  media_opt_ = std::make_shared<MediaOptimization>(clock_, settings_);
  media_opt_->EnableDropping(true);
  source_proxy_ = std::make_shared<VideoSourceProxy>(static_cast<VideoSourceProxy::Owner*>(this),
                                                     pending_config_);
  overuse_detector_ = std::make_shared<OveruseFrameDetector>(UsageOptions(), this, clock_);
  // The QP limits depend on IsScreen(), which reads config_, so the active configuration must be
  // filled before SetInitialQpLimits runs.
  config_ = pending_config_;
  SetInitialQpLimits();
}

VideoDynamicControl::~VideoDynamicControl() {
  VDC_LOG(kLogInfo) << "~VideoDynamicControl::start: " << this;
  // The scaler's tasks belong to the queue: stop them there.
  Post([this] { quality_scaler_.reset(); });
  VDC_LOG(kLogInfo) << "~VideoDynamicControl::end: " << this;
  // Queued tasks capture this and use the other members, so the queue is ended here, while those
  // members still exist.
  queue_.reset();
}

void VideoDynamicControl::RegistVideoDynamicObserver(VideoDynamicObserver* observer) {
  // The pointer is borrowed and changes only when this task runs. Tasks queued earlier still call
  // the previous observer, so it must outlive them.
  Post([this, observer] { observer_ = observer; });
}

void VideoDynamicControl::UpdateVidoDynamicInfo(const VideoDynamicInfo& info) {
  Post([this, info] { UpdateVidoDynamicInfo_w(info); });
}

void VideoDynamicControl::ConfigureEncoder(const EncoderConfig& config) {
  Post([this, config] { ConfigureEncoder_w(config); });
}

bool VideoDynamicControl::NetworkOkFlag() const {
  // This flag steers the QP limits and fast_qp, while CallNetworkOk only sets how often the
  // strategy code logs.
  return !settings_ || settings_->g_is_network_ok().load();
}

bool VideoDynamicControl::CallNetworkOk() const { return IsNetworkOk(settings_); }

bool VideoDynamicControl::Bypass() const {
  return settings_ && settings_->bypass_bitrate_control.load() != 0;
}

void VideoDynamicControl::ConfigureEncoder_w(const EncoderConfig& config) {
  VDC_LOG(kLogInfo) << " ConfigureEncoder_w ssrc=" << config.ssrc
                    << ", strm_label=" << config.stream_label
                    << ", is_screen=" << config.content_type << ", codec=" << config.codec
                    << ", max_br=" << config.max_bitrate_bps
                    << ", min_br=" << config.min_bitrate_bps << ", max_fps=" << config.max_framerate
                    << ", max_w=" << config.max_width << ", max_h=" << config.max_height;
  // Nothing is applied yet. If several configurations arrive before the next report, the last one
  // replaces the others, and config_ keeps the old values until then.
  pending_config_ = config;
  reconfigure_pending_ = true;
}

// Sets the starting QP range from the content type and the switches. It runs at construction and
// again from UpdateQpLimits when the camera max-QP switch flips, which is why the switch is
// mirrored here.
void VideoDynamicControl::SetInitialQpLimits() {
  const QosConfig& cfg = Cfg();
  camera_maxqp_mirror_ = On(cfg.enable_video_vombra_camera_maxqp);
  same_qp_ = 1;
  if (IsScreen()) {
    qp_low_limit_ = On(cfg.enable_video_virod264_scc) ? 15 : 26;
    qp_high_limit_ = On(cfg.vombra_screen_maxqp) ? 45 : 34;
    return;
  }
  if (On(cfg.enable_video_vombra_sccopt)) {
    qp_low_limit_ = 8;
  } else {
    qp_low_limit_ = Value(cfg.enable_video_virod264_tlweights) == 1 ? 15 : 22;
  }
  if (!camera_maxqp_mirror_) {
    qp_high_limit_ = 34;
    return;
  }
  switch (Value(cfg.video_camera_maxqp_idx)) {
    case 0:
      qp_high_limit_ = 42;
      break;
    case 1:
      qp_high_limit_ = 36;
      break;
    case 2:
      qp_high_limit_ = 33;
      break;
    case 3:
      qp_high_limit_ = 30;
      break;
    // An index outside 0 to 3 leaves the upper limit as it was.
    default:
      break;
  }
}

// Runs for each frame report, before the strategy of the same task, so new limits go out with that
// report's status. Without settings, round trip and loss count as 0 and only the bitrate decides
// network_good_.
void VideoDynamicControl::UpdateQpLimits(int pixels) {
  const QosConfig& cfg = Cfg();
  if (On(cfg.enable_video_vombra_camera_maxqp) != camera_maxqp_mirror_) SetInitialQpLimits();
  const int rtt = settings_ ? settings_->server_rtt_ms().load() : 0;
  const int loss = settings_ ? settings_->server_loss_rate().load() : 0;
  // The bitrate must also be above 70 percent of the configured maximum: with a maximum of 1000000
  // bps, 700000 is not enough and 700001 is.
  network_good_ = loss <= 9 && rtt <= 600 &&
                  current_bitrate_bps_ > 0.7 * static_cast<double>(config_.max_bitrate_bps);
  const bool net_ok = NetworkOkFlag();
  const bool free_high =
      IsScreen() ? !On(cfg.vombra_screen_maxqp) : !On(cfg.enable_video_vombra_camera_maxqp);
  // While no max-QP switch fixes the upper limit, it moves between two values: 45 when the network
  // is poor, to let the encoder shrink frames further, and 34 when it is good. A limit fixed by
  // its switch is left alone here.
  if (free_high) {
    if (net_ok && network_good_ && qp_high_limit_ == 45) {
      qp_high_limit_ = 34;
    } else if (!(net_ok && network_good_) && qp_high_limit_ <= 35) {
      qp_high_limit_ = 45;
    }
  }
  if (!IsScreen()) {
    // Pictures up to 76800 pixels, such as 320x240, get a lower limit of at most 15, so 22 becomes
    // 15 while 8 stays. Larger pictures get the configured value back, which undoes the cap when
    // the size grows again.
    if (pixels > 76800) {
      if (On(cfg.enable_video_vombra_sccopt)) {
        qp_low_limit_ = 8;
      } else {
        qp_low_limit_ = Value(cfg.enable_video_virod264_tlweights) == 1 ? 15 : 22;
      }
    } else if (qp_low_limit_ > 15) {
      qp_low_limit_ = 15;
    }
  }
  same_qp_ = net_ok ? 1 : 0;
}

// The reconfiguration comes first so that the bandwidth is clamped to the new limits. The strategy
// comes last and sees everything this report changed.
void VideoDynamicControl::UpdateVidoDynamicInfo_w(const VideoDynamicInfo& info) {
  const bool reconfigured = reconfigure_pending_;
  if (reconfigured) {
    ssrc_ = pending_config_.ssrc;
    {
      // Only the queue writes the label, so tasks on the queue read it without the lock; the lock
      // is for GetStats on other threads.
      std::lock_guard<std::mutex> lock(stats_mutex_);
      stream_label_ = pending_config_.stream_label;
    }
    ReconfigureEncoder();
    reconfigure_pending_ = false;
  }
  if (info.has_bandwidth) ViEEncoder_BW_CHG(info.bandwidth);
  if (info.has_frame) OnFrameReport(info.frame);
  // Forcing sends the status even if it equals the last one. That is wanted after a
  // reconfiguration, and also when a frame is reported while the bitrate is 0, so that the encoder
  // is told again that it has no bitrate.
  UpdateStrategy(reconfigured || (current_bitrate_bps_ == 0 && info.has_frame));
}

void VideoDynamicControl::ReconfigureEncoder() {
  VDC_LOG(kLogInfo) << " ReconfigureEncoder ssrc " << ssrc_;
  config_ = pending_config_;
  media_opt_->ConfigureEncoding(config_.max_bitrate_bps, config_.min_bitrate_bps, config_.max_width,
                                config_.max_height, config_.max_framerate, 1, 1200);
  media_opt_->UpdateTargetBitrate(config_.max_bitrate_bps);
  source_proxy_->Reset();
  source_proxy_->SetEncoderConfig(config_);
  source_proxy_->SetMaxFramerate(config_.max_framerate);
  source_proxy_->SetMaxResolution(config_.max_pixel_count);
  // The bitrate in force survives a reconfiguration; only the limits around it change, and the
  // next significant bandwidth update clamps to them.
  source_proxy_->SetTargetBitrate(static_cast<int>(current_bitrate_bps_));
  // AdaptUp and AdaptDown do nothing while the bitrate equals the one they last worked with.
  // Clearing it lets the new configuration adapt at an unchanged bitrate.
  last_adapted_bitrate_bps_ = 0;
  overuse_detector_->SetMaxFramerate(
      std::min(source_proxy_->GetWants().max_framerate_fps, config_.max_framerate));
  if (source_proxy_->AllowsQualityScaling()) {
    if (!quality_scaler_)
      quality_scaler_ = std::make_shared<QualityScaler>(this, config_.codec, clock_);
  } else {
    quality_scaler_.reset();
  }
  if (!ladder_) ladder_ = std::make_shared<AdaptiveResolutionAndFramerate>();
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    // Makes the next frame report count as a size change even if its size is the same. Until then
    // GetStats leaves the actual size unset.
    frame_size_known_ = false;
  }
  // Forced, because the ladder's frame rates come from config_.max_framerate, which is not part of
  // the value that detects changes.
  UpdateAdaptiveResolutionParam(true);
}

void VideoDynamicControl::UpdateAdaptiveResolutionParam(bool force) {
  const QosConfig& cfg = Cfg();
  const int mode = Value(cfg.video_quality_mode);
  const bool adapt = On(cfg.adapt_resolution_framerate);
  const bool low_320 = On(cfg.enable_video_320_240_low_resolution);
  const bool min_res = On(cfg.enable_video_min_resolution);
  // Packs the mode and the three switches into one number so that a single compare finds any
  // change. Mode 1 with adaptation and the minimum-resolution switch gives 1 + 4 + 16 = 21. The
  // packing is unambiguous for modes 0 to 3.
  const int param = mode + (adapt ? 4 : 0) + (low_320 ? 8 : 0) + (min_res ? 16 : 0);
  if (param == cur_video_quality_param_ && !force) return;
  cur_video_quality_param_ = param;
  VDC_LOG(kLogInfo) << " UpdateAdaptiveResolutionParam enable_video_quality_mode " << mode
                    << " enable_adapt_bitrate_framerate_resolution " << adapt
                    << " enable_video_320_240_low_resolution " << low_320
                    << " enable_video_min_resolution " << min_res << " cur_video_quality_param_ "
                    << param << " max_framerate " << config_.max_framerate << " max_width "
                    << config_.max_width << " max_height " << config_.max_height << " steam_label "
                    << stream_label_;
  // With adaptation off the ladder keeps its old settings. Turning it on changes the packed value
  // by 4, so the next frame report gets past the check above and sets the ladder.
  if (!adapt || !ladder_) return;
  if (mode == 0) {
    // The configured frame rate caps both thresholds: a maximum of 30 gives 15 and 10, a maximum
    // of 12 gives 12 and 10. For the lowest resolution, the 320x240 switch wins over the
    // minimum-resolution switch.
    ladder_->SetNormalUpFrameRate(std::min(config_.max_framerate, 15));
    ladder_->SetNormalDownFrameRate(std::min(config_.max_framerate, 10));
    ladder_->SetLowestResolution(low_320 ? 76800 : (min_res ? 172800 : 19200));
  } else if (mode == 1 || mode == 2) {
    ladder_->SetNormalUpFrameRate(std::min(config_.max_framerate, 10));
    ladder_->SetNormalDownFrameRate(std::min(config_.max_framerate, 5));
    ladder_->SetLowestResolution(307200);
  }
}

// Takes a new bandwidth estimate, ignores small changes, clamps the rest to the configured range
// and passes it to the media optimisation, source proxy and scaler. An estimate of 0 suspends the
// video; the next significant one resumes it.
void VideoDynamicControl::ViEEncoder_BW_CHG(const VideoDynamicInfo::BandwidthUpdate& update) {
  const uint32_t raw = update.video_available_bandwidth_bps;
  uint32_t a = raw;
  // A zero must stay zero here, since it means suspension and not a low bitrate.
  if (IsScreen() && a != 0 && a < kMinScreenBitrateBps) a = kMinScreenBitrateBps;
  const uint32_t current = current_bitrate_bps_;
  const uint32_t diff = a > current ? a - current : current - a;
  // From 100000 bps, 111000 counts (11 percent) but 110000 does not. From 0 only the absolute step
  // can count, and a drop to 0 always does. The 100ull makes the product 64 bits wide, so a large
  // difference cannot overflow. The estimate is compared before clamping, so one that stays well
  // above the maximum passes each time.
  const bool significant = diff >= kMinBitrateChangeBps ||
                           (a != 0 && current != 0 && diff * 100ull / current >= 11) ||
                           (a == 0 && current != 0);
  if (!significant) return;
  VDC_LOG(kLogVerbose) << " up_bitrate::ssrc=" << ssrc_ << " ,stream_label:" << stream_label_
                       << " ,current_bitrate_bps:" << current
                       << " ,video_avaliable_bandwidth:" << raw
                       << " ,twcc_lossrate:" << update.twcc_loss_rate
                       << " ,twcc_rtt:" << update.twcc_rtt_ms
                       << " ,twcc_bandwidth:" << update.twcc_bandwidth_bps
                       << " ,background_lossrate:" << static_cast<int>(update.background_loss_rate);
  // The first significant update of a screen stream turns the frame dropper off, and nothing in
  // this class turns it on again.
  if (IsScreen() && frame_dropper_enabled_) {
    frame_dropper_enabled_ = false;
    media_opt_->EnableDropping(false);
    VDC_LOG(kLogInfo) << " frame_dropper_enabled chane::" << frame_dropper_enabled_
                      << " stream_label_ " << stream_label_;
  }
  if (a == 0 && current != 0) {
    bitrate_before_video_close_ = current;
    VDC_LOG(kLogInfo) << " Bitrate_bps_before_video_close_  " << bitrate_before_video_close_
                      << " stream_label " << stream_label_;
  }
  // Resuming starts at least at the bitrate held before the suspension: closed at 800000 and back
  // with an estimate of 100000, the video restarts at 800000, within the clamp below. Before any
  // suspension the remembered value is 0 and changes nothing.
  if (a != 0 && current == 0) {
    a = std::max(a, bitrate_before_video_close_);
    VDC_LOG(kLogVerbose) << "ViEEncoder_BW_CHG: bitrate_bps  " << a << " stream_label "
                         << stream_label_;
  }
  // Zero skips the clamp, because the configured minimum would otherwise lift it and the video
  // would never be suspended.
  if (raw == 0) {
    current_bitrate_bps_ = 0;
  } else {
    // The max wins over the min when they cross.
    const int64_t floor = std::max<int64_t>(config_.min_bitrate_bps, a);
    current_bitrate_bps_ = static_cast<uint32_t>(
        std::max<int64_t>(0, std::min<int64_t>(config_.max_bitrate_bps, floor)));
  }
  // The media optimisation and the scaler get the estimate before clamping, while the source proxy
  // gets the clamped bitrate.
  media_opt_->UpdateTargetBitrate(static_cast<int32_t>(a));
  if (current_bitrate_bps_ != current) {
    source_proxy_->SetTargetBitrate(static_cast<int>(current_bitrate_bps_));
  }
  VDC_LOG(kLogVerbose) << "   BDA current_bitrate_bps_  " << current_bitrate_bps_
                       << ", stream_label_=" << stream_label_;
  VDC_LOG(kLogVerbose) << "OnBitrateUpdated, bitrate " << a << " ,congestion loss "
                       << static_cast<int>(static_cast<uint8_t>(update.twcc_loss_rate))
                       << " ,background loss " << static_cast<int>(update.background_loss_rate)
                       << " ,rtt " << update.twcc_rtt_ms;
  // Judged by the last status sent, and read before AdaptDown, which may send a new status and so
  // overwrite last_status_.
  const bool was_suspended = last_status_.br == -1 || last_status_.br == 0;
  // On resuming, the size is adapted at once to the new bitrate. This must follow the update of
  // current_bitrate_bps_, which AdaptDown reads.
  if (raw != 0 && was_suspended) AdaptDown(QualityScaler::kReasonBandwidth);
  if (IsScreen() || config_.framerate_floor != 0) {
    source_proxy_->SetMaxFramerate(std::max(5, config_.max_framerate));
  }
  if ((raw == 0) != was_suspended) {
    VDC_LOG(kLogInfo) << " stream_label:" << stream_label_ << " ,Video suspend state changed to: "
                      << (raw != 0 ? "not suspended" : "suspended");
  }
  if (quality_scaler_) {
    quality_scaler_->ReportTargetBitrate(a);
    quality_scaler_->ReportFPS(last_status_.fps);
  }
}

// Feeds one encoded frame to the overuse detector, the scaler and the media optimisation, then
// takes the drop decision. The size and QP limits are refreshed first, since the strategy that
// follows in the same task sends them.
void VideoDynamicControl::OnFrameReport(const VideoDynamicInfo::FrameInfo& frame) {
  VDC_LOG(kLogVerbose) << " up_frame_info::ssrc=" << ssrc_ << " ,stream_label:" << stream_label_
                       << " ,frame_width:" << frame.width << " ,frame_height:" << frame.height
                       << " ,frame_qp:" << frame.qp << " ,frame_data_length:" << frame.data_length
                       << " ,frame_timestamp:" << frame.timestamp
                       << " ,frame_encode_cost_ms:" << frame.encode_cost_ms
                       << " ,codec_preset_index:" << frame.codec_preset_index;
  const int64_t now_us = clock_->NowMicros();
  if (!frame_size_known_ || frame.width != frame_width_ || frame.height != frame_height_) {
    if (On(Cfg().adapt_resolution_framerate)) {
      source_proxy_->SetLastResolution(frame.width * frame.height);
    }
    // Compares areas, so the largest width and height always come from one and the same frame.
    if (frame.width * frame.height > largest_width_ * largest_height_) {
      largest_width_ = frame.width;
      largest_height_ = frame.height;
    }
    {
      std::lock_guard<std::mutex> lock(stats_mutex_);
      frame_size_known_ = true;
      frame_width_ = frame.width;
      frame_height_ = frame.height;
    }
    VDC_LOG(kLogInfo) << " frame param change: w*h=" << frame.width << "*" << frame.height
                      << ", high_w= " << largest_width_ << ", high_h=" << largest_height_
                      << ", img_on=" << source_proxy_->image_on() << ", img_valid= " << 0
                      << ", ssrc=" << ssrc_;
  }
  // Capture and send of one report are paired by the frame timestamp on one microsecond
  // clock; the encode cost stands for the encode time.
  const int32_t encode_us = static_cast<int32_t>(frame.encode_cost_ms) * 1000;
  // A frame with an encode cost of 12 ms is recorded as captured 12000 microseconds before now and
  // sent now.
  overuse_detector_->RecordCapture({frame.width, frame.height, frame.timestamp},
                                   now_us - encode_us);
  UpdateQpLimits(frame.width * frame.height);

  EncodedImage image;
  image._frameType = kVideoFrameDelta;
  image._timeStamp = frame.timestamp;
  image._length = frame.data_length;
  image.qp_ = frame.qp;
  image.encode_time_ms_ = static_cast<int>(frame.encode_cost_ms);
  encode_time_ms_.store(static_cast<int>(frame.encode_cost_ms));

  overuse_detector_->RecordSend(frame.timestamp, now_us, encode_us);
  if (quality_scaler_) {
    quality_scaler_->ReportEncodedBitrate(static_cast<uint32_t>(image._length * 8),
                                          clock_->NowMillis());
  }
  // The ratio is set only when the preset changes. The stored index starts at 0, so a stream that
  // reports preset 0 from the start leaves the ladder's own ratio alone.
  if (config_.codec == 2 && static_cast<int>(frame.codec_preset_index) != codec_preset_index_) {
    codec_preset_index_ = static_cast<int>(frame.codec_preset_index);
    if (ladder_) {
      ladder_->SetFrameRatio(codec_preset_index_ == 1   ? 0.85f
                             : codec_preset_index_ == 2 ? 0.75f
                                                        : 1.0f);
    }
  }
  // Picks up switches changed at run time; with nothing changed it returns after one compare.
  UpdateAdaptiveResolutionParam(false);
  if (quality_scaler_ && image.qp_ >= 0) quality_scaler_->ReportQP(image.qp_);

  // The frame must be counted before the dropper is asked, so that its bits weigh in the decision.
  // The decision leaves with the event that UpdateStrategy sends.
  media_opt_->OnEncodedFrame(image);
  drop_decision_ = media_opt_->ShouldDropFrame() ? 1 : 0;
  if (Bypass()) drop_decision_ = 0;
  // Only the counting is limited, not the dropping. Counts 0 to 44 pass, so 45 drops in a row are
  // counted and reported to the scaler; the 46th still has drop_decision_ set but takes the other
  // branch, which restarts the run at 0.
  if (drop_decision_ && continue_drop_count_ <= kMaxCountedDrops) {
    ++drop_frame_count_;
    ++total_drop_count_;
    ++continue_drop_count_;
    if (quality_scaler_) quality_scaler_->ReportFrameDropped();
    VDC_LOG(kLogVerbose) << " Drop Frame:: "
                         << ", max_bitrate_bps: " << config_.max_bitrate_bps
                         << ", min_bitrate_bps: " << config_.min_bitrate_bps
                         << ", current_bitrate_bps: " << current_bitrate_bps_
                         << ", old_bitrte_bps:" << last_status_.br
                         << ", input framerate:" << media_opt_->MeasuredInputFps()
                         << ", sent framerate:" << media_opt_->MeasuredSentFps()
                         << ", sent bitrate:" << media_opt_->MeasuredSentBps()
                         << ", encoded_image._length:" << image._length
                         << ", drop_frame_count_: " << drop_frame_count_.load()
                         << ", continue_drop_cnt_:" << continue_drop_count_
                         << ", total_drop_cnt_: " << total_drop_count_.load()
                         << ", stream_label:" << stream_label_;
  } else {
    continue_drop_count_ = 0;
  }
}

// Callable from any thread: queue-owned values are copied under the lock, and the label is copied
// too, so that logging happens outside it.
VideoDynamicStats VideoDynamicControl::GetStats() {
  VideoDynamicStats stats;
  std::string label;
  {
    std::lock_guard<std::mutex> lock(stats_mutex_);
    label = stream_label_;
    stats.bitrate_bps = last_status_.br;
    stats.width = last_status_.w;
    stats.height = last_status_.h;
    stats.fps = last_status_.fps;
    if (frame_size_known_) {
      stats.actual_width = static_cast<uint16_t>(frame_width_);
      stats.actual_height = static_cast<uint16_t>(frame_height_);
    }
  }
  stats.input_framerate = static_cast<uint16_t>(media_opt_->MeasuredInputFps());
  stats.sent_framerate = static_cast<uint16_t>(media_opt_->MeasuredSentFps());
  // Reading clears the encode time and the drop count, so each call covers the time since the
  // previous one, and two pollers would take values from each other. The total drop count is not
  // cleared.
  stats.encode_time_ms = static_cast<uint32_t>(encode_time_ms_.exchange(0));
  const uint32_t drops = drop_frame_count_.exchange(0);
  VDC_LOG(kLogVerbose) << " GetStats: stream_label:" << label
                       << " input framerate:" << stats.input_framerate
                       << ", sent framerate:" << stats.sent_framerate
                       << ", sent bitrate:" << media_opt_->MeasuredSentBps()
                       << ", drop_frame_count_:" << drops
                       << ", total_drop_cnt_:" << total_drop_count_.load()
                       << ", bitrate_bps:" << stats.bitrate_bps << ", width:" << stats.width
                       << ", height:" << stats.height << ", actual_width:" << stats.actual_width
                       << ", actual_height:" << stats.actual_height << ", fps:" << stats.fps;
  return stats;
}

void VideoDynamicControl::OnEncodeMeasured(int32_t encode_time_ms,
                                           const CpuOveruseMetrics& metrics) {
  // Overwrites the encode time stored from the frame report; GetStats returns whichever was
  // written last.
  encode_time_ms_.store(encode_time_ms);
  encode_usage_percent_.store(metrics.usage_percent);
}

}  // namespace rtcore_qos
