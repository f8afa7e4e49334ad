// The live-push engine: one per public pusher. It owns the engine queue "live_pusher_tid", the
// micro core through which its media plugins are registered, linked and exchange messages, the
// plugin holders, its own copy of the configuration and the bridges to the host (custom filter,
// custom detector, snapshots, captured-audio observer). InitWithConfig runs on the caller's
// thread; every other body that touches plugins runs on the engine queue, and the public
// operations invoke or post there. The destructor runs UnInit, stops the periodic tick,
// releases the micro core, flushes and stops the queue: no task of this engine runs after it
// returns.
#ifndef ENGINE_PUSHER_NATIVE_LIVE_PUSHER_H_
#define ENGINE_PUSHER_NATIVE_LIVE_PUSHER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/pusher_records/audio_data_observer_callback.h"
#include "common/pusher_records/custom_filter.h"
#include "common/pusher_records/live_pusher_callback_data.h"
#include "core/micro_core.h"
#include "engine/pusher/engine_parts.h"
#include "engine/pusher/live_statistics.h"
#include "engine/pusher/music_controls.h"
#include "engine/pusher/overlays.h"
#include "engine/pusher/push_transport.h"
#include "engine/pusher/snapshot_callback.h"
#include "engine/pusher/stream_input.h"
#include "plugins/custom_detector.h"

class RollbackGuard;

namespace avcore {
class AudioDataObserverCallback;
class AudioDevicePlugin;
class AudioEncoderPlugin;
class AudioProcessPlugin2;
class CaptureVideoPlugin;
class CrashManager;
class CustomVideoPlugin;
class ExternVideoPacketInfo;
class PluginInterface;
class PluginMsg;
class LivePlayerPlugin;
class RtmpPusherPlugin;
class LumoPusherPlugin;
class SerialTaskQueue;
class VideoCanvasPlugin;
class VideoDetectPlugin;
class VideoEncoderPlugin;
class VideoRenderPlugin;
class VideoSharpProcessPlugin;
struct CustomVideoStreamInfo;
struct DispatcherLooperId;
struct LivePusherConfig;
struct LivePusherStatsInfo;
}  // namespace avcore

namespace platform {
class PixelBuffer;
}  // namespace platform

namespace engine {

class BitrateMonitor;

// Engine events raised by the initialisation and the pipeline steps.
constexpr uint32_t kEventInitialized = 0xf0030201;
constexpr uint32_t kEventPreviewStarted = 0xf0030202;
constexpr uint32_t kEventPreviewStopped = 0xf0030203;
constexpr uint32_t kEventPushPaused = 0xf0030204;
constexpr uint32_t kEventPushResumed = 0xf0030205;
constexpr uint32_t kEventVideoEncoderInitialized = 0xf0030207;
constexpr uint32_t kEventRenderContextCreated = 0xf003020c;
constexpr uint32_t kEventRenderReleased = 0xf003020d;

// Sample rate and channel count of a mixed audio input.
struct MixAudioFormat {
  int32_t sample_rate = 0;
  int32_t channels = 0;
};

// Collaborators with their own files and owners: stream-mode input (StreamInput), music
// and audio controls (MusicControls), the live
// statistics (LiveStatistics), watermarks, push images, SEI and snapshots (Overlays), the RTMP and
// lumo transports (PushTransport). They see the engine through EngineParts.
class NativeLivePusher {
 public:
  NativeLivePusher();
  virtual ~NativeLivePusher();

  NativeLivePusher(const NativeLivePusher&) = delete;
  NativeLivePusher& operator=(const NativeLivePusher&) = delete;

  // Copies the configuration, creates the capture side of the graph (audio device -> audio
  // process, video capture -> detect -> render), raises the initialised event and starts the
  // 1000 ms tick. On the caller's thread. kErrInvalidParam for a null callback,
  // kErrInvalidState when already initialised, else the first failing step's result.
  int32_t InitWithConfig(const avcore::LivePusherConfig& config,
                         avcore::LivePusherEventCallback callback, void* user_data);
  // Tears the pipeline down on the engine queue; kErrInvalidState when not initialised. What
  // the RTMP pusher waits for (a connection, a reconnect sequence) ends first, so the teardown
  // does not queue behind it.
  int32_t UnInit();

