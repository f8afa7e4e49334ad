/*
 * Turns periodic network reports into a target audio bitrate and a redundancy level, the number of
 * extra copies sent with the audio. A report first updates smoothed losses, round-trip times and
 * the bandwidth estimate, and then a rate-limited recomputation picks a level from loss and delay,
 * fits the bitrate into the bandwidth and adjusts the level to the room left. The caller gets a
 * new result when the bitrate or level differs from the last one delivered. Several helpers that
 * look like plain queries also test for stale reports and clear the loss state, so their order
 * matters.
 */
#include "qos_client/zamo/rtcore/modules/audio_dynamic_control/audio_dynamic_control.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "qos_client/zamo/rtcore/common_types/engine_config.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

#define ADC_LOG(sev) ZAMO_LOG(sev) << "[CC][ADC]"

namespace rtcore_qos {
namespace {

constexpr int kLevelZeroBitrateBps = 24576;
constexpr int kLevelZeroRedLevel = 3;
constexpr int kDefaultBandwidthBps = 114400;
constexpr int kMinAdaptedBandwidthBps = 30000;
constexpr int kBypassFallbackBitrateBps = 48000;
constexpr int64_t kStaleReportMs = 5001;
constexpr int64_t kRecomputeIntervalMs = 500;
constexpr int64_t kRttIntervalMs = 100;
constexpr int64_t kChangeLogIntervalMs = 10000;
constexpr int64_t kOveruseLogIntervalMs = 10000;
constexpr float kHighLossThreshold = 0.42f;
constexpr float kMediumLossThreshold = 0.28f;
constexpr float kRedLossThreshold = 0.05f;

const QosConfig& Switches() { return QivGlobalConfig::qos_config; }

// Relaxed loads suffice for independent flags: a change is picked up at a later read, and no other
// data is ordered by it.
bool Switch(const std::atomic<bool>& value) { return value.load(std::memory_order_relaxed); }
int32_t Switch(const std::atomic<int32_t>& value) { return value.load(std::memory_order_relaxed); }

// The weighted step of the loss smoothing, in double precision as the weights are.
float Blend(float current, float previous, double previous_weight) {
  return static_cast<float>((1.0 - previous_weight) * current + previous_weight * previous);
}

// A loss that is not a number (or absurdly large) prints as 0 rather than overflowing the cast.
int Percent(float loss) { return std::fabs(loss) < 1e6f ? static_cast<int>(loss * 100) : 0; }

}  // namespace

AudioDynamicControl::AudioDynamicControl(const Config& config, EngineConfig* settings,
                                         rtcore::Clock* clock)
    : config_(config), settings_(settings), clock_(clock ? clock : rtcore::Clock::SystemClock()) {
  ADC_LOG(kLogInfo) << " AudioDynamicControl:object= " << static_cast<const void*>(this);
  // Has to precede Reset, whose starting bitrate depends on the engine type.
  engine_type_ = GetEngineMode();
  Reset();
}

AudioDynamicControl::~AudioDynamicControl() {
  ADC_LOG(kLogInfo) << " ~AudioDynamicControl:object= " << static_cast<const void*>(this);
  Reset();
}

int64_t AudioDynamicControl::Now() const { return clock_->NowMillis(); }

void AudioDynamicControl::Reset() {
  const int64_t now = Now();
  // A negative loss means there is no sample yet, so SmoothLossrate takes the next value unchanged
  // instead of blending it with zero.
  ul_ = -1.0f;
  dl_ = 0.0f;
  cl_ = -1.0f;
  rtt_ = 0;
  bw_ = kDefaultBandwidthBps;
  video_available_bps_ = 0;
  all_available_bps_ = 0;
  // Clamping 0 gives the lowest rate of the engine type, for example 40000 for type 17, or the
  // fixed 24576 for the default types while level_ is 0.
  bitrate_ = ClampBitrate(0);
  red_ = 0;
  fbw_ = 0;
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    downlink_loss_history_.clear();
  }
  for (FloatMaxFilter* filter :
       {&ul_filter_20s_, &ul_filter_5s_, &ul_filter_10s_, &dl_filter_5s_, &dl_filter_10s_}) {
    filter->Reset(0.0f, now);
  }
  for (IntMaxFilter* filter :
       {&rtt_filter_5s_, &rtt_filter_10s_, &drtt_filter_5s_, &drtt_filter_10s_}) {
    filter->Reset(0, now);
  }
  last_logged_fbw_ = -1;
  last_logged_red_ = -1;
  last_report_ms_ = 0;
  last_change_log_ms_ = 0;
  last_recompute_ms_ = 0;
  last_rtt_ms_ = 0;
  last_overuse_log_ms_ = 0;
  last_result_ = UpdateResult();
  last_report_log_ms_ = 0;
}

