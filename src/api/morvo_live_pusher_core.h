// The state and work of the host-facing pusher (MorvoLivePusher in include/morvo/, which holds
// one of these and forwards to it). It validates the configuration and the order of calls, owns the
// push engine, turns engine events into delegate calls, states, statistics and reports, and carries
// the camera and live settings to the engine.
//
// Threads: public methods run on the caller's thread. Engine events, and with them almost every
// delegate call, arrive on the engine queue "live_pusher_tid", one at a time;
// onReconnectSuccess arrives on the countdown's own thread, and the preview's first drawn
// picture (onFirstFramePreviewed) on the engine's notice queue, which a connect holding the
// engine queue does not hold up. Engine hooks and the countdown reach
// the pusher only through its event gate: destory closes the gate and waits for a delivery in
// progress, so no delegate runs after destory has returned.
//
// Stream mode (externMainStream): the host supplies the pushed picture and sound through the
// send* methods (morvo_live_pusher_stream.cc); Linux hosts use sendVideoData and sendPCMData.
// The sample-buffer input is not in the public header; while a push gets sample buffers, a
// repeater resends the last one while the screen is still. The input methods may be called from
// any host thread.
//
// Collaborators, each owning its state and lock: MorvoPushReporter (where the event reports go),
// MorvoScreenGroup (the application group shared with the broadcast extension),
// MorvoSnapshotDelivery (snapshot images on a thread of their own) and MorvoSampleRepeater
// (resends of the last sample buffer, in a push that gets them).
//
// Modes: the calls whose work depends on the mode are those of MorvoPusherMode
// (morvo_pusher_mode.h). This object is the basic mode's; in interactive mode (livePushMode 1)
// initWithConfig makes the interactive pusher of the interactive-mode library, and mode()
// answers that one until the teardown. The public pusher sends those calls to mode(), the input
// calls the host may make from any thread through an InputCall. Interactive mode refuses an
// audio-only, video-only or stream-mode configuration.
#ifndef API_MORVO_LIVE_PUSHER_CORE_H_
#define API_MORVO_LIVE_PUSHER_CORE_H_

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/morvo_interactive_pusher.h"
#include "api/morvo_push_reporter.h"
#include "api/morvo_pusher_mode.h"
#include "api/morvo_pusher_status_check.h"
#include "api/morvo_repeating_timer.h"
#include "api/morvo_sample_repeater.h"
#include "api/morvo_screen_group.h"
#include "api/morvo_snapshot_delivery.h"
#include "api/services/morvo_live_gl_display_view.h"
#include "morvo/morvo_live_pusher.h"
#include "platform/system/geometry.h"
#include "report/event_report_pusher.h"

namespace avcore {
struct DispatcherLooperId;
struct LivePusherCallbackData;
class SerialTaskQueue;
}  // namespace avcore
namespace engine {
class NativeLivePusher;
}
namespace platform {
class AudioSessionListener;
class HeadlessLayer;
class Reachability;
class SampleBuffer;
}  // namespace platform
namespace vyx {
class VideoFrame;
}
struct MorvoStreamEngineCall;
struct MorvoLiveTranscodingConfig;
class MorvoLivePushConfig;
class MorvoLivePushStatsInfo;
class MorvoPusherEventGate;
class MorvoPusherDebugFeed;
struct MorvoPushDebugInfo;

class MorvoLivePusherCore : public EventReportPusher, public MorvoPusherMode {
 public:
  using ReportSink = MorvoPushReporter::Sink;
  // Takes the two malloc'ed push images (pause, poor network) with width, height, row length.
  using PushImageSink =
      std::function<void(uint8_t*, int32_t, int32_t, int32_t, uint8_t*, int32_t, int32_t, int32_t)>;