  // Preview and push control. Each runs its body on the engine queue: synchronously when `sync`
  // (the body's result; -1 when the queue no longer runs), else posted (the post result:
  // 0, -1 dropped, 0x800003e9 stopped). Results of Restart and ReconnectPush and of a
  // synchronous StartPreview pass through MapResult.
  int32_t StartPreview(void* view, int32_t width, int32_t height, bool sync);
  int32_t StopPreview();
  // kErrInvalidParam for a null url, without touching the queue.
  int32_t StartPush(const char* url, bool sync);
  int32_t Restart(bool sync, int32_t delay_ms);
  int32_t ReconnectPush(const char* url, bool sync);
  // Always 0. A requested reconnect in progress ends at once.
  int32_t StopPush();
  int32_t Pause();
  int32_t Resume(bool sync);

  // 0, -1, -2 and -4 stay; every other result becomes -1.
  static int32_t MapResult(int32_t result);

  static std::string GetSDKVersion();
  // Sets up the cloud configuration client with the cache directory and starts its fetch
  // (waiting at most 300 ms, once per process).
  static void InitCloudConfig(const std::string& app_id);
  // The engine's cache directory, ending in '/', created owner-only when not writable.
  static std::string GetCacheDirectory();

  // Forward to the bridges' setters: their result, 0 without a bridge.
  int32_t SetCustomFilterCallbacks(void* user, avcore::CustomFilter::CreateFn create,
                                   avcore::CustomFilter::ProcessFn process,
                                   avcore::CustomFilter::DestroyFn destroy);
  // Tells the custom filter when its process callback would look at a texture; the render
  // loop skips the pass that makes one while it would not.
  void SetCustomFilterActiveCallback(avcore::CustomFilter::ActiveFn active);
  int32_t SetCustomDetectorCallbacks(void* user, avcore::CustomDetector::CreateFn create,
                                     avcore::CustomDetector::ProcessFn process,
                                     avcore::CustomDetector::DestroyFn destroy);
  // Tells the custom detector when its process callback would look at a frame; the detect
  // plugin packs no frame for it while it would not.
  void SetCustomDetectorActiveCallback(avcore::CustomDetector::ActiveFn active);

  // Stores the host's callback and user data and routes every external message of the micro
  // core to PluginMsgProcess.
  void InitEventNotify(avcore::LivePusherEventCallback callback, void* user_data);
  // The engine's external message handler, on the sender's thread: reacts to some messages
  // itself and delivers the rest to the host's callback on EventQueue. -2 for a null
  // message and for an unknown one while a callback is installed; otherwise 0.
  int32_t PluginMsgProcess(const std::shared_ptr<const avcore::PluginMsg>& msg);

  int32_t state() const { return state_.load(); }
  const std::shared_ptr<avcore::SerialTaskQueue>& task_queue() const { return task_queue_; }
  // The queue the host's callback receives `event` on: the engine queue, but for the preview's
  // first drawn picture, which the notice queue delivers while the engine queue may be held.
  const std::shared_ptr<avcore::SerialTaskQueue>& EventQueue(uint32_t event) const;
  const std::shared_ptr<avcore::LivePusherConfig>& config() const { return config_; }
  // The encoding size (width, height): the config's, readable on the host's input threads.
  std::pair<int32_t, int32_t> EncodingSize() const {
    const uint64_t size = encoding_size_.load();
    return {static_cast<int32_t>(size >> 32), static_cast<int32_t>(size & 0xffffffffu)};
  }

 protected:
  // Raises an engine event through the micro core's external message road, on the calling
  // thread (normally the engine queue).
  void PostExEvent(uint32_t event, int32_t value1, int32_t value2, int32_t value3, int32_t value4,
                   int32_t value5, int64_t value6, const std::string& text1,
                   const std::string& text2);
  // Uninitialises and drops every held plugin, in declaration order; once per set of plugins.
  void ReleasePlugins();
  // The teardown body, on the engine queue.
  int32_t UnInitInternal();

