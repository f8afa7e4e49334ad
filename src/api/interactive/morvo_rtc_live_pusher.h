// The interactive mode's pusher. The public pusher makes one for livePushMode 1 and forwards
// its calls to it. It drives the process-wide engine proxy and the engine the proxy holds; a
// push publishes the local camera and microphone into a real-time channel named by a "lumo"
// push URL. The proxy's notices arrive through MorvoRTCPusherDelegate and become calls of the
// host's delegates, with the public pusher as first argument, and event reports.
//
// Results: 0 success, -2 bad argument, -4 no engine or refused in the configured mode, -5 a
// push refused for an audio-only or video-only configuration. Refusals log one error line
// tagged "MorvoRTCLivePusher".
//
// Threads: operations run on the caller's thread; the proxy's notices, the reachability
// notifier, the application notices and the timers call in from their own threads. Host
// delegates are called through a delivery gate that destory closes: no host delegate runs
// after destory has returned.
#ifndef API_INTERACTIVE_MORVO_RTC_LIVE_PUSHER_H_
#define API_INTERACTIVE_MORVO_RTC_LIVE_PUSHER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/interactive/morvo_rtc_delivery_gate.h"
#include "api/interactive/morvo_rtc_engine_proxy.h"
#include "api/morvo_interactive_pusher.h"
#include "api/morvo_push_reporter.h"
#include "api/morvo_pusher_status_check.h"
#include "api/morvo_repeating_timer.h"
#include "morvo/morvo_live_pusher_delegates.h"
#include "platform/system/geometry.h"

namespace avcore {
class CrashManager;
}
namespace platform {
class GroupNotificationCenter;
class GroupUserDefaults;
class Reachability;
class SampleBuffer;
}  // namespace platform
class MorvoLivePushConfig;
class MorvoLivePusher;
struct MorvoView;
struct MorvoLiveTranscodingConfig;

class MorvoRTCLivePusher : public MorvoInteractivePusher, public MorvoRTCPusherDelegate {
 public:
  // Null when the configuration is missing or out of range (logs "Pusher Init Param Error").
  // A videoHardEncoderCodec of 1 is set to 0 in the caller's configuration first.
  static std::unique_ptr<MorvoRTCLivePusher> initWithConfig(
      const std::shared_ptr<MorvoLivePushConfig>& config);
  ~MorvoRTCLivePusher() override;
  MorvoRTCLivePusher(const MorvoRTCLivePusher&) = delete;
  MorvoRTCLivePusher& operator=(const MorvoRTCLivePusher&) = delete;

  void setLivePusherWeakReference(MorvoLivePusher* pusher) override { weak_live_pusher_ = pusher; }
  void closeDelegates() override { host_gate_.Reset(nullptr); }
  MorvoLivePusher* weakLivePusher() const { return weak_live_pusher_.load(); }
  // Stops music, push and preview, forgets the delegates and frees the proxy.
  void destory() override;