// Modes outside 0 to 19 fall back to 1, so both -1 and 20 become 1.
int AudioDynamicControl::GetEngineMode() {
  const int mode =
      config_.cfg_eng_mode >= 0 && config_.cfg_eng_mode < 20 ? config_.cfg_eng_mode : 1;
  ADC_LOG(kLogInfo) << " GetEngineMode:: eng_mode=" << mode
                    << ", chnl_cnt=" << static_cast<int>(config_.chnl_cnt)
                    << ", smpl_rt=" << config_.smpl_rt << ", def_brt=" << config_.def_brt
                    << ", cfg_eng_mode=" << config_.cfg_eng_mode;
  return mode;
}

// Returns 1 when a changed bitrate or level was written to result, and 0 otherwise, in which case
// result is untouched.
int AudioDynamicControl::UpdateAudioDynamicInfo(const AudioDynamicInfo& info,
                                                UpdateResult* result) {
  const int64_t now = Now();
  // Stamped before the updates, because they reach CheckStale through RedLevel; with the old time,
  // a report after a long pause would have its fresh losses wiped.
  last_report_ms_ = now;
  // The uplink goes first, so the combined loss computed there uses the downlink loss left by the
  // previous report.
  UpdateUplinkLoss(info.loss);
  UpdateUplinkRtt(info.rtt);
  all_available_bps_ = info.bw;
  UpdateDownlinkLoss(info.r_loss);
  UpdateDownlinkRtt(info.drtt);
  dbw_ = info.dbw;
  video_available_bps_ = info.v_av_bw;
  // Follows the loss and delay updates, since the bandwidth cap depends on the redundancy level
  // they lead to.
  UpdateAvailableBandwidth(info.a_av_bw);
  RecomputeBitrate();

  // Without a result pointer last_result_ stays as it was, so the change is still delivered by a
  // later call that passes one.
  if (!result) return 0;
  if (bitrate_ == last_result_.tar_br && red_ == last_result_.tar_red) return 0;
  last_result_ = {info.ssrc, bitrate_, red_, fbw_};
  *result = last_result_;

  // Missing settings count as a good network. The summary is then logged at most about every 3
  // seconds, against 1 second on a bad one.
  const bool network_good = !settings_ || (settings_->network_ok.load(std::memory_order_relaxed) &&
                                           settings_->downlink_ok.load(std::memory_order_relaxed));
  const int64_t interval_ms = network_good ? 3000 : 1000;
  if (now - last_report_log_ms_ > interval_ms) {
    ADC_LOG(kLogInfo) << " UpdateAudioDynamicInfo:: ssrc=" << info.ssrc << ", tar_br=" << bitrate_
                      << ", tar_red=" << red_ << ", tar_red_br=" << fbw_ << ", loss=" << info.loss
                      << ", rtt=" << info.rtt << ", bw=" << info.bw << ", r_loss=" << info.r_loss
                      << ", a_av_bw=" << info.a_av_bw << ", v_av_bw=" << info.v_av_bw
                      << ", intvl=" << now - last_report_log_ms_ << " ms";
    last_report_log_ms_ = now;
  }
  return 1;
}

// Copies the current values without recomputing them and leaves the ssrc field as the caller set
// it.
int AudioDynamicControl::GetUpdateResult(UpdateResult* result) {
  if (result) {
    result->tar_br = bitrate_;
    result->tar_red = red_;
    result->tar_red_br = fbw_;
  }
  return 0;
}

int AudioDynamicControl::GetMaxBitrateBps() {
  return MaxBitrateForLevel(RedLevel(rtt_, SelectedLoss()));
}