  // Makes the plugin for `holder` with `id` (and any further constructor arguments) and runs its
  // common initialisation. A plugin still held is uninitialised first, so it cannot take its
  // replacement's registration or links.
  template <typename Plugin, typename... Extra>
  std::shared_ptr<Plugin> MakePlugin(std::shared_ptr<Plugin>* holder, int32_t id,
                                     const Extra&... extra);

  // Pipeline steps, on the engine queue (InitWithConfig: on its caller). Each returns 0 at once
  // when its plugin is not held.
  int32_t InitVideoCapture();
  int32_t UnInitVideoCapture();
  int32_t startVideoCapture();
  int32_t stopVideoCapture();
  int32_t pauseVideoCapture();
  int32_t resumeVideoCapture();
  // 0, or -1 when the render plugin gives no GL context.
  int32_t InitVideoRender(bool display);
  int32_t UnInitVideoRender();
  int32_t InitAudioCapture();
  int32_t UninitAudioCapture();
  int32_t StartAudioCapture(bool start_device, bool start_playout);
  int32_t StopAudioCapture();
  int32_t PauseAudioCapture();
  int32_t ResumeAudioCapture();
  int32_t InitAudioEncoder(bool lumo_push);
  int32_t UninitAudioEncoder();
  int32_t InitVideoEncoder();
  int32_t UninitVideoEncoder();
  int32_t UninitVideoCanvas();
  // Runs `body` on the engine queue as described for the control operations.
  int32_t RunOnQueue(const char* name, bool sync, std::function<int32_t()> body);

  // Push steps over RTMP or lumo, on the engine queue. A url of another scheme gives
  // kErrInvalidParam; an empty url reuses the last one.
  int32_t StartPushInternal(const std::string& url);
  // The start steps both push paths (camera and stream) share once the transport is initialised:
  // the encoders of the configured media, then the transport's start, each undone by `rollback`
  // unless the start completes. An encoder's failure is logged as `failure_line` with its
  // result and answered mapped; a refused RTMP start answers the code of the connect-failure
  // event the pusher has raised. Else 0, with the start's result so far in `*running`.
  int32_t StartEncodersAndTransport(bool lumo, const char* failure_line, RollbackGuard& rollback,
                                    int32_t* running);
  // The end both start paths share: success keeps what was started; a failure other than a
  // refused argument or state becomes -1. Reports the sharpener and denoiser in use.
  int32_t SettleStart(int32_t result, RollbackGuard& rollback);
  // The bitrate monitor's attach to the pusher plugin of the scheme.
  void AttachPusher(bool lumo);
  // Unlinks and releases the encoders and the transport; 0 or kErrInvalidState.
  int32_t StopPushInternal();
  // Whether stopping the push now raises no stop event of the transport's own: an RTMP push
  // that is not connected stops silently.
  bool PushStopIsSilent() const;
  // Ends the RTMP pusher's waits for a connection and its reconnect sequence; once a teardown
  // has begun, also those of the connects still to come. Any thread.
  void AbortRtmpWaits();
  // The host's stop of the push: a silent one is announced all the same, so that every stop
  // the host asked for is followed by its event.
  int32_t StopPushAnnounced(int32_t (NativeLivePusher::*stop)());
  // The stop of the mode the engine was initialised in (camera or stream).
  int32_t StopPushOfMode();
  // Stops and starts the push (when there is one to restore) and the preview again.
  int32_t RestartInternal();

  // Capture init, render init, capture start; what was done is undone when a step fails.
  int32_t StartPreviewInternal();
  // Never stops half-way; always ends Initialized. The render step's result.
  int32_t StopPreviewInternal();
  // The frame format the render produces and the video encoder takes.
  int32_t OutputFormat() const;
  bool AudioOff() const;
  bool VideoOff() const;

  // Reactions to single message types; each says whether the event goes on to the host.
  bool OnEventNotifyReq(const avcore::PluginMsg& msg, uint32_t* id);
  bool OnCaptureEventNotifyReq(const avcore::PluginMsg& msg, uint32_t* id);
  bool OnVideoEncoderStateRsp(const avcore::PluginMsg& msg, uint32_t* id,
                              avcore::LivePusherCallbackData* data);

