// Decides, for one published video stream, how the encoder should encode: target bitrate,
// picture size, frame rate, QP range, temporal layers, and when a key frame, a dropped frame
// or a long-term reference is wanted. Inputs: the encoder configuration, the engine's
// bandwidth and per-frame reports, the receivers' key-frame, RPSI and VBCM requests, GOP
// settings and the verdicts of its own modules (quality scaler, resolution ladder, media
// optimisation with its frame dropper, overuse detector, source proxy). Outputs: status and
// event strategies to the registered VideoDynamicObserver.
//
// Every posting operation copies its arguments to the control's own queue "zamo_vdc_queue",
// which runs all adaptation work; the caller never waits. GetStats and OnEncodeMeasured may be
// called from any thread. The destructor drops tasks still queued and joins the queue; it
// must not run on that queue.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/rtc_records/video_dynamic_records.h"
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/rtp_rtcp_defines.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/adaptation_observer_interface.h"
#include "qos_client/zamo/rtcore/modules/video_dynamic_control/video_source_proxy.h"

namespace rtc {
class TaskQueue;
}
namespace rtcore {
class Clock;
}

namespace rtcore_qos {

class AdaptiveResolutionAndFramerate;
class MediaOptimization;
class OveruseFrameDetector;
class QualityScaler;
class VideoDynamicObserver;
struct EngineConfig;

class VideoDynamicControl : public RtcpIntraFrameObserver,
                            public CpuOveruseMetricsObserver,
                            public AdaptationObserverInterface,
                            private VideoSourceProxy::Owner {
 public:
  using EncoderConfig = VideoDynamicEncoderConfig;

  // `settings` is borrowed and may be null (then the network counts as good and nothing is
  // bypassed). `clock` defaults to the system clock.
  VideoDynamicControl(const EncoderConfig& config, EngineConfig* settings,
                      rtcore::Clock* clock = nullptr);
  ~VideoDynamicControl() override;

  VideoDynamicControl(const VideoDynamicControl&) = delete;
  VideoDynamicControl& operator=(const VideoDynamicControl&) = delete;

  // Posting operations.
  void RegistVideoDynamicObserver(VideoDynamicObserver* observer);
  void UpdateVidoDynamicInfo(const VideoDynamicInfo& info);
  void SetGopInfo(uint64_t duration_ms, int interval_ms);
  void ConfigureEncoder(const EncoderConfig& config);
  void OnReceivedIntraFrameRequest(uint32_t ssrc, bool local) override;
  void OnReceivedRPSI(uint32_t ssrc, uint64_t picture_id, bool local) override;
  void OnReceivedVBCM(uint32_t ssrc, uint8_t request) override;
  // The encoder produced a key frame (whatever asked for it): a request still held is met.
  void OnKeyFrameEncoded();

  // Any thread.
  VideoDynamicStats GetStats();
  void OnEncodeMeasured(int32_t encode_time_ms, const CpuOveruseMetrics& metrics) override;

  // On the control's queue (the quality scaler, the bandwidth path).
  void AdaptUp(int32_t reason) override;
  void AdaptDown(int32_t reason) override;

  // Output size for a target pixel count within the configured maximum size.
  static int convert_pixel(int target_pixels, int max_pixels, int max_width, int max_height,
                           int* out_width, int* out_height);

 private:
  // VideoSourceProxy::Owner
  AdaptiveResolutionAndFramerate* ladder() override { return ladder_.get(); }
  uint32_t ssrc() const override { return ssrc_; }
  const std::string& stream_label() const override { return stream_label_; }

  template <class Closure>
  void Post(Closure&& closure);

  void ConfigureEncoder_w(const EncoderConfig& config);
  void UpdateVidoDynamicInfo_w(const VideoDynamicInfo& info);
  void ReconfigureEncoder();
  void UpdateAdaptiveResolutionParam(bool force);
  void ViEEncoder_BW_CHG(const VideoDynamicInfo::BandwidthUpdate& update);
  void OnFrameReport(const VideoDynamicInfo::FrameInfo& frame);
  void SetInitialQpLimits();
  void UpdateQpLimits(int pixels);
  bool IsScreen() const { return config_.content_type != 0; }
  bool NetworkOkFlag() const;
  bool CallNetworkOk() const;
  bool Bypass() const;

  void UpdateStrategy(bool force);
  void UpdateStatus(UpdateStatusResult status, int64_t now_ms, bool force);
  void UpdateEvent(UpdateEventResult event);
  // Marks a key frame request as passed on now (the hold counts from it) and logs how many
  // requests the hold kept back.
  void NoteKeyRequestPassed(int64_t now_ms);
  uint8_t GetSvcLayerNum();
  void SetLastStatus(const UpdateStatusResult& status);

  std::shared_ptr<AdaptiveResolutionAndFramerate> ladder_;
  bool reconfigure_pending_ = true;
  uint32_t ssrc_ = 0;
  std::string stream_label_;  // written under stats_mutex_
  rtcore::Clock* const clock_;
  EngineConfig* const settings_;
  std::shared_ptr<VideoSourceProxy> source_proxy_;
  std::shared_ptr<OveruseFrameDetector> overuse_detector_;
  std::shared_ptr<QualityScaler> quality_scaler_;
  std::shared_ptr<MediaOptimization> media_opt_;
  EncoderConfig pending_config_;
  EncoderConfig config_;  // the active one, from the last reconfiguration
  int largest_width_ = 0;
  int largest_height_ = 0;
  bool frame_size_known_ = false;
  int frame_width_ = 0;
  int frame_height_ = 0;
  uint32_t current_bitrate_bps_ = 0;
  uint32_t last_adapted_bitrate_bps_ = 0;
  uint32_t bitrate_before_video_close_ = 0;
  int codec_preset_index_ = 0;
  int64_t last_status_log_ms_ = 0;
  UpdateStatusResult last_status_;
  UpdateEventResult event_;
  int64_t last_event_log_ms_ = 0;
  int64_t last_key_request_ms_ = -1;  // the last key frame request passed on, -1 before any
  int held_key_requests_ = 0;         // requests held back since then
  bool key_request_pending_ = false;  // one held request, passed on when the hold ends
  VideoDynamicObserver* observer_ = nullptr;
  std::atomic<int> encode_time_ms_{0};
  std::atomic<int> encode_usage_percent_{0};
  bool frame_dropper_enabled_ = true;
  std::atomic<uint32_t> drop_frame_count_{0};
  uint16_t continue_drop_count_ = 0;
  std::atomic<uint16_t> total_drop_count_{0};
  uint8_t drop_decision_ = 0;
  int qp_low_limit_ = 0;
  int qp_high_limit_ = 0;
  uint8_t same_qp_ = 1;
  int64_t gop_end_ms_ = 0;
  int64_t last_gop_key_ms_ = 0;
  int gop_key_interval_ms_ = 0;
  int cur_video_quality_param_ = -1;
  bool camera_maxqp_mirror_ = false;
  bool network_good_ = true;
  // Guards what GetStats reads from other threads: the last status, the frame size, the label.
  std::mutex stats_mutex_;
  std::unique_ptr<rtc::TaskQueue> queue_;  // last: destroyed first, explicitly
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_VIDEO_DYNAMIC_CONTROL_VIDEO_DYNAMIC_CONTROL_H_