float AudioDynamicControl::SmoothLossrate(float previous, float current) const {
  float smoothed;
  if (previous < 0.0f) {
    smoothed = current;
  } else if (current > previous) {
    if (current > kHighLossThreshold) {
      smoothed = std::max(kHighLossThreshold, Blend(current, previous, 0.97));
    } else if (current > kMediumLossThreshold) {
      smoothed = std::max(kMediumLossThreshold, Blend(current, previous, 0.9));
    } else {
      smoothed = current;
    }
  } else {
    smoothed = Blend(current, previous, 0.99);
  }
  ADC_LOG(kLogVerbose) << "SmoothLossrate cur_loss " << current << " smoothed_loss " << smoothed;
  return smoothed;
}

void AudioDynamicControl::UpdateUplinkLoss(float loss) {
  const int64_t now = Now();
  if (Switch(Switches().enable_red_loss_use_short_peroid) && settings_) {
    const float network_loss = settings_->loss_rate.load(std::memory_order_relaxed);
    // The engine-wide loss rises at once and decays by a tenth of the gap per report; the larger
    // of it and the reported loss is used from here on.
    smoothed_network_loss_ = network_loss > smoothed_network_loss_
                                 ? network_loss
                                 : Blend(network_loss, smoothed_network_loss_, 0.9);
    loss = std::max(smoothed_network_loss_, loss);
  }
  ul_filter_20s_.Update(loss, now);
  ul_filter_5s_.Update(loss, now);
  ul_filter_10s_.Update(loss, now);
  if (IsHighQualityEngine() && !Switch(Switches().disable_red_effect_from_downlink)) {
    ul_ = loss;
    // Chance of losing a packet on either leg, taking the two as independent: 0.1 up and 0.2 down
    // give 1 - 0.9 * 0.8 = 0.28. Here ul_ stays unsmoothed, as the smoothing is applied to the
    // combined value.
    cl_ = SmoothLossrate(cl_, 1.0f - (1.0f - loss) * (1.0f - dl_));
  } else {
    ul_ = SmoothLossrate(ul_, loss);
  }
  // 2 selects the 10 second maximum and 1 the 5 second one; other values leave the loss as it is.
  // The raised value is stored, so it is also the starting point of the next smoothing step.
  const int32_t window = Switch(Switches().enable_audio_red_use_max_lr_window);
  if (window == 2) {
    ul_ = std::max(ul_filter_10s_.GetBest(), ul_);
  } else if (window == 1) {
    ul_ = std::max(ul_filter_5s_.GetBest(), ul_);
  }
}

void AudioDynamicControl::UpdateUplinkRtt(int rtt) {
  const int64_t now = Now();
  // Reports closer than 100 ms to the last accepted one are dropped entirely and do not reach the
  // filters either.
  if (now - last_rtt_ms_ < kRttIntervalMs) return;
  rtt_ = rtt;
  overuse_rtt_filter_.Update(rtt, now);
  rtt_filter_5s_.Update(rtt, now);
  rtt_filter_10s_.Update(rtt, now);
  last_rtt_ms_ = now;
  const int32_t window = Switch(Switches().enable_audio_red_use_max_lr_window);
  if (window == 2) {
    rtt_ = rtt_filter_10s_.GetBest();
  } else if (window == 1) {
    rtt_ = rtt_filter_5s_.GetBest();
  }
}

void AudioDynamicControl::UpdateDownlinkLoss(float loss) {
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    downlink_loss_history_.push_back(loss);
    if (downlink_loss_history_.size() > 4) downlink_loss_history_.pop_front();
    // The worst of the last four reports counts, so one good report does not hide a recent burst.
    dl_ = *std::max_element(downlink_loss_history_.begin(), downlink_loss_history_.end());
  }
  const int64_t now = Now();
  dl_filter_5s_.Update(loss, now);
  dl_filter_10s_.Update(loss, now);
  const int32_t window = Switch(Switches().enable_audio_red_use_max_lr_window);
  if (window == 2 || window == 1) {
    // The maximum just taken includes this loss, so for ordinary values the smoothing follows its
    // falling branch: a maximum of 0.4 with a new loss of 0.1 gives 0.397. The window maximum can
    // then raise it again.
    dl_ = SmoothLossrate(dl_, loss);
    dl_ = std::max(window == 2 ? dl_filter_10s_.GetBest() : dl_filter_5s_.GetBest(), dl_);
  }
}