  bool initialized_ = false;
  bool plugins_released_ = false;
  std::atomic<int32_t> state_{0};
  // Written on the engine queue, read by the host through IsPushing.
  std::atomic<bool> pushing_{false};
  // Read and written by message senders on their own threads as well as by the engine queue.
  std::atomic<bool> restarting_{false};
  // Set while the engine queue waits for a requested reconnect of the RTMP pusher, which can
  // take its configured attempts with their intervals.
  std::atomic<bool> rtmp_reconnecting_{false};
  // From UnInit on the host's thread until its teardown on the engine queue has ended: an RTMP
  // plugin made meanwhile (by a start queued before the teardown) is aborted as it is made.
  std::atomic<bool> tearing_down_{false};
  bool fps_lowered_ = false;
  std::atomic<bool> paused_{false};
  avcore::MicroCoreHandler micro_core_;
  std::shared_ptr<avcore::SerialTaskQueue> task_queue_;
  std::shared_ptr<avcore::SerialTaskQueue> notice_queue_;

  std::shared_ptr<avcore::AudioDevicePlugin> audio_device_;
  std::shared_ptr<avcore::AudioProcessPlugin2> audio_process_;
  std::shared_ptr<avcore::LivePlayerPlugin> live_player_;
  std::shared_ptr<avcore::AudioEncoderPlugin> audio_encoder_;
  // Read by the message handler on senders' threads: stored and read with std::atomic_store and
  // std::atomic_load.
  std::shared_ptr<avcore::CaptureVideoPlugin> video_capture_;
  std::shared_ptr<avcore::VideoEncoderPlugin> video_encoder_;
  std::shared_ptr<avcore::VideoRenderPlugin> video_render_;
  std::shared_ptr<avcore::VideoCanvasPlugin> video_canvas_;
  std::shared_ptr<avcore::CustomVideoPlugin> custom_video_;
  std::shared_ptr<avcore::RtmpPusherPlugin> rtmp_pusher_;
  std::shared_ptr<avcore::LumoPusherPlugin> lumo_pusher_;
  std::shared_ptr<avcore::VideoDetectPlugin> video_detect_;
  std::shared_ptr<avcore::VideoSharpProcessPlugin> video_sharp_;

  std::shared_ptr<avcore::LivePusherConfig> config_;
  // config_'s encoding size as one value, for the host's input threads; SetEncodingSize writes
  // both on the engine queue.
  std::atomic<uint64_t> encoding_size_{0};
  void SetEncodingSize(int32_t width, int32_t height);
  std::shared_ptr<avcore::CustomFilter> custom_filter_;
  std::shared_ptr<avcore::CustomDetector> custom_detector_;
  std::shared_ptr<BitrateMonitor> bitrate_monitor_;
  std::shared_ptr<avcore::AudioDataObserverCallback> audio_data_observer_;
  // Set before the message handler is registered, cleared by the host; read by senders.
  std::atomic<avcore::LivePusherEventCallback> event_callback_{nullptr};
  std::atomic<void*> user_data_{nullptr};
  void* preview_view_ = nullptr;
  int32_t preview_width_ = 0;
  int32_t preview_height_ = 0;
  int32_t restart_delay_ms_ = 0;
  int32_t render_inited_ = 0;
  bool use_audio_process_ = true;
  bool use_audio_device_ = true;
  int32_t adjusted_fps_ = 0;
  int32_t media_info_ticks_ = 0;
  int64_t last_low_perf_ms_ = 0;
  int32_t fps_check_count_ = 0;
  std::string push_url_;
  std::map<int32_t, int32_t> frame_view_ids_;
  std::map<int32_t, MixAudioFormat> mix_audio_streams_;
  std::shared_ptr<avcore::CrashManager> crash_manager_;
  std::shared_ptr<avcore::ExternVideoPacketInfo> extern_video_info_;
  std::shared_ptr<avcore::DispatcherLooperId> looper_id_;
  // Set by InitStream: the host supplies the media.
  bool stream_mode_ = false;