  // Preview and push.
  int32_t startPreview(MorvoView* view) override;
  int32_t startPreviewAsync(MorvoView* view) override { return startPreview(view); }
  int32_t stopPreview() override;
  int32_t startPushWithURL(const std::string& url) override;
  int32_t startPushWithURL(const std::string& url, bool sync);
  int32_t startPushWithURLAsync(const std::string& url) override {
    return startPushWithURL(url, false);
  }
  int32_t stopPush() override;
  // Reconnect and restart answer the start's result (-4 when nothing was pushed yet). The
  // asynchronous forms also report a refusal to the network delegate, on the caller's thread:
  // onReconnectError for a reconnect, onConnectFail for a restart, errorCode the result.
  int32_t reconnectPushAsync() override;
  int32_t reconnectPushAsync(const std::string& url) override;
  int32_t restartPush() override;
  int32_t restartPushAsync() override;
  int32_t restartPushWithSync(bool sync);
  int32_t pause() override;
  int32_t resume() override;
  int32_t resumeAsync() override;
  int32_t resumeWithSync(bool sync);
  bool isPushing() const override;
  std::string getPushURL() const override;
  int64_t getLiveStatus() const override;
  std::string getTraceId() override { return std::string(); }
  std::shared_ptr<MorvoLivePushConfig> getLivePusherConfig() const { return config_; }
  // Nothing in interactive mode.
  void* getLivePushStatusInfo() const { return nullptr; }
  // The process's log, set as the class settings do: 0.
  int32_t setLogPath(const std::string& path, int32_t max_part_file_size_kb) override;
  int32_t setLogLevel(int32_t level) override;
  static std::string getSDKVersion();
  static std::string createUUID();
  // SEI-like media extension message: 0, -2 missing or over 4000 counted characters, -4.
  int32_t sendMessage(const std::string& message, int32_t repeat_count, int32_t delay_time,
                      bool key_frame_only) override;
  int32_t sendMessageInternal(const std::string& message, int32_t repeat_count, int32_t delay_time,
                              bool key_frame_only, bool is_g_delay_info);
  // None: a single-stream task of the local user.
  int32_t setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig* config);
  int32_t setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig& config) override {
    return setLiveMixTranscodingConfig(&config);
  }

  // Host delegates (not owned).
  void setErrorDelegate(MorvoLivePusherErrorDelegate* d) override;
  void setInfoDelegate(MorvoLivePusherInfoDelegate* d) override;
  void setNetworkDelegate(MorvoLivePusherNetworkDelegate* d) override;
  void setBGMDelegate(MorvoLivePusherBGMDelegate* d) override;
  void setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* d) override;
  void setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* d) override;
  void setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* d) override;
  void setCustomDetectorDelegate(MorvoLivePusherCustomDetectorDelegate* d) override;

  // Audio and background music: 0, -2, -4 or the engine's result.
  int32_t startBGMWithMusicPathAsync(const std::string& path) override;
  int32_t stopBGMAsync() override;
  int32_t pauseBGM() override;
  int32_t resumeBGM() override;
  int32_t setBGMLoop(bool loop) override;
  int32_t setBGMEarsBack(bool on) override;
  int32_t setAudioDenoise(bool on) override;
  int32_t setAudioEffectVoiceChangeMode(int64_t mode) override;
  int32_t setAudioEffectReverbMode(int64_t mode) override;
  int32_t setBGMVolume(int32_t volume) override;
  int32_t setCaptureVolume(int32_t volume) override;
  void setMute(bool mute) override;
  bool hasHeadset() override;

  // Camera and video: 0, -2, -4 or the engine's result; float queries -4.0 when refused.
  int32_t switchCamera() override;
  int32_t setAutoFocus(bool auto_focus) override;
  int32_t focusCameraAtAdjustedPoint(double x, double y, bool auto_focus) override;
  int32_t setExposure(float exposure) override;
  float getCurrentExposure() override;
  float getSupportedMinExposure() override;
  float getSupportedMaxExposure() override;
  int32_t setZoom(float step) override;
  float getMaxZoom() override;
  float getCurrentZoom() const override;
  void setPushMirror(bool mirror) override;
  void setPreviewMirror(bool mirror) override;
  int32_t setFlash(bool flash) override;
  int32_t setQualityMode(int64_t mode) override;
  int32_t setTargetVideoBitrate(int32_t kbps) override;
  int32_t setMinVideoBitrate(int32_t kbps) override;
  void setpreviewDisplayMode(int64_t mode) override;
  void setResolution(int64_t resolution) override;
  // Width x height of a resolution value: short x long in portrait, long x short otherwise.
  MorvoSize getPushResolution(int64_t resolution) const override;
  std::string getResolutionSting(int64_t resolution) const;
  void snapshot(int32_t count, int32_t interval_ms) override;
  // Watermarks are only counted in interactive mode.
  int32_t addWatermarkWithPath(const std::string& path, double x, double y, double width) override;
  void addWaterMarkWithPath(const std::string& path, double x, double y, double w,
                            double h) override;
  void addWaterMarkImageDataWithPath(const std::string& path, double x, double y, double w,
                                     double h) override;
  void getAllWatermarks() override;
  double getWatermarkHeightWithPath(const std::string& path, double width) override;
  void setWatermarkVisible(bool) override {}
  // Animated images have no interactive form: none is ever placed.
  int32_t addDynamicWaterMarkImageDataWithPath(const std::string&, float, float, float,
                                               float) override {
    return -1;
  }
  void removeDynamicWaterMark(int32_t) override {}
  // The Pusher API's video format of an engine video format.
  static int64_t convertFormRtcVideoFormat(int64_t format);

  // Screen capture through the application group, and external media (accepted, not pushed).
  int32_t startScreenCapture(const std::string& group) override;
  void handlerAudioFrameChangeNotification();
  // A change of "VideoFrame" (its JSON value) or "FinishBroadcast" in the group's defaults.
  void observeValueForKeyPath(const std::string& key_path, const std::string& json_value);
  void checkScreenSize(int32_t width, int32_t height) override;
  void sendVideoData(const uint8_t*, int32_t, int32_t, int32_t, uint64_t, int32_t) override {}
  void sendPCMData(const uint8_t*, int32_t, int32_t, int32_t, uint64_t) override {}
  int32_t addMixVideo(int32_t, int32_t, int32_t, int32_t, float, float, float, float,
                      bool) override {
    return 0;
  }
  bool inputMixAudioData(int32_t, int64_t, int32_t, int64_t) override { return false; }
  int32_t addMixAudio(int32_t, int32_t, int32_t) override { return 0; }

  // Report routines under the public pusher's names.
  void sendBitrateChangeReportWithBefore(int32_t before, int32_t after);
  void sendStartPushReportAudioDuration(int32_t audio_duration, int32_t video_duration);
  void sendErrorReport(int32_t code, const std::string& description);
  void sendReconnectInfoDelegate();
  void destoryCountDownTimer();

  // Internal steps, public for tests.
  void pusherTypeChangedWithStatus(int64_t status);
  void bgmTypeChangedWithStatus(int64_t status);
  void applicationWillResignActive();
  void applicationDidBecomeActive();
  bool isVideoPausedForTesting() const { return is_video_paused_; }
  int32_t watermarkCountForTesting() const { return watermark_count_; }
  float currentZoomForTesting() const { return current_zoom_; }
  int64_t bgmStatusForTesting() const;

  // Test seams, set before use: where reports go, how the countdown and the music progress
  // tick.
  void SetReportSinkForTesting(MorvoPushReporter::Sink sink) {
    reporter_.SetSinkForTesting(std::move(sink));
  }
  void SetTimerFactoryForTesting(MorvoTimerFactory factory) { timer_factory_ = std::move(factory); }

  // MorvoRTCPusherDelegate.
  void onPreviewStarted() override;
  void onFirstFramePreviewed() override;
  void onPushStarted() override;
  void onPushStoped() override;
  void onPushFailed(int32_t code, const std::string& message) override;
  void onUpdateLiveMixTranscodingConfig(bool success, const std::string& message) override;
  void onPushStatistics(QivRtcChannelStats stats,
                        const std::shared_ptr<QivRtcLocalAudioStats>& audio,
                        const std::shared_ptr<QivRtcLocalVideoStats>& video) override;
  void onError(int32_t code, const std::string& message) override;
  void onNetworkPoor() override;
  void onConnectRecovery() override;
  void onReconnectStart() override;
  void onReconnectSuccess() override;
  void onConnectionLost() override;
  void onPushURLAuthenticationOverdue() override;
  void onBGMStarted() override;
  void onBGMStoped() override;
  void onBGMPaused() override;
  void onBGMResumed() override;
  void onBGMCompleted() override;
  void onBGMOpenFailed() override;
  bool onCapturedAudioFrame(const QivRtcAudioFrame& frame) override;
  void onCustomFilterCreateContext(void* context) override;
  int32_t onCustomFilterProcess(int32_t texture, int32_t width, int32_t height,
                                int64_t extra) override;
  void onCustomFilterDestory() override;
  int64_t onDetectorProcess(int64_t data, int32_t w, int32_t h, int32_t rotation, int32_t format,
                            int64_t extra) override;
  bool onCaptureVideoSample(const QivRtcVideoDataSample& sample) override;
  void onSnapshotComplete(const std::shared_ptr<QivRtcImage>& image) override;

 private:
  explicit MorvoRTCLivePusher(std::shared_ptr<MorvoLivePushConfig> config);
  bool Init();
  static std::shared_ptr<QivRtcEngine> Engine();
  // Runs `body` unless destory has closed the host gate.
  void Deliver(const std::function<void()>& body);
  // Tells the network delegate that an asynchronous reconnect or restart was refused.
  void ReportRefusedRestart(bool reconnect, int32_t result);
  void Report(int64_t group, MorvoPushReporter::Params params);
  // The music operations' checks in the order given; 0 when they pass, else the refusal.
  int32_t AudioRefusal(const char* name, bool video_only_first);
  // The camera operations' checks: no engine, then audio only.
  int32_t CameraRefusal(const char* name) const;
  float CameraQuery(const char* entry_line, const char* name,
                    float (QivRtcEngine::*getter)()) const;
  uint64_t PreviewRenderMode() const;
  void startBGMProcessTimer();
  void stopBGMProcessTimer();
  void onPlayProcess();
  void StopScreenCapture();

  std::shared_ptr<MorvoLivePushConfig> config_;
  MorvoRTCDeliveryGate<MorvoRTCLivePusher> host_gate_{this};
  MorvoPushReporter reporter_;
  MorvoTimerFactory timer_factory_;
  std::unique_ptr<MorvoPusherStatusCheck> status_monitor_;
  std::shared_ptr<avcore::CrashManager> crash_manager_;
  std::unique_ptr<platform::Reachability> network_reachability_;
  std::vector<int64_t> application_observers_;
  std::atomic<bool> is_call_back_push_success_{false};
  QivRtcAudioAccompanyConfig audio_bgm_config_;
  mutable std::mutex url_mu_;
  std::string current_url_;
  int32_t capture_volume_ = 50;
  int32_t bgm_volume_ = 50;
  float current_zoom_ = 1.0f;
  bool is_push_mirror_ = false;
  bool is_preview_mirror_ = false;
  std::mutex canvas_mu_;
  std::unique_ptr<QivVideoCanvas> local_video_canvas_;
  // The push size the statistics report, read on the engine's thread while setResolution
  // changes the configuration on the host's.
  std::mutex push_size_mu_;
  MorvoSize push_size_;
  int64_t camera_type_ = 0;
  int32_t current_target_bitrate_ = 0;
  int32_t current_min_bitrate_ = 0;
  bool flash_ = false;
  std::atomic<int32_t> watermark_count_{0};
  std::atomic<bool> is_use_blue_tooth_{false};
  std::atomic<bool> is_check_size_for_screen_{false};
  std::atomic<bool> is_video_paused_{false};
  std::atomic<bool> video_paused_by_resign_active_{false};
  bool is_destoryed_ = false;

  std::mutex timer_mu_;
  std::unique_ptr<MorvoRepeatingTimer> count_down_timer_;
  std::shared_ptr<std::atomic<int32_t>> count_down_;
  std::unique_ptr<MorvoRepeatingTimer> bgm_process_timer_;

  // Screen capture.
  std::mutex screen_mu_;
  std::unique_ptr<platform::GroupUserDefaults> user_defaults_;
  std::unique_ptr<platform::GroupNotificationCenter> notification_center_;
  std::string group_file_path_;
  std::vector<int64_t> screen_observers_;
  int64_t audio_frame_observer_ = 0;

  std::atomic<MorvoLivePusher*> weak_live_pusher_{nullptr};
  std::atomic<MorvoLivePusherErrorDelegate*> error_delegate_{nullptr};
  std::atomic<MorvoLivePusherInfoDelegate*> info_delegate_{nullptr};
  std::atomic<MorvoLivePusherNetworkDelegate*> network_delegate_{nullptr};
  std::atomic<MorvoLivePusherBGMDelegate*> bgm_delegate_{nullptr};
  std::atomic<MorvoLivePusherCustomFilterDelegate*> custom_filter_delegate_{nullptr};
  std::atomic<MorvoLivePusherCustomDetectorDelegate*> custom_detector_delegate_{nullptr};
  std::atomic<MorvoLivePusherSnapshotDelegate*> snapshot_delegate_{nullptr};
  std::atomic<MorvoLivePusherAudioSampleDelegate*> audio_sample_delegate_{nullptr};
};

#endif  // API_INTERACTIVE_MORVO_RTC_LIVE_PUSHER_H_