// Unlike the uplink delay, every report is accepted here, without a minimum interval.
void AudioDynamicControl::UpdateDownlinkRtt(int rtt) {
  const int64_t now = Now();
  drtt_ = rtt;
  drtt_filter_5s_.Update(rtt, now);
  drtt_filter_10s_.Update(rtt, now);
  const int32_t window = Switch(Switches().enable_audio_red_use_max_lr_window);
  if (window == 2) {
    drtt_ = drtt_filter_10s_.GetBest();
  } else if (window == 1) {
    drtt_ = drtt_filter_5s_.GetBest();
  }
}

void AudioDynamicControl::UpdateAvailableBandwidth(int bps) {
  // A missing estimate keeps the previous bandwidth and level.
  if (bps <= 0) return;
  // Set before GetMaxBitrateBps is called, because the redundancy level behind that cap depends on
  // level_.
  level_ = Switch(Switches().enable_audio_bw_adpt) != 0 ? 1 : 0;
  // The cap wins over the estimate: for engine type 1 at a level below 6, 200000 becomes 114400,
  // and 20000 is raised to 30000. With adaptation off the estimate is ignored and the cap itself
  // is used.
  bw_ = level_ == 1 ? std::min(std::max(bps, kMinAdaptedBandwidthBps), GetMaxBitrateBps())
                    : GetMaxBitrateBps();
}

float AudioDynamicControl::SelectedLoss() {
  // The combined loss applies when the downlink may influence redundancy and is not itself the
  // bottleneck. In the limited case DownlinkBitrate already accounts for the downlink loss.
  if (Switch(Switches().disable_red_effect_from_downlink) || !IsHighQualityEngine() ||
      IsDownlinkLimited()) {
    return ul_;
  }
  return cl_;
}

void AudioDynamicControl::RecomputeBitrate() {
  const int64_t now = Now();
  // Reports may come faster, but between recomputations the previous bitrate and level stay in
  // force.
  if (now - last_recompute_ms_ < kRecomputeIntervalMs) return;
  last_recompute_ms_ = now;
  const int old_bitrate = bitrate_;

  // -1 tells AllowOverUseRed that there is no downlink limit to apply.
  const int downlink_bitrate = IsDownlinkLimited() ? DownlinkBitrate() : -1;
  // The level from loss and delay is the starting point that AllowOverUseRed then changes in
  // place.
  red_ = RedLevel(rtt_, SelectedLoss());
  bitrate_ = AllowOverUseRed(&red_, downlink_bitrate);
  if (settings_ && settings_->bypass_bitrate_control.load(std::memory_order_relaxed)) {
    // A default above the int range would turn negative.
    const int def_brt = static_cast<int>(std::min<uint32_t>(config_.def_brt, INT_MAX));
    // Bypass replaces both computed values; a configured default of 8000 or less is ignored in
    // favour of 48000.
    bitrate_ = def_brt > 8000 ? def_brt : kBypassFallbackBitrateBps;
    red_ = settings_->fix_audio_red.load(std::memory_order_relaxed);
  }
  // In 64 bits: a bypassed default near the int range times the copies would overflow.
  const int64_t fbw = (static_cast<int64_t>(bitrate_ / 400) * (red_ + 1) + 5 * red_) * 400 + 8400;
  // Saturates the total rate to the int range. For 24576 at level 3 the sum is (61 * 4 + 15) * 400
  // + 8400 = 112000.
  fbw_ = static_cast<int>(std::min<int64_t>(std::max<int64_t>(fbw, INT_MIN), INT_MAX));

  if (now - last_change_log_ms_ >= kChangeLogIntervalMs &&
      (fbw_ != last_logged_fbw_ || red_ != last_logged_red_)) {
    ADC_LOG(kLogInfo) << " AudioBitrateCHG: " << old_bitrate << "->" << bitrate_ << ",red=" << red_
                      << ",bw=" << bw_ << ",fbw=" << fbw_ << ",rtt=" << rtt_
                      << ",dl=" << Percent(dl_) << ",drtt=" << drtt_ << ",dbw=" << dbw_
                      << ",ul=" << Percent(ul_) << ",cl=" << (cl_ < 0.0f ? 0 : Percent(cl_));
    last_change_log_ms_ = now;
    last_logged_fbw_ = fbw_;
    last_logged_red_ = red_;
  }
}