  // Registers the 1000 ms tick on the engine queue, replacing an earlier one.
  void StartTick();

  // Periodic monitor, bitrate control and quality mode (native_live_pusher_monitor.cc).
 public:
  // Takes the frame rate and bitrates of the mode's row for the encoding size; a mode or a size
  // without a row only stores the mode. Runs on the engine queue.
  void SetQualityMode(int32_t mode);

 protected:
  // SetQualityMode's work, on the calling thread (the engine queue, or before it ticks).
  void ApplyQualityMode(int32_t mode);
  // The 1000 ms tick, on the engine queue.
  void LivePush();
  void ProtectFrameRate();
  void bitrate_control();
  void ApplyBitrate(int32_t kbps);
  // While pushing, brings the encoder's target inside the configured bitrate range.
  void KeepEncoderBitrateInRange();
  void FollowLumoBitrateDown();
  // 1 lowers, 2 raises the encoding resolution by one level; other values do nothing.
  void StepResolution(int32_t direction);
  int64_t MonitorNowMs() const;

  // Wall-clock milliseconds of the low-performance spacing; GetTimeMs when empty (tests step it).
  std::function<int64_t()> monitor_clock_;

  // Camera and picture controls (native_live_pusher_camera.cc). They run on the caller's
  // thread, never together with UnInit or the operations that make and release plugins.
 public:
  // -4 unless previewing (SetCameraZoom: initialised) or for an audio-only engine; else the
  // capture plugin's result, 0 without one.
  int32_t SwitchCamera();
  int32_t SetCameraAutoFocus(bool auto_focus);
  int32_t SetCameraFocusOnPoint(bool auto_focus, float x, float y);
  int32_t SetCameraZoom(float zoom);
  int32_t SetCameraExposure(float exposure);
  int32_t SetFlash(bool flash);
  // 0.0 unless previewing with a capture plugin.
  float GetCameraMaxZoom();
  float GetCameraExposure();
  float GetCameraMinExposure();
  float GetCameraMaxExposure();
  // -4 unless previewing or for a video-only engine; else the audio device's answer.
  int32_t SetMute(bool mute);
  void SetPushMirror(bool mirror);
  void SetPreviewMirror(bool mirror);
  // Bounds in kbps; only while pushing.
  void SetMaxVideoBitrate(int32_t kbps);
  void SetMinVideoBitrate(int32_t kbps);
  void ChangeCustomVideoResolution(int32_t width, int32_t height);
  void ChangeResolution(int32_t width, int32_t height);
  // Marks a push of host-encoded screen video and keeps its encoder statistics.
  void SetIosScreenPusherFlag();

 protected:
  // Initialised and previewing.
  bool IsPreviewing() const { return initialized_ && state_ == kStatePreviewing; }
  // The held plugins in holder order.
  std::vector<std::shared_ptr<avcore::PluginInterface>> HeldPlugins() const;
  // The state rule of the camera setters, logging "<name> invalid state"; false also for an
  // audio-only engine (silently).
  bool CameraControlAllowed(const char* name, bool any_state);
  int32_t RunCameraOperation(const char* name, int32_t type, float value, float value2, bool flag);
  float ReadCamera(const char* name, float (avcore::CaptureVideoPlugin::*getter)());
  // The mirrors' common body: on the engine queue, toggling the render only when `flag`
  // changes.
  void SetMirror(const char* name, bool mirror, bool avcore::LivePusherConfig::*flag,
                 int32_t (avcore::VideoRenderPlugin::*toggle)());
  void SetBitrateBounds(const char* name, int32_t max_kbps, int32_t min_kbps);