  // The pusher, or null when the configuration is refused (see the state guard's validation,
  // interactive mode). externMainStream builds a stream-mode pusher. A null configuration gives
  // a default one. Hardware H.265 on a device without it is changed to H.264 in the host's
  // configuration.
  // `host` is the public pusher that delegates are handed (null for a pusher used on its own).
  static std::unique_ptr<MorvoLivePusherCore> initWithConfig(
      const std::shared_ptr<MorvoLivePushConfig>& config, MorvoLivePusher* host = nullptr);
  ~MorvoLivePusherCore() override;

  MorvoLivePusherCore(const MorvoLivePusherCore&) = delete;
  MorvoLivePusherCore& operator=(const MorvoLivePusherCore&) = delete;

  // Tears the pusher down; safe to call again. The teardown runs as the last public call in
  // progress ends: a delegate's destory while a call of the host's is still inside the engine
  // (a capture that delivers during startPreview) leaves the engine to that call, which tears
  // it down on its way out. On a thread that delivers no delegate call, destory first waits
  // for the calls in progress on other threads.
  void destory();

  // A public call in progress, held for its whole length (see destory). A new call on a thread
  // that delivers no delegate call, and is in no other call, waits while a teardown is asked for
  // or runs.
  class Call {
   public:
    explicit Call(MorvoLivePusherCore& core);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    MorvoLivePusherCore& core_;
  };
  // Whether the pusher was made in interactive mode (livePushMode 1 at initWithConfig).
  bool checkLiveInteractiveMode() const;
  // Where the public pusher's mode-dependent calls go: this object in basic mode, the interactive
  // pusher's until the teardown in interactive mode. Chosen at initWithConfig.
  MorvoPusherMode& mode() const { return *mode_.load(); }

  // The mode for an input call the host may make from any thread (sendVideoData, sendPCMData,
  // inputMixAudioData). While the mode is the interactive pusher it holds `engine_mu_` shared,
  // so the pusher is not handed away for its teardown under the call, and is null once it has
  // been.
  class InputCall {
   public:
    explicit InputCall(MorvoLivePusherCore& core);
    MorvoPusherMode* operator->() const { return mode_; }
    explicit operator bool() const { return mode_ != nullptr; }

   private:
    std::shared_lock<std::shared_mutex> engine_lock_;
    MorvoPusherMode* mode_;
  };