// Reports whether the last one is at least 5001 ms old or lies in the future after a clock step,
// and if so forgets the losses. It stays true until the next report. It locks history_mutex_, so
// neither it nor its callers, such as RedLevel and SelectedLoss, may be called with that mutex
// held.
bool AudioDynamicControl::CheckStale() {
  const int64_t now = Now();
  if (now - last_report_ms_ < kStaleReportMs && now >= last_report_ms_) return false;
  ul_ = 0.0f;
  dl_ = 0.0f;
  cl_ = -1.0f;
  std::lock_guard<std::mutex> lock(history_mutex_);
  downlink_loss_history_.clear();
  return true;
}

int AudioDynamicControl::RedLevel(int rtt, float loss) {
  // The stale test comes first on purpose of its side effect: the losses are cleared even when
  // level_ is 0. Both cases give the fixed level 3.
  if (CheckStale() || level_ == 0) return kLevelZeroRedLevel;

  int red;
  if (loss <= 0.1f) {
    red = 1;
  } else if (loss <= 0.2f) {
    red = 2;
  } else if (loss <= 0.3f) {
    red = 3;
  } else if (loss <= 0.4f) {
    red = 4;
  } else if (loss <= 0.5f) {
    red = 5;
  } else {
    red = 7;  // also for a loss that is not a number; never 6
  }
  // The finer delay steps add up to 4 and cap the sum at 7: a loss of 0.25 with 240 ms gives 3 + 3
  // = 6. The coarse steps further down have no cap, so 7 can become 9.
  if (Switch(Switches().enable_red_rtt_adjust_opt)) {
    if (rtt >= 300) {
      red += 4;
    } else if (rtt >= 230) {
      red += 3;
    } else if (rtt >= 150) {
      red += 2;
    } else if (rtt >= 80) {
      red += 1;
    }
    red = std::min(red, 7);
  } else if (rtt >= 1000) {
    red += 2;
  } else if (rtt >= 500) {
    red += 1;
  }
  return red;
}

int AudioDynamicControl::ClampBitrate(int bps) const {
  int upper;
  int lower;
  switch (engine_type_) {
    case 16:
      // Two switches pick one of three ranges for type 16; the low-bitrate switch has no effect
      // unless 32 kbps support is on.
      if (!Switch(Switches().enable_48khz_32kps_support)) {
        upper = 64000;
        lower = 32000;
      } else if (!Switch(Switches().enable_48khz_can_low_bitrate)) {
        upper = 48000;
        lower = 24000;
      } else {
        upper = 32000;
        lower = 16000;
      }
      break;
    case 17:
      upper = 80000;
      lower = 40000;
      break;
    case 18:
      upper = 96000;
      lower = 48000;
      break;
    case 19:
      upper = 128000;
      lower = 64000;
      break;
    default:
      // At level 0 the default types ignore the requested rate altogether.
      if (level_ == 0) return kLevelZeroBitrateBps;
      upper = kLevelZeroBitrateBps;
      lower = 16000;
      break;
  }
  return std::max(lower, std::min(bps, upper));
}

// Upper limit for the bandwidth estimate, in bits per second. Levels from 6 up get a larger budget
// for some engine types; for 17, 18 and 19 the level makes no difference.
int AudioDynamicControl::MaxBitrateForLevel(int red_level) const {
  const bool high = red_level >= 6;
  switch (engine_type_) {
    case 0:
    case 1:
      return high ? 165400 : kDefaultBandwidthBps;
    case 16:
      return high ? 212400 : 148400;
    case 17:
    case 18:
      return 212400;
    case 19:
      return 286400;
    default:
      return kDefaultBandwidthBps;
  }
}

bool AudioDynamicControl::IsDownlinkLimited() {
  // A bandwidth of 0 or less, or a delay of -1, means the downlink is unknown, which counts as not
  // limited.
  if (!Switch(Switches().enable_use_down_info) || dbw_ <= 0 || drtt_ == -1) return false;
  // The cap takes the uplink loss here: the selected loss would ask this test again.
  const int cap_kbps = MaxBitrateForLevel(RedLevel(rtt_, ul_)) / 1000;
  // The downlink has to fall more than 5 kbps short of the cap: with 114400 the cap is 114, so 108
  // is limited and 109 is not.
  return dbw_ < cap_kbps - 5;
}