  // Watermarks, adornments, push images, SEI and snapshots, handed to the overlays
  // collaborator (overlays.h: when they act, on which thread, what they take over).
 public:
  void SetWaterMarkVisible(bool visible) { overlays_.SetWaterMarkVisible(visible); }
  void AddWaterMark(const char* path, float width, float height, float x, float y) {
    overlays_.AddWaterMark(path, width, height, x, y);
  }
  void AddWaterMarkBuffer(const uint8_t* buffer, int32_t width, int32_t height, int32_t stride,
                          float x, float y, float w, float h) {
    overlays_.AddWaterMarkBuffer(buffer, width, height, stride, x, y, w, h);
  }
  int32_t AddAnimatedImages(const char* path, int64_t start_time_us, int64_t duration,
                            int32_t rotation, bool flip, float x, float y, float w, float h) {
    return overlays_.AddAnimatedImages(path, start_time_us, duration, rotation, flip, x, y, w, h);
  }
  void RemoveAnimatedImages(int32_t id) { overlays_.RemoveAnimatedImages(id); }
  void AddPushImage(uint8_t* pause_image, int32_t width, int32_t height, int32_t stride,
                    uint8_t* poor_network_image, int32_t width1, int32_t height1, int32_t stride1) {
    overlays_.AddPushImage(pause_image, width, height, stride, poor_network_image, width1, height1,
                           stride1);
  }
  void AddSeiInfo(const uint8_t* info, int32_t size, int32_t repeat, int32_t delay,
                  bool key_frame_only, bool is_g_delay) {
    overlays_.AddSeiInfo(info, size, repeat, delay, key_frame_only, is_g_delay);
  }
  void Snapshot(int32_t count, int32_t interval_ms) { overlays_.Snapshot(count, interval_ms); }
  int32_t SetSnapshotCallback(SnapshotCallback::Callback callback, void* user) {
    return overlays_.SetSnapshotCallback(callback, user);
  }

  // Live statistics, handed to the statistics collaborator (live_statistics.h), on the
  // caller's thread.
 public:
  int32_t GetLiveInfo(avcore::LivePusherStatsInfo& info) { return statistics_.GetLiveInfo(info); }
  std::string GetTraceId() { return statistics_.GetTraceId(); }

  // Host hooks and process-wide forwarders (native_live_pusher_hooks.cc), on the caller's thread.
 public:
  // Preview scaling mode, only while previewing; kept in the configuration for later renders.
  void SetDisplayMode(int32_t mode);
  // Installs (once) the raw-audio observer and points it at `callback`; always 0.
  int32_t SetAudioDataObserver(avcore::AudioDataObserverCallback::CallbackFn callback, void* user);
  // Clears the event user pointer: no event reaches the host callback afterwards.
  void ResetUserDataPtr();
  // Whether a push is under way (set when the pusher starts, cleared when it stops).
  bool IsPushing() const { return pushing_.load(); }
  // Whether the preview or push is paused (set by Pause, cleared by Resume and a push's start
  // or stop).
  bool IsPaused() const { return paused_.load(); }
  // Forward to the process-wide common parameters; no engine needed.
  static void SetCacheLogPath(const std::string& path);
  static void SetCommonParams(const std::map<std::string, std::string>& params);

  // Video canvas, snapshots and the plugin list (native_live_pusher_snapshot.cc).
 public:
  // Attaches the canvas's GL context and initialises it for the encoding size, once per
  // render-initialised period, on the engine queue. -2 without a canvas, -1 without a context,
  // else the canvas's result.
  int32_t InitVideoCanvas();
  // The thirteen plugin holders in a fixed order, empty ones included: audio device, audio
  // process, live player, audio encoder, video capture, video encoder, video render, video
  // canvas, lumo pusher, custom video, RTMP pusher, video detect, video
  // sharpen.
  std::vector<std::shared_ptr<avcore::PluginInterface>> GetPluginList() const;

  // Background music and audio controls, handed to the music controls collaborator
  // (music_controls.h: when they act, on which thread).
 public:
  void SetHeadSet(bool on) { music_.SetHeadSet(on); }
  void SetCaptureAudioVolume(int32_t volume) { music_.SetCaptureAudioVolume(volume); }
  void SetBackgroundMusicVolume(int32_t volume) { music_.SetBackgroundMusicVolume(volume); }
  void startBGMAsync(const char* path) { music_.StartAsync(path); }
  void stopBGM() { music_.Stop(); }
  void pauseBGM() { music_.Pause(); }
  void resumeBGM() { music_.Resume(); }
  void setBGMLoop(bool loop) { music_.SetLoop(loop); }
  void setEarsBack(bool on) { music_.SetEarsBack(on); }
  void setDenoise(bool on) { music_.SetDenoise(on); }
  int32_t SetVoiceChangerPreMode(int32_t mode) { return music_.SetVoiceChangerPreMode(mode); }
  int32_t SetVoiceReverbPreMode(int32_t mode) { return music_.SetVoiceReverbPreMode(mode); }