  // Delegates (not owned).
  void setErrorDelegate(MorvoLivePusherErrorDelegate* delegate) override;
  void setInfoDelegate(MorvoLivePusherInfoDelegate* delegate) override;
  void setNetworkDelegate(MorvoLivePusherNetworkDelegate* delegate) override;
  void setBGMDelegate(MorvoLivePusherBGMDelegate* delegate) override;
  void setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* delegate) override;
  void setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* delegate) override;
  void setCustomDetectorDelegate(MorvoLivePusherCustomDetectorDelegate* delegate) override;
  void setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* delegate) override;

  // Preview and push control: 0, -2 bad argument, -4 wrong state or no engine, -5 a "lumo" URL
  // with an audio-only or video-only configuration, else the engine's result.
  int32_t startPreview(MorvoView* view) override;
  int32_t startPreviewAsync(MorvoView* view) override;
  int32_t stopPreview() override;
  int32_t startPushWithURL(const std::string& url) override;
  int32_t startPushWithURLAsync(const std::string& url) override;
  int32_t stopPush() override;
  int32_t reconnectPushAsync() override;
  int32_t reconnectPushAsync(const std::string& url) override;
  int32_t restartPush() override;
  int32_t restartPushAsync() override;
  int32_t pause() override;
  int32_t resume() override;
  int32_t resumeAsync() override;
  bool checkValidatePushUrl(const std::string& url) const;
  bool checkCouldPushAudioOrVideoOnly(const std::string& url) const;

  // Camera controls and live settings: 0, -2, -4 or the engine's result; queries -4.0 refused.
  int32_t switchCamera() override;
  int32_t setAutoFocus(bool auto_focus) override;
  int32_t focusCameraAtAdjustedPoint(double x, double y, bool auto_focus) override;
  int32_t setExposure(float exposure) override;
  int32_t setFlash(bool flash) override;
  int32_t setZoom(float step) override;
  float getCurrentExposure() override;
  float getSupportedMinExposure() override;
  float getSupportedMaxExposure() override;
  float getMaxZoom() override;
  float getCurrentZoom() const override { return current_zoom_; }
  void setPushMirror(bool mirror) override;
  void setPreviewMirror(bool mirror) override;
  void setMute(bool mute) override;
  int32_t setQualityMode(int64_t mode) override;
  int32_t setTargetVideoBitrate(int32_t kbps) override;
  int32_t setMinVideoBitrate(int32_t kbps) override;
  void setpreviewDisplayMode(int64_t mode) override;
  void setResolution(int64_t resolution) override;
  // Portrait size of a resolution value, swapped for a landscape configuration.
  MorvoSize getPushResolution(int64_t resolution) const override;

  // Background music and audio effects (morvo_live_pusher_music.cc): 0, -2 bad argument, -4
  // wrong state, video-only configuration or no engine; the presets answer the engine's result.
  int32_t startBGMWithMusicPathAsync(const std::string& path) override;
  int32_t stopBGMAsync() override;
  int32_t pauseBGM() override;
  int32_t resumeBGM() override;
  int32_t setBGMLoop(bool loop) override;
  int32_t setBGMEarsBack(bool on) override;
  int32_t setAudioDenoise(bool on) override;
  // Volumes 0..100.
  int32_t setBGMVolume(int32_t volume) override;
  int32_t setCaptureVolume(int32_t volume) override;
  int32_t setAudioEffectVoiceChangeMode(int64_t mode) override;
  int32_t setAudioEffectReverbMode(int64_t mode) override;
  // SEI text while pushing: 0, -2 empty or longer than 4000, -4 not pushing or no engine.
  int32_t sendMessage(const std::string& message, int32_t repeat_count, int32_t delay_time,
                      bool key_frame_only) override;
  int32_t sendMessageInternal(const std::string& message, int32_t repeat_count, int32_t delay_time,
                              bool key_frame_only, bool is_g_delay_info);
  // Whether the current audio route plays to earphones; notes whether they are Bluetooth.
  bool hasHeadset() override;
  void updateCurrentHeadSetType();

  // Screen capture through the application group and the application's lifecycle
  // (morvo_live_pusher_screen.cc). startScreenCapture: 0, or -1 for an identifier that is empty
  // or not a single path component (nothing is set up then).
  int32_t startScreenCapture(const std::string& group) override;
  void updateScreenEncoderBitrate(int32_t bitrate);
  void stopScreenEncoder();
  void handlerAudioFrameChangeNotification();
  void handlerVideoFrameChangeNotification();
  // Fits the push size to the screen's aspect ratio; a width or height <= 0 changes nothing.
  void checkScreenSize(int32_t screen_width, int32_t screen_height) override;
  void applicationWillResignActive();
  void applicationDidBecomeActive();
  void networkStatusChanged();
  void audioRouteChange(uint32_t reason);

  // Stream-mode input. Each copies the host's bytes (sizes <= 0, or too small for the frame,
  // are refused) and returns; without an engine it does nothing. pts in microseconds unless
  // named otherwise.
  void sendEncodedVideoDate(const uint8_t* data, int32_t width, int32_t height, int32_t size,
                            uint64_t pts, uint64_t dts, int32_t package_type);
  void sendVideoData(const uint8_t* data, int32_t width, int32_t height, int32_t size, uint64_t pts,
                     int32_t rotation) override;
  void sendPCMData(const uint8_t* data, int32_t size, int32_t sample_rate, int32_t channel,
                   uint64_t pts) override;
  // Sample buffers, which the public header does not offer (a Linux host sends raw frames and
  // PCM). An image sample buffer; the pixel buffer is passed on by reference, and the first of a
  // push starts the repeater.
  void sendVideoSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample);
  // The same without the size tracking and the repeater's bookkeeping; pts in ms.
  void sendVideoSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t pts_ms);
  // Type 2 application audio (the main audio), 3 microphone (a mixed input); others dropped.
  void sendAudioSampleBuffer(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t type);
  // Sample-buffer utilities, in every mode: the bytes of the sample's image (0 without one), and a
  // copy of its rows into `destination` of `capacity` bytes: 0, -1 without sample, image or
  // destination, -2 when the capacity is too small, or the pixel buffer's lock error.
  int32_t getVideoSampleBufferSize(const platform::SampleBuffer* sample) const;
  int32_t convertVideoSampleBuffer(const platform::SampleBuffer* sample, uint8_t* destination,
                                   size_t capacity) const;

  // Streams mixed into the push, in every basic-mode push. Adds answer the new id or handle,
  // a negative engine error, or 0 without an engine.
  int32_t addMixVideo(int32_t format, int32_t width, int32_t height, int32_t rotation,
                      float display_x, float display_y, float display_w, float display_h,
                      bool adjust_height) override;
  void changeMixVideoPosition(int32_t video_id, float display_x, float display_y, float display_w,
                              float display_h);
  void setMixVideoMirror(int32_t video_id, bool is_mirror);
  void inputMixVideoData(int32_t video_id, int64_t data, int32_t width, int32_t height,
                         int32_t stride, int32_t size, int64_t pts, int32_t rotation);
  void removeMixVideo(int32_t video_id);
  int32_t addMixAudio(int32_t channels, int32_t format, int32_t sample_rate) override;
  bool inputMixAudioData(int32_t handle, int64_t data, int32_t size, int64_t pts) override;
  void removeMixAudio(int32_t handle);
  // Interactive mode: the mixed-stream task's update; -1 in basic mode.
  int32_t setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig& config) override;

  // Statistics, refreshed in place; null without an engine.
  MorvoLivePushStatsInfo* getLivePushStatusInfo();

  // Watermarks and snapshots (morvo_live_pusher_watermark.cc). Fractions are of the pushed
  // picture with (x, y) the top-left corner; addWaterMarkWithPath takes points of the preview
  // view. A watermark whose image cannot be read is refused.
  void getAllWatermarks() override;
  // 0 placed, -1 refused (three placed already, an unreadable image, a place that is not a
  // number or a width of zero or less).
  int32_t addWatermarkWithPath(const std::string& path, double x, double y, double width) override;
  void setWatermarkVisible(bool visible) override;
  void addWaterMarkWithPath(const std::string& path, double x, double y, double w,
                            double h) override;
  void addWaterMarkImageDataWithPath(const std::string& path, double x, double y, double w,
                                     double h) override;
  // The height that keeps the image's aspect at `width`; 0 for an unreadable image.
  double getWatermarkHeightWithPath(const std::string& path, double width) override;
  // The engine's id of the animated image, or -1 (three placed, or refused by the engine).
  int32_t addDynamicWaterMarkImageDataWithPath(const std::string& path, float x, float y, float w,
                                               float h) override;
  void removeDynamicWaterMark(int32_t id) override;
  // `count` pictures `interval_ms` apart reach the snapshot delegate on a background thread.
  void snapshot(int32_t count, int32_t interval_ms) override;
  // A picture from the engine (RGBA, bottom row first): queued for the snapshot delegate, or
  // released at once without one.
  void OnSnapshotPicture(std::unique_ptr<vyx::VideoFrame> picture);

  // The floating debug window (morvo_live_pusher_debug.cc). While the process-wide debug view
  // is on, debug lines go to the window; a pusher built while it is on also feeds the window
  // its statistics until destory.
  static void showDebugView();
  static void hideDebugView();
  void startUpdateDebugInfo();
  void stopUpdateDebugInfo();
  // A printf-style line for the window; nothing is formatted while the debug view is off.
  void addDebugLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void addDebugLogV(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // The window's record from push statistics, the push URL (masked here) and resolution text.
  static MorvoPushDebugInfo DebugInfoFromStats(const MorvoLivePushStatsInfo& stats,
                                               const std::string& url,
                                               const std::string& resolution);

  // Getters and settings.
  static std::string getSDKVersion();
  int32_t setLogPath(const std::string& path, int32_t max_part_file_size_kb) override;
  int32_t setLogLevel(int32_t level) override;
  // The engine's pushing flag; false without an engine.
  bool isPushing() const override;
  std::string getPushURL() const override;
  int64_t getLiveStatus() const override;
  std::string getTraceId() override;
  std::shared_ptr<MorvoLivePushConfig> getLivePusherConfig() const { return config_; }
  static std::string createUUID();
  std::string getResolutionSting(int64_t resolution) const;
  // The caches directory + "/MorvoLivePusher_Crash", created when missing.
  static std::string defaultCrashDir();

  // Internal steps, public for the engine bridge and for tests.
  void pusherTypeChangedWithStatus(int64_t status);
  void bgmTypeChangedWithStatus(int64_t status);
  void checkPushURLAuthentication();
  void destoryCountDownTimer();
  void startReachableNetwork();
  void stopReachableNetwork();
  void sendReconnectInfoDelegate();
  // An engine event to its family's handler (morvo_live_pusher_events.cc).
  void OnEngineEvent(int32_t code, const avcore::LivePusherCallbackData& data);
  // The engine's way in: OnEngineEvent, checked to run on the engine's queue for the event.
  void DeliverEngineEvent(int32_t code, const avcore::LivePusherCallbackData& data);
  static const char* ErrorText(uint32_t code);

  ReportedPushState GetReportedPushState() override;
  // Copies what the reports show of the configuration, on the host's thread (at creation and at
  // each start and restart): the reports run on their own queue, and the host may edit its
  // configuration between two calls. A reconnect may come from the URL renewal's timer, a
  // fall-back to RTMP from the engine's thread.
  void NoteConfigForReports();

  // Test seams: where reports go (default: the process reporter) and how the countdown ticks.
  void SetReportSinkForTesting(ReportSink sink) { reporter_.SetSinkForTesting(std::move(sink)); }
  // Push images go to `sink` in place of the engine.
  void SetPushImageSinkForTesting(PushImageSink sink) { push_image_sink_ = std::move(sink); }
  void SetTimerFactoryForTesting(MorvoTimerFactory factory) { timer_factory_ = std::move(factory); }
  // Stream-mode engine calls go to `tap` in place of the engine; its result stands for the
  // engine's. The pusher frees what the call carried afterwards.
  using StreamEngineTap = std::function<int32_t(const MorvoStreamEngineCall&)>;
  void SetStreamEngineTapForTesting(StreamEngineTap tap) { stream_tap_ = std::move(tap); }
  // The preview's off-screen layer once a preview started, else null.
  const platform::HeadlessLayer* PreviewLayerForTesting() const { return preview_layer_.get(); }
  engine::NativeLivePusher* engine() const { return native_pusher_.get(); }
  MorvoLivePusherCustomFilterDelegate* customFilterDelegate() const {
    return custom_filter_delegate_.load();
  }
  MorvoLivePusherCustomDetectorDelegate* customDetectorDelegate() const {
    return custom_detector_delegate_.load();
  }
  // The public pusher that delegate calls pass, or null.
  MorvoLivePusher* host() const { return host_; }
  MorvoLivePusherAudioSampleDelegate* audioSampleDelegate() const {
    return audio_sample_delegate_.load();
  }

 private:
  MorvoLivePusherCore(std::shared_ptr<MorvoLivePushConfig> config, MorvoLivePusher* host);
  bool Construct();
  bool Build();  // the pusher's own parts, before anything outside sees it
  // What both constructors do once the engine exists.
  void FinishConstruction();
  // What destory asked for, run by the last call out (see Call).
  void Teardown();
  // Interactive mode's part of it: the interactive pusher torn down, calls back to this object.
  void TeardownInteractive(bool from_delegate);

  // Stream mode (morvo_live_pusher_stream.cc).
  // Takes the engine event callback of the basic constructor.
  bool initWithStreamingConfig(void (*callback)(int, avcore::LivePusherCallbackData&, void*));
  void destoryStreaming();
  // The engine's push-start result (0 without an engine); the frame repeater starts with a push
  // that started.
  int32_t startStreaming(const std::string& url);
  void stopStreaming();
  // The engine's output size for a new input of width x height (turned: by 90 degrees).
  void ChangeStreamResolution(int32_t width, int32_t height, bool turned);
  // Hands the sample's pixel buffer to the engine at `pts_ms`, first setting the output size
  // when `track_size`; false for a sample without an image.
  bool SendSampleToEngine(const platform::SampleBuffer& sample, int64_t pts_ms, bool track_size);
  // Runs a stream-mode engine call with the block it hands over (`handed_over`, else a copy of
  // the call's data, else none); or hands the call to the test tap, which stands for the engine.
  int32_t CallStreamEngine(MorvoStreamEngineCall& call,
                           const std::function<int32_t(uint8_t* block)>& engine,
                           uint8_t* handed_over = nullptr);
  bool isStreamMode() const;

  int32_t startPreviewWorker(MorvoView* view, bool sync);
  int32_t startPushWorker(const std::string& url, bool sync);
  // 0 when a push may start now; else the refusal, logged.
  int32_t CheckCanStartPush() const;
  // After a call that set `in_progress` failed with `result`: the state before the call again.
  void RestoreAfterFailure(int32_t result, int64_t in_progress, int64_t previous);
  int32_t restartPushWithSync(bool sync);
  int32_t resumeWithSync(bool sync);
  int32_t setPushImages();
  void vyxDownToRTMP();
  // Sets the current URL and derives the RTMP fallback of a "lumo" URL from it.
  void SetCurrentUrl(const std::string& url);
  // Refreshes `stats` from the engine; false without an engine.
  bool RefreshStats(MorvoLivePushStatsInfo* stats);
  void DetachDisplayView();

  // An "adjustBitrate" report while the monitor level asks for them.
  void sendBitrateChangeReport(int32_t before, int32_t after);
  void sendStartPushReport(int32_t audio_duration, int32_t video_duration);
  void reportMediaInfo();
  void EventMonitorReport(const avcore::LivePusherCallbackData& data);
  void ConnectFailure(uint32_t code, const MorvoLivePushError& error);
  void SystemOrSdkError(uint32_t code, const MorvoLivePushError& error, bool system);
  // Engine events by family; each answers false for an event not of its family.
  bool OnPushEvent(uint32_t code, const MorvoLivePushError& error,
                   const avcore::LivePusherCallbackData& data);
  bool OnPreviewEvent(uint32_t code);
  bool OnMusicEvent(uint32_t code, const avcore::LivePusherCallbackData& data);
  bool OnNetworkEvent(uint32_t code, const MorvoLivePushError& error,
                      const avcore::LivePusherCallbackData& data);
  // The reconnect sequence's events, part of the network family.
  bool OnReconnectEvent(uint32_t code, const MorvoLivePushError& error);
  // The state a reconnection leaves: Pushing, or Paused for a push whose camera is paused; a
  // pause or resume under way keeps its state for its own event. False, and no state set, for
  // a push being stopped or stopped, whose host is told no more of it.
  bool SettleReconnectedStatus();
  bool OnStatisticsEvent(uint32_t code, const avcore::LivePusherCallbackData& data);
  // The capture, system and SDK error families.
  void OnErrorEvent(uint32_t code, const MorvoLivePushError& error);
  void StartReportedOnce();
  // Camera guard: the state guard, the engine and the audio-only rule; -4 when refused.
  bool CameraAllowed(const char* name, const char* sequence_error);
  float CameraQuery(const char* debug_line, const char* sequence_error, const char* name,
                    float (engine::NativeLivePusher::*getter)());
  void AddDebugLog(const std::string& line) const;
  // Music and effects: the video-only and engine checks; BGMCallAllowed asks the state guard's
  // `guard` first, and refuses without a state guard (interactive mode after destory).
  bool AudioCallAllowed(const char* name, const char* video_only_debug_line);
  bool BGMCallAllowed(bool (MorvoPusherStatusCheck::*guard)() const, const char* sequence_error,
                      const char* name, const char* video_only_debug_line);
  int32_t SetVolume(int32_t volume, bool music);
  // Screen capture and lifecycle.
  void addNotifications();
  void removeNotifications();
  // `body` run with the pusher through the event gate: never once destory has closed it.
  std::function<void()> GatedCallback(std::function<void(MorvoLivePusherCore*)> body) const;
  // Publishes the encoding parameters to the extension at a push start.
  void publishScreenFrameInfo();
  // Ends screen capture: the extension is told to stop and every observation is removed.
  void stopScreenCapture();
  // The watch for a screen push that the extension no longer feeds: ticks on the engine queue
  // from the push start to the end of screen capture, and raises the send time-out event when
  // the push has had no frame or audio block for the configuration's send-data time-out.
  void StartScreenMediaWatch();
  void StopScreenMediaWatch();
  void TickScreenMediaWatch();
  void HandleVideoPackage(const std::string& json, bool from_observer);
  // A new record for the debug window; null without an engine.
  std::unique_ptr<MorvoPushDebugInfo> CollectDebugInfo();
  // Loads the image and places it; false when the image cannot be read.
  bool PlaceWatermarkImage(const std::string& path, double x, double y, double w, double h);
  void StopSnapshots();
  // The engine's snapshot receiver; `user` is the event gate.
  static void SnapshotReceived(std::unique_ptr<vyx::VideoFrame> picture, void* user);

  // What delegate calls pass as the pusher.
  MorvoLivePusher* const host_;
  std::shared_ptr<MorvoLivePushConfig> config_;
  // The modes the pusher was made in, which its calls and teardown follow whatever the host
  // sets in the configuration later.
  const bool interactive_mode_;
  const bool stream_mode_;
  std::mutex reported_config_mu_;
  ReportedPushState reported_config_;  // its configuration's fields only; guarded by the mutex
  std::unique_ptr<engine::NativeLivePusher> native_pusher_;
  // Held shared by the input calls the host may make from any thread, exclusively while destory
  // takes the engine away: no input call is inside the engine then, and none reaches it after.
  std::shared_mutex engine_mu_;
  // Interactive mode's pusher, null in basic mode; handed away at the teardown, under
  // `engine_mu_`, when `mode_` turns back to this object.
  std::unique_ptr<MorvoInteractivePusher> interactive_;
  // The mode the public pusher's calls go to: this object or `interactive_`.
  std::atomic<MorvoPusherMode*> mode_{this};
  std::unique_ptr<MorvoPusherStatusCheck> status_monitor_;
  std::unique_ptr<MorvoLiveGLDisplayView> display_view_;
  MorvoView* display_superview_ = nullptr;
  std::unique_ptr<platform::HeadlessLayer> preview_layer_;
  std::unique_ptr<MorvoLivePushStatsInfo> performance_info_;
  std::unique_ptr<platform::Reachability> network_reachability_;
  std::shared_ptr<MorvoPusherEventGate> gate_;
  std::mutex timer_mu_;  // the countdown is replaced from the engine and the countdown threads
  std::unique_ptr<MorvoRepeatingTimer> count_down_timer_;
  std::shared_ptr<std::atomic<int32_t>> count_down_;
  MorvoTimerFactory timer_factory_;
  MorvoPushReporter reporter_;
  PushImageSink push_image_sink_;

  // The URLs are written by the host's calls and by event handling, and read by the reporter.
  mutable std::mutex url_mu_;
  std::string current_url_;
  std::string vyx_down_rtmp_url_;
  float current_zoom_ = 1.0f;
  // Read by the reports on the engine queue.
  std::atomic<bool> is_push_mirror_{false};
  std::atomic<bool> is_preview_mirror_{false};
  std::atomic<int64_t> camera_type_{0};
  std::atomic<bool> flash_{false};
  uint64_t current_pause_time_ = 0;
  int32_t current_target_bitrate_ = 0;
  int32_t current_min_bitrate_ = 0;
  std::atomic<int32_t> watermark_count_{0};  // also set on the engine queue at preview start
  std::atomic<bool> is_set_null_preview_{false};
  std::atomic<bool> is_restart_{false};
  std::atomic<bool> need_send_reconnect_start_{true};
  std::atomic<bool> start_push_report_result_{false};
  std::atomic<bool> is_background_with_stop_push_{false};  // read too by a fall-back to RTMP
  std::atomic<int64_t> push_url_auth_duration_{0};
  // Set while a check asks the host for a new push URL and reconnects to it.
  std::atomic<bool> renewing_push_url_{false};
  int32_t media_info_count_ = 0;
  int32_t dynamic_watermark_count_ = 0;
  std::shared_ptr<MorvoPusherDebugFeed> debug_feed_;
  MorvoSnapshotDelivery snapshots_;
  std::atomic<bool> is_destoryed_{false};
  // Public calls in progress and the teardown a destory asked for (see Call).
  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  int calls_ = 0;
  bool teardown_pending_ = false;
  bool tearing_down_ = false;
  // Tears down the engine of a destory called from a delegate; joined by the host's next
  // destory and by the destructor.
  std::thread engine_teardown_;

  // Music and effects: the last accepted volumes, 0..100, on the host's thread.
  struct BGMValues {
    int32_t captureVolume = 50;
    int32_t bgmVolume = 50;
  };
  BGMValues bgm_values_;
  std::atomic<bool> is_use_bluetooth_{false};
  // The engine is told of the headset from the host's thread, the audio route's and, in a
  // fall-back to RTMP, the engine's own: one at a time.
  std::mutex headset_mu_;

  // Screen capture: the application group shared with the host's broadcast extension.
  MorvoScreenGroup screen_group_;
  MorvoScreenMediaWatch screen_media_;
  std::mutex screen_watch_mu_;  // the watch's looper is started and stopped from host threads
  std::shared_ptr<avcore::SerialTaskQueue> screen_watch_queue_;
  std::shared_ptr<avcore::DispatcherLooperId> screen_watch_;
  std::vector<int64_t> application_observers_;
  std::unique_ptr<platform::AudioSessionListener> route_observer_;

  // Stream mode.
  MorvoSampleRepeater repeater_;
  std::mutex mic_mu_;
  int32_t m_mic_audio_handle_ = -1;
  std::atomic<int32_t> m_last_video_rotation_{-1};
  std::atomic<bool> is_check_size_for_screen_{false};  // cleared at the start, set by a frame
  bool is_extern_stream_has_preview_ = false;
  StreamEngineTap stream_tap_;

  std::atomic<MorvoLivePusherErrorDelegate*> error_delegate_{nullptr};
  std::atomic<MorvoLivePusherInfoDelegate*> info_delegate_{nullptr};
  std::atomic<MorvoLivePusherNetworkDelegate*> network_delegate_{nullptr};
  std::atomic<MorvoLivePusherBGMDelegate*> bgm_delegate_{nullptr};
  std::atomic<MorvoLivePusherSnapshotDelegate*> snapshot_delegate_{nullptr};
  std::atomic<MorvoLivePusherCustomFilterDelegate*> custom_filter_delegate_{nullptr};
  std::atomic<MorvoLivePusherCustomDetectorDelegate*> custom_detector_delegate_{nullptr};
  std::atomic<MorvoLivePusherAudioSampleDelegate*> audio_sample_delegate_{nullptr};
};

#endif  // API_MORVO_LIVE_PUSHER_CORE_H_
