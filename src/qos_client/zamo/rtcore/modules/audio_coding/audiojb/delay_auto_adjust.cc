/*
 * Turns arrival lateness, in Q8 packets, into a floor for the jitter buffer's target level. Update
 * feeds the samples into windowed maximum filters, and GetTargetLevel scans the levels of the
 * current mode from the highest down, converts each filter's maximum to a delay with the packet
 * length, and takes the first level it reaches. The communicate and stream filters are both fed in
 * either mode, so a mode switch finds its history ready. The packet length must be set again after
 * a reset, since delays can't be computed without it. Leaving stream mode also starts the time
 * span in which fast accelerate is allowed.
 */
#include "qos_client/zamo/rtcore/modules/audio_coding/audiojb/delay_auto_adjust.h"

#include <algorithm>

#include "common/rtc_records/qiv_global_config.h"
#include "common/rtcore/rtc_base/clock.h"
#include "common/rtcore/rtc_base/time_utils.h"
#include "qos_client/zamo/rtcore/common_types/zamo_log.h"

namespace rtcore_qos {
namespace {

// A window of 0 switches its level off: ComputeTarget skips it. The same holds for the stream
// table.
constexpr int64_t kCommunicateWindowsMs[8] = {0,     10000, 20000,  30000,
                                              40000, 60000, 300000, 1800000};
constexpr int64_t kStreamWindowsMs[8] = {0, 10000, 30000, 60000, 120000, 600000, 1800000, 3600000};
constexpr int64_t kFastAccelerateWindowMs = 10000;
constexpr int64_t kTraceIntervalMs = 1000;
constexpr int kTraceMinIatMs = 100;

// Filter order: communicate 100, 200, 400, 600, stream 400, 600, 800, 1200.
enum { kCom100, kCom200, kCom400, kCom600, kStr400, kStr600, kStr800, kStr1200 };

// Indexed by DelayLevel, so the order and number of names must match that enum.
const char* const kLevelNames[] = {
    "DelayLevelNone",       "DelayLevel0_100MS",   "DelayLevel100MS",     "DelayLevel100_200MS",
    "DelayLevel200MS",      "DelayLevel200_400MS", "DelayLevel400MS",     "DelayLevel0_400MS",
    "DelayLevel400_600MS",  "DelayLevel600MS",     "DelayLevel600_800MS", "DelayLevel800MS",
    "DelayLevel800_1200MS", "DelayLevel1200MS"};

// Clock of the filters and the trace interval. The stream mode exit time uses
// rtc::MonotonicMillis() instead, so times from the two must not be mixed.
int64_t NowRealTimeMs() { return rtcore::Clock::SystemClock()->NowMillis(); }

// The configured values are 3-bit indices; anything else is clamped into the table.
int64_t WindowMs(const int64_t (&table)[8], int index) { return table[std::clamp(index, 0, 7)]; }

}  // namespace

void DelayAutoAdjust::MaxFilter::Reset(int sample, int64_t now_ms) {
  for (Sample& s : estimates_) s = {sample, now_ms};
}

// Keeps the samples from largest to smallest and their times from oldest to newest. A sample that
// reaches the best one, a filter still at its zero value, or a newest estimate that has left the
// window restarts all four. An equal sample restarts too, which renews the time of the maximum.
void DelayAutoAdjust::MaxFilter::Update(int sample, int64_t now_ms) {
  Sample* e = estimates_;
  const Sample fresh{sample, now_ms};
  if (sample >= e[0].sample || e[0].sample == zero_ || now_ms - e[3].time_ms > window_ms_) {
    Reset(sample, now_ms);
    return;
  }
  // Older estimates that are no larger than the new sample can't become the maximum again, so it
  // replaces them: 8, 5, 3, 2 with a new 4 becomes 8, 5, 4, 4.
  if (sample >= e[1].sample) {
    e[1] = e[2] = e[3] = fresh;
  } else if (sample >= e[2].sample) {
    e[2] = e[3] = fresh;
  } else if (sample >= e[3].sample) {
    e[3] = fresh;
  }
  // The best has expired, so the runners-up move up. Three moves are enough: the last one brings
  // up the former e[3], which the test at the top has shown to be inside the window. A sample
  // exactly one window old still counts.
  if (now_ms - e[0].time_ms > window_ms_) {
    e[0] = e[1];
    e[1] = e[2];
    e[2] = e[3];
    e[3] = fresh;
    if (now_ms - e[0].time_ms > window_ms_) {
      e[0] = e[1];
      e[1] = e[2];
      e[2] = e[3];
      if (now_ms - e[0].time_ms > window_ms_) {
        e[0] = e[1];
        e[1] = e[2];
      }
    }
    return;
  }
  // After a restart all four estimates are the same sample and would expire together. Once a copy
  // is older than a quarter of the window (2500 ms for 10 s), a fresh, smaller sample takes its
  // place, so a more recent successor is ready when the best expires.
  const int64_t quarter = window_ms_ >> 2;
  if (e[1].sample == e[0].sample && now_ms - e[1].time_ms > quarter) {
    e[1] = e[2] = e[3] = fresh;
  } else if (e[2].sample == e[1].sample && now_ms - e[2].time_ms > quarter) {
    e[2] = e[3] = fresh;
  } else if (e[3].sample == e[2].sample && now_ms - e[3].time_ms > quarter) {
    e[3] = fresh;
  }
}

// The switch and the windows are read once here; a later change of the configuration reaches only
// objects made after it.
DelayAutoAdjust::DelayAutoAdjust()
    : enabled_(QivGlobalConfig::qos_config.enable_audio_delay_auto_adjust_opt.load() != 0) {
  const QosConfig& c = QivGlobalConfig::qos_config;
  // Must keep the order of the kCom100..kStr1200 enum, through which ComputeTarget picks its
  // filters.
  const int64_t windows[8] = {
      WindowMs(kCommunicateWindowsMs, c.audio_delay_commun_mode_auto_adjust_100ms.load()),
      WindowMs(kCommunicateWindowsMs, c.audio_delay_commun_mode_auto_adjust_200ms.load()),
      WindowMs(kCommunicateWindowsMs, c.audio_delay_commun_mode_auto_adjust_400ms.load()),
      WindowMs(kCommunicateWindowsMs, c.audio_delay_commun_mode_auto_adjust_600ms.load()),
      WindowMs(kStreamWindowsMs, c.audio_delay_stream_mode_auto_adjust_400ms.load()),
      WindowMs(kStreamWindowsMs, c.audio_delay_stream_mode_auto_adjust_600ms.load()),
      WindowMs(kStreamWindowsMs, c.audio_delay_stream_mode_auto_adjust_800ms.load()),
      WindowMs(kStreamWindowsMs, c.audio_delay_stream_mode_auto_adjust_1200ms.load())};
  for (int i = 0; i < 8; ++i) filters_[i] = MaxFilter(windows[i], 0);
  ResetFilters(NowRealTimeMs());
  ZAMO_LOG(kLogInfo) << "DelayAutoAdjust"
                     << ": "
                     << "DelayAutoAdjust enable_delay_adjust:" << enabled_
                     << "   enable_stream_mode:" << stream_mode_
                     << "   communicate_mode_period_time_100ms:" << windows[kCom100]
                     << "   communicate_mode_period_time_200ms:" << windows[kCom200]
                     << "   communicate_mode_period_time_400ms:" << windows[kCom400]
                     << "   communicate_mode_period_time_600ms:" << windows[kCom600]
                     << "   stream_mode_period_time_400ms:" << windows[kStr400]
                     << "   stream_mode_period_time_600ms:" << windows[kStr600]
                     << "   stream_mode_period_time_800ms:" << windows[kStr800]
                     << "   stream_mode_period_time_1200ms:" << windows[kStr1200];
  Reset();
}

void DelayAutoAdjust::ResetFilters(int64_t now_ms) {
  // 0 is the filters' zero value, so the next sample is taken as the maximum whatever its size.
  for (MaxFilter& f : filters_) f.Reset(0, now_ms);
}

// Also forgets the packet length. max_iat_in_second_ms_ and last_trace_time_ms_ are left alone, as
// they just pace the log in Update.
void DelayAutoAdjust::Reset() {
  stream_mode_ = false;
  stream_mode_exit_time_ms_ = 0;
  last_delay_level_ = 0;
  packet_length_ms_ = 0;
  target_level_ = 0;
  last_best_delay_ms_ = 0;
  last_reported_target_ = 0;
  ResetFilters(NowRealTimeMs());
  ZAMO_LOG(kLogInfo) << "Reset"
                     << ": "
                     << "DelayAutoAdjust reset";
}

void DelayAutoAdjust::SetPacketAudioLength(int length_ms) {
  if (length_ms == packet_length_ms_) return;
  packet_length_ms_ = length_ms;
  ZAMO_LOG(kLogInfo) << "SetPacketAudioLength"
                     << ": "
                     << "DelayAutoAdjust packet audio length_ms:" << length_ms;
}

bool DelayAutoAdjust::Update(int iat_q8, int cumulative_q8) {
  if (!enabled_) return false;
  const int value = stream_mode_ ? cumulative_q8 : iat_q8;
  const int64_t now = NowRealTimeMs();
  // Used for logging only. Widened to 64 bits before the multiplication; 20 ms x 2048 >> 8 gives
  // 160 ms.
  const int iat_ms = static_cast<int>((static_cast<int64_t>(packet_length_ms_) * value) >> 8);
  max_iat_in_second_ms_ = std::max(max_iat_in_second_ms_, iat_ms);
  if (now - last_trace_time_ms_ > kTraceIntervalMs) {
    if (max_iat_in_second_ms_ >= kTraceMinIatMs) {
      ZAMO_LOG(kLogVerbose) << "Update"
                            << ": "
                            << "DelayAutoAdjust Update packet_iat_ms:" << max_iat_in_second_ms_
                            << "  delta:" << now - last_trace_time_ms_;
    }
    last_trace_time_ms_ = now;
    max_iat_in_second_ms_ = 0;
  }
  ZAMO_LOG(kLogVerbose) << "Update"
                        << ": "
                        << "DelayAutoAdjust push packet_iat_ms:" << iat_ms;
  // The filters hold packets, not milliseconds. The length is applied when the target is computed,
  // so a new packet length rescales the whole history at once.
  for (int i = kCom100; i <= kCom600; ++i) filters_[i].Update(iat_q8, now);
  for (int i = kStr400; i <= kStr1200; ++i) filters_[i].Update(cumulative_q8, now);
  return true;
}

// Reads the filters without aging them: old maxima expire in Update, so the floor stays put while
// no samples arrive.
int DelayAutoAdjust::GetTargetLevel() {
  if (!enabled_) return 0;
  ComputeTarget();
  return target_level_;
}

// The bounds are milliseconds x 256, which is what length x best yields, so no shift is needed to
// compare. With 20 ms packets and a best of 5126, d is 102520: below 102656 (401 ms), so the 600
// level passes, but above 102400 (400 ms), so the 400 level caps the target at 102400 / 20 = 5120,
// or 20 packets.
void DelayAutoAdjust::ComputeTarget() {
  // Highest level first. The lowest level of each set has no lower bound and caps above it.
  static constexpr Level kCommunicate[] = {
      {kCom600, 102656, 153600, DelayLevel400_600MS, DelayLevel600MS},
      {kCom400, 51456, 102400, DelayLevel200_400MS, DelayLevel400MS},
      {kCom200, 25856, 51200, DelayLevel100_200MS, DelayLevel200MS},
      {kCom100, 0, 25600, DelayLevel0_100MS, DelayLevel100MS}};
  static constexpr Level kStream[] = {
      {kStr1200, 205056, 307200, DelayLevel800_1200MS, DelayLevel1200MS},
      {kStr800, 153856, 204800, DelayLevel600_800MS, DelayLevel800MS},
      {kStr600, 102656, 153600, DelayLevel400_600MS, DelayLevel600MS},
      {kStr400, 0, 102400, DelayLevel0_400MS, DelayLevel400MS}};
  const Level* levels = stream_mode_ ? kStream : kCommunicate;
  const int length = packet_length_ms_;

  target_level_ = 0;
  for (int i = 0; i < 4; ++i) {
    const Level& level = levels[i];
    const MaxFilter& filter = filters_[level.window_index];
    // With a level switched off, a delay in its band falls through to the next lower enabled level
    // and is capped there.
    if (filter.window_ms() == 0) continue;
    const int best = filter.best();
    const int d = length * best;
    DelayLevel code;
    int target;
    if (d >= level.cap_d) {
      // A packet length of 0 leaves d at 0, below every cap: no division by it.
      code = level.capped;
      target = level.cap_d / length;
    } else if (d >= level.low_d) {
      code = level.measured;
      target = best;
    } else {
      continue;
    }
    // A filter without lateness gives no floor. If no level reports, the target is 0 while
    // last_delay_level_ keeps its earlier value.
    if (target <= 0) continue;
    target_level_ = target;
    const int best_ms = d >> 8;
    // Logs changes only, but last_delay_level_ is also what LastDelayLevel() returns, so this
    // assignment matters beyond the log.
    if (code != last_delay_level_ || best_ms != last_best_delay_ms_) {
      ZAMO_LOG(kLogVerbose) << "DebugTraceInfo"
                            << ": "
                            << (stream_mode_ ? "DelayAutoAdjust stream mode: "
                                             : "DelayAutoAdjust communicate mode: ")
                            << kLevelNames[code] << "   best_delay:" << best_ms
                            << "   target_delay_ms:" << ((length * target) >> 8);
      last_delay_level_ = code;
      last_best_delay_ms_ = best_ms;
    }
    // Checked apart from the delay above, because a capped target stays the same while the
    // measured delay moves.
    if (target != last_reported_target_) {
      ZAMO_LOG(kLogVerbose) << "DebugTraceInfo"
                            << ": "
                            << "DelayAutoAdjust  mode:" << stream_mode_
                            << "   target_delay_ms:" << ((length * target) >> 8);
      last_reported_target_ = target;
    }
    return;
  }
}

void DelayAutoAdjust::EnableStreamMode(bool enable) {
  // Repeating the current mode returns early, so a second "off" can't move the exit time and
  // lengthen the fast accelerate span.
  if (!enabled_ || enable == stream_mode_) return;
  if (stream_mode_ && !enable) stream_mode_exit_time_ms_ = rtc::MonotonicMillis();
  stream_mode_ = enable;
  ZAMO_LOG(kLogInfo) << "EnableStreamMode"
                     << ": "
                     << "DelayAutoAdjust stream mode enable:" << stream_mode_
                     << "  disable_stream_mode_time:" << stream_mode_exit_time_ms_;
}

bool DelayAutoAdjust::AllowFastAccelerate() const {
  // Unlike enabled_, this switch is read at each call and takes effect at once.
  if (!enabled_ || !QivGlobalConfig::qos_config.enable_audio_play_fast_accelerate.load())
    return false;
  const int64_t now = rtc::MonotonicMillis();
  // The end is exclusive: 9999 ms after the exit is still allowed, 10000 ms is not.
  if (now >= stream_mode_exit_time_ms_ + kFastAccelerateWindowMs) return false;
  ZAMO_LOG(kLogVerbose) << "DelayAutoAdjust AllowFastAccelerate now=" << now
                        << " disable_stream_mode_time=" << stream_mode_exit_time_ms_
                        << "  gap=" << now - stream_mode_exit_time_ms_;
  return true;
}

}  // namespace rtcore_qos