  // Mixed video and audio streams over a push (native_live_pusher_mix.cc), on the caller's
  // thread, one stream's calls never concurrent, none together with initialisation or teardown.
  // Data blocks are malloc'ed by the host and taken over: freed when dropped or refused.
 public:
  // The new stream's video id (>= 0), -4 unless previewing with a render plugin, else the
  // failing step's result.
  int32_t AddMixVideoStream(avcore::CustomVideoStreamInfo request);
  void InputMixVideoStreamData(int32_t video_id, uint8_t* data, int32_t size, int64_t pts,
                               int32_t width, int32_t height, int32_t stride, int32_t rotation);
  int32_t MixVideoChangePosition(int32_t video_id, float x, float y, float w, float h);
  // Toggles the stream's mirror (the render's request has no on/off value).
  int32_t MixVideoMirror(int32_t video_id, bool mirror);
  void RemoveMixVideoStream(int32_t video_id);
  // The new mixer source id; -4 unless previewing, for a format other than 1 (16-bit PCM) or a
  // video-only engine.
  int32_t AddMixAudioStream(int32_t format, int32_t sample_rate, int32_t channels);
  // Whether the block was delivered; it belongs to its audio frame once wrapped.
  bool InputMixAudioStreamData(int32_t source_id, int16_t* samples, int32_t size, int64_t pts);
  void RemoveMixAudioStream(int32_t source_id);

 protected:
  // Textures the engine created for mixed streams of texture formats, by video id.
  std::map<int32_t, uint32_t> mix_textures_;
  // The video ids AddMixVideoStream gave out: only these may be removed.
  std::set<int32_t> mix_video_ids_;

  // Stream mode (native_live_pusher_stream.cc): the host supplies the media, which enters
  // through the custom video plugin and the audio process plugin. InitStream runs on the
  // caller's thread; the other five run synchronously on the engine queue.
 public:
  // kErrInvalidParam for a null callback, kErrInvalidState when already initialised; else the
  // texture request's result (texture formats with a render plugin), or a failing audio step's.
  int32_t InitStream(const avcore::LivePusherConfig& config,
                     avcore::LivePusherEventCallback callback, void* user_data);
  // kErrInvalidState unless initialised and in state 2; else the preview step's result.
  int32_t StartPreviewStream(void* view, int32_t width, int32_t height, bool preview);
  // kErrInvalidParam for a null url or a scheme other than rtmp and lumo; kErrInvalidState
  // before InitStream; kErrAlreadyPushing; -1 for a lumo url (no real-time transport here);
  // a failing transport or encoder initialisation's result, with what it did undone.
  int32_t StartPushStream(const char* url);
  // kErrInvalidState unless previewing; 0, -2 or -1.
  int32_t StopPreviewStream();
  // kErrInvalidState unless pushing; -1 when the transport's uninitialisation fails.
  int32_t StopPushStream();
  // Stops the push and unlinks the graph; the engine stays initialised (state 1) until
  // released.
  void DestroyStream();

  // Stream-mode input, handed to the stream input collaborator (stream_input.h: what each
  // takes over, on which thread it runs, when it is dropped).
  void InputStreamVideoData(uint8_t* data, int32_t size, int64_t pts, int32_t width, int32_t height,
                            int32_t stride, int32_t rotation) {
    stream_input_.InputVideo(data, size, pts, width, height, stride, rotation);
  }
  void InputEncodedVideoData(uint8_t* data, int32_t size, int64_t pts, int64_t dts,
                             int32_t frame_type, int32_t width, int32_t height) {
    stream_input_.InputEncodedVideo(data, size, pts, dts, frame_type, width, height);
  }
  void InputStreamPixelBuffer(platform::PixelBuffer* pixel_buffer, int32_t width, int32_t height,
                              const int32_t* plane_strides, int64_t pts, int32_t rotation) {
    stream_input_.InputPixelBuffer(pixel_buffer, width, height, plane_strides, pts, rotation);
  }
  bool InputStreamAudioData(uint8_t* samples, int32_t size, int32_t sample_rate, int32_t channels,
                            int64_t pts) {
    return stream_input_.InputAudio(samples, size, sample_rate, channels, pts);
  }

