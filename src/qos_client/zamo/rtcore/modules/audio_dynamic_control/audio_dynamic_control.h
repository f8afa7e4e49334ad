// Decides, for one published audio stream, the encoder's target bitrate and the RED level (how
// many redundant copies of each frame go out), and from both the bandwidth the stream then
// occupies (`fbw`). Inputs are the QoS engine's reports: uplink loss and RTT, the bandwidth
// granted to audio and video, and the far end's downlink loss, RTT and bandwidth. While the
// switch `enable_audio_bw_adpt` is off the control settles on 24576 bps with RED level 3,
// unless the engine's `bypass_bitrate_control` fixes both.
//
// Not thread-safe: the engine serialises every call under its send-stream lock. Only the
// downlink-loss history has a lock of its own.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_DYNAMIC_CONTROL_AUDIO_DYNAMIC_CONTROL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_DYNAMIC_CONTROL_AUDIO_DYNAMIC_CONTROL_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "qos_client/zamo/rtcore/common_types/windowed_filter.h"

namespace rtcore {
class Clock;
}

namespace rtcore_qos {

struct EngineConfig;

// One report of the QoS engine.
struct AudioDynamicInfo {
  uint32_t ssrc = 0;
  float loss = 0.0f;  // uplink loss fraction
  int rtt = 0;        // uplink RTT, ms
  int bw = 0;         // total bandwidth available to the sender, bps
  float r_loss = 0.0f;
  int drtt = -1;    // downlink RTT, ms; -1 without a fresh downlink report
  int dbw = -1;     // downlink bandwidth, kbps; -1 without a fresh downlink report
  int a_av_bw = 0;  // bandwidth granted to audio, bps
  int v_av_bw = 0;  // bandwidth granted to video, bps
};

class AudioDynamicControl {
 public:
  // Copied at construction; only `def_brt` and `cfg_eng_mode` steer the control.
  struct Config {
    uint32_t def_brt = 0;  // bps
    uint32_t smpl_rt = 0;  // Hz
    uint8_t chnl_cnt = 0;
    int cfg_eng_mode = 0;
  };

  struct UpdateResult {
    uint32_t ssrc = 0;
    int tar_br = 0;      // bps
    int tar_red = 0;     // RED level
    int tar_red_br = 0;  // bitrate plus RED, bps
  };

  // `settings` (the engine's record) is borrowed and may be null; `clock` defaults to the
  // real-time clock.
  AudioDynamicControl(const Config& config, EngineConfig* settings, rtcore::Clock* clock = nullptr);
  ~AudioDynamicControl();

  AudioDynamicControl(const AudioDynamicControl&) = delete;
  AudioDynamicControl& operator=(const AudioDynamicControl&) = delete;

  // The configured mode when it lies in 0..19, else 1.
  int GetEngineMode();
  // Takes the report; 1 when a changed result was written into `result`, else 0 (also for a
  // null `result`, which still updates the state).
  int UpdateAudioDynamicInfo(const AudioDynamicInfo& info, UpdateResult* result);
  // Writes the current bitrate, RED level and fbw (not the SSRC); returns 0.
  int GetUpdateResult(UpdateResult* result);
  // The stream's bandwidth cap, bps.
  int GetMaxBitrateBps();

 private:
  using FloatMaxFilter = WindowedFilter<float, std::greater<float>, int64_t>;
  using IntMaxFilter = WindowedFilter<int, std::greater<int>, int64_t>;

  int64_t Now() const;
  void Reset();
  bool IsHighQualityEngine() const { return engine_type_ >= 16 && engine_type_ <= 19; }
  float SmoothLossrate(float previous, float current) const;
  void UpdateUplinkLoss(float loss);
  void UpdateUplinkRtt(int rtt);
  void UpdateDownlinkLoss(float loss);
  void UpdateDownlinkRtt(int rtt);
  void UpdateAvailableBandwidth(int bps);
  float SelectedLoss();
  void RecomputeBitrate();
  // After 5001 ms without a report (or a clock that went back) clears the losses; true then.
  bool CheckStale();
  int RedLevel(int rtt, float loss);
  int ClampBitrate(int bps) const;
  int MaxBitrateForLevel(int red_level) const;
  bool IsDownlinkLimited();
  int DownlinkBitrate();
  int AllowOverUseRed(int* red_level, int downlink_bitrate);

  const Config config_;
  EngineConfig* const settings_;
  rtcore::Clock* const clock_;

  int engine_type_ = 1;
  int level_ = 0;  // 1 while bandwidth adaptation is on
  float ul_ = -1.0f;
  float dl_ = 0.0f;
  float cl_ = -1.0f;  // uplink and downlink loss together (engine types 16-19)
  int drtt_ = -1;
  int dbw_ = -1;
  int rtt_ = 0;
  int bw_ = 0;
  int video_available_bps_ = 0;
  int all_available_bps_ = 0;
  int bitrate_ = 0;
  int red_ = 0;
  int fbw_ = 0;

  std::mutex history_mutex_;
  std::deque<float> downlink_loss_history_;  // guarded by history_mutex_

  FloatMaxFilter ul_filter_20s_{20000, 0.0f, 0};
  FloatMaxFilter ul_filter_5s_{5000, 0.0f, 0};
  FloatMaxFilter ul_filter_10s_{10000, 0.0f, 0};
  FloatMaxFilter dl_filter_5s_{5000, 0.0f, 0};
  FloatMaxFilter dl_filter_10s_{10000, 0.0f, 0};
  IntMaxFilter rtt_filter_5s_{5000, 0, 0};
  IntMaxFilter rtt_filter_10s_{10000, 0, 0};
  IntMaxFilter overuse_rtt_filter_{5000, 0, 0};  // never reset
  IntMaxFilter drtt_filter_5s_{5000, 0, 0};
  IntMaxFilter drtt_filter_10s_{10000, 0, 0};

  int last_logged_fbw_ = -1;
  int last_logged_red_ = -1;
  int64_t last_report_ms_ = 0;
  int64_t last_change_log_ms_ = 0;
  int64_t last_recompute_ms_ = 0;
  int64_t last_rtt_ms_ = 0;
  int64_t last_overuse_log_ms_ = 0;
  int64_t last_report_log_ms_ = 0;
  float smoothed_network_loss_ = 0.0f;
  UpdateResult last_result_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_DYNAMIC_CONTROL_AUDIO_DYNAMIC_CONTROL_H_