int AudioDynamicControl::DownlinkBitrate() {
  // dbw_ is in kbps. At 60 and level 3 this is (150 - 16) / 4 = 33 units, or 13200 - 2000 = 11200
  // bps, before clamping raises it to the engine's minimum.
  return ClampBitrate(((dbw_ * 1000 / 400 - 16) / (RedLevel(drtt_, dl_) + 1)) * 400 - 2000);
}

// Returns the bitrate and rewrites the level to match the room it leaves. With 114400 bps, type 1
// and level 1 there are 270 units; the bitrate clamps to 24576, which takes 61 + 5 units per copy,
// so 4 copies fit and the full-use level is 3.
int AudioDynamicControl::AllowOverUseRed(int* red_level, int downlink_bitrate) {
  if (level_ == 0) return kLevelZeroBitrateBps;
  int& red = *red_level;
  const int units = bw_ / 400 - 16;  // 400 bps units after 6400 bps of overhead
  const int bitrate = ClampBitrate((units / (red + 1)) * 400 - 2000);
  const int chosen = IsDownlinkLimited() && downlink_bitrate != -1 && downlink_bitrate < bitrate
                         ? downlink_bitrate
                         : bitrate;
  const int copies = units / (chosen / 400 + 5);
  // One of the copies is the primary audio, so the redundancy level is one less.
  const int full_use_red = copies - 1;
  const float loss20 = ul_filter_20s_.GetBest();
  const int rtt5 = overuse_rtt_filter_.GetBest();
  const int32_t adjust = Switch(Switches().enable_bw_alloc_adjust);

  // A loss that is not a number fails every comparison, so it is tested separately and treated as
  // lossy.
  const bool lossy = loss20 >= kRedLossThreshold || std::isnan(loss20);
  const int max_red = lossy || (rtt5 >= 500 && (adjust & 0x80)) ? red + 1 : red;
  // With video present, redundancy stays within the level the network calls for; without it, audio
  // may fill the whole bandwidth.
  red = video_available_bps_ != 0 ? std::min(max_red, full_use_red) : full_use_red;

  if (Switch(Switches().enable_audio_bw_adpt) != 0 && (adjust & 0x70) && all_available_bps_ > 0 &&
      rtt_ > 0) {
    const int all_limit = video_available_bps_ + kDefaultBandwidthBps;
    // The lowest set bit decides, so 0x10 together with 0x40 gives 300 ms.
    const int rtt_limit = (adjust & 0x10) ? 300 : (adjust & 0x20) ? 400 : 500;
    const bool tight = rtt5 < rtt_limit && loss20 > kRedLossThreshold && copies < 3;
    // With video the total has to exceed half of video plus 114400: for 100000 of video the limit
    // is 107200.
    const bool roomy = video_available_bps_ != 0 ? all_available_bps_ > all_limit / 2
                                                 : all_available_bps_ > kDefaultBandwidthBps;
    // Takes the larger level, so under loss the redundancy may go beyond what the audio estimate
    // alone would hold: 2 copies with a wanted level of 2 give 2, not 1.
    if (tight || roomy) red = std::max(max_red, full_use_red);
    const int64_t now = Now();
    if (tight && now - last_overuse_log_ms_ > kOveruseLogIntervalMs) {
      ZAMO_LOG(kLogInfo) << "AllowOverUseRed: maxlimit_red=" << max_red
                         << ", fullUse_red=" << full_use_red << ", loss=" << loss20
                         << ", rtt=" << rtt5 << ", allLimit=" << all_limit
                         << ", allAvlb=" << all_available_bps_;
      last_overuse_log_ms_ = now;
    }
  }
  // The full-use level is -1 when not even one copy fits: for type 17 at 30000 bps, 59 units
  // against 105 needed.
  red = std::max(red, 0);
  // Applied last, so it overrides any raise above: high-quality engines drop redundancy at a loss
  // below 0.05 unless the switch keeps it.
  if (!Switch(Switches().enable_min_red_for_high_quality) && SelectedLoss() < kRedLossThreshold &&
      IsHighQualityEngine()) {
    red = 0;
  }
  return chosen;
}

}  // namespace rtcore_qos