 protected:
  int32_t StartPushStreamInternal(const std::string& url);
  // Unlinks the stream graph's push links, releases the encoders, canvas and transport; the
  // last uninitialisation's result, or kErrInvalidState.
  int32_t StopPushStreamInternal();
  // Moves the render plugin in after the custom video plugin (before the sharpener).
  void RouteVideoThroughRender();

  // Log settings for the whole process (native_live_pusher_log.cc); no engine needed.
 public:
  // A level equal to the stored one (initially 3) changes nothing.
  static void SetLogLevel(int32_t level);
  static void SetConsoleEnabled(bool enabled);
  // True when file logging is on afterwards; the first successful directory stays.
  static bool SetLogPath(const std::string& path, int32_t max_part_file_size_kb);

 private:
  // What the collaborators see of the engine. A member rather than a base of the engine, so
  // their calls from the engine queue never meet the engine's destructor rewriting the
  // engine's own virtual table pointer; declared before them, it outlives them.
  class Parts final : public EngineParts {
   public:
    explicit Parts(NativeLivePusher* engine) : engine_(*engine) {}

    bool IsInitialized() const override { return engine_.initialized_; }
    int32_t EngineState() const override { return engine_.state_.load(); }
    bool IsPushing() const override { return engine_.pushing_.load(); }
    bool IsPaused() const override { return engine_.paused_.load(); }
    avcore::LivePusherConfig& EngineConfig() const override { return *engine_.config_; }
    std::pair<int32_t, int32_t> EncodingSize() const override { return engine_.EncodingSize(); }
    const std::string& PushUrl() const override { return engine_.push_url_; }
    avcore::MicroCoreHandler& Core() override { return engine_.micro_core_; }
    const std::shared_ptr<avcore::SerialTaskQueue>& Queue() const override {
      return engine_.task_queue_;
    }
    std::shared_ptr<avcore::AudioDevicePlugin> AudioDevice() const override;
    std::shared_ptr<avcore::AudioProcessPlugin2> AudioProcess() const override;
    std::shared_ptr<avcore::AudioEncoderPlugin> AudioEncoder() const override;
    std::shared_ptr<avcore::LivePlayerPlugin> LivePlayer() const override;
    std::shared_ptr<avcore::CaptureVideoPlugin> VideoCapture() const override;
    std::shared_ptr<avcore::VideoEncoderPlugin> VideoEncoder() const override;
    std::shared_ptr<avcore::VideoRenderPlugin> VideoRender() const override;
    std::shared_ptr<avcore::VideoCanvasPlugin> VideoCanvas() const override;
    std::shared_ptr<avcore::CustomVideoPlugin> CustomVideo() const override;
    std::shared_ptr<avcore::RtmpPusherPlugin> RtmpPusher() const override;
    std::shared_ptr<avcore::LumoPusherPlugin> LumoPusher() const override;
    std::shared_ptr<avcore::ExternVideoPacketInfo> ExternVideoInfo() const override;
    std::vector<std::shared_ptr<avcore::PluginInterface>> HeldPlugins() const override {
      return engine_.HeldPlugins();
    }

   private:
    NativeLivePusher& engine_;
  };
  Parts parts_{this};

 protected:
  StreamInput stream_input_{&parts_};
  MusicControls music_;
  LiveStatistics statistics_{&parts_};
  Overlays overlays_{&parts_};
  PushTransport transport_;
};

}  // namespace engine

#endif  // ENGINE_PUSHER_NATIVE_LIVE_PUSHER_H_
