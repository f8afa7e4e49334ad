// The host-facing pusher: create it from a MorvoLivePushConfig, attach delegates, start a
// preview and a push to an RTMP ("rtmp://host[:port]/application/stream") or real-time
// ("lumo://...") URL, and tear it down with destory.
//
// Public names keep their historical spelling, typos included: destory, onPushStoped,
// onPreviewStoped, sendEncodedVideoDate, getResolutionSting, setpreviewDisplayMode. There are
// no corrected aliases.
//
// Results: 0 is success; -2 a bad argument, -4 a call in the wrong state (or without an
// engine), -5 a "lumo" URL with an audio-only or video-only configuration; other negative
// values come from the engine. Getters of camera values answer -4.0 when refused.
//
// Threads: call the pusher from one host thread at a time; the stream-mode input calls
// (send*Data, inputMix*Data) may come from any thread. Which thread each
// delegate call runs on is described in morvo_live_pusher_delegates.h; delegate calls may come
// before the call that caused them returns, and none comes after destory has returned.
//
// Modes: livePushMode 1 (interactive) forwards every call to the interactive pusher and refuses
// audio-only, video-only and stream-mode configurations. externMainStream (stream mode) takes
// the picture and sound from the host: sendVideoData with the externVideoFormat layout,
// sendPCMData with externAudioFormat samples (see morvo_live_push_config.h).
//
// Interactive mode in this build runs on a placeholder real-time engine that makes no engine
// object: no channel is joined, nothing is pushed and no push notice comes. Its push address is
// "lumo://<live host>/push/<room>?userId=..&sdkappid=..&token=.." (timestamp and nonce may
// follow; live host: MORVO_LIVE_HOST, default "live.lumo.local"); room, user and sdkappid are
// required. What the calls answer there:
//   -4 (no engine): startPreview, startPreviewAsync, stopPreview; startPushWithURL(Async) with a
//      well-formed address; restartPush, restartPushAsync and reconnectPushAsync (also when
//      nothing was pushed yet); pause and resume with a pause image; the camera calls
//      (switchCamera, setAutoFocus, focusCameraAtAdjustedPoint, setExposure, setFlash,
//      setZoom); setTargetVideoBitrate, setMinVideoBitrate, setQualityMode; the music and
//      audio-effect calls; sendMessage; setLiveMixTranscodingConfig. Camera getters: -4.0.
//   -2 (bad argument, checked first): a view missing from startPreview; an address that is not
//      a push address or lacks room, user or sdkappid; out-of-range bitrates, volumes or
//      quality mode 2 (custom); an empty music path or message.
//   -5: startPushWithURL, restartPush, reconnectPushAsync when the configuration has turned
//      audio-only or video-only after the pusher was made.
//   -1: addDynamicWaterMarkImageDataWithPath (animated images have no interactive form);
//      startScreenCapture with an invalid group; a fourth addWatermarkWithPath.
//   0: stopPush; pause, resume, resumeAsync without a pause image; addMixVideo, addMixAudio
//      (accepted, not pushed); the first three addWatermarkWithPath (counted, not drawn);
//      setLogPath and setLogLevel, which set the process's log as in basic mode.
//   isPushing false, inputMixAudioData false, getPushURL and getTraceId empty,
//   getLivePushStatusInfo null.
// reconnectPushAsync and restartPushAsync also report a refusal to the network delegate on the
// caller's thread: onReconnectError and onConnectFail with errorCode the answer. stopPreview on
// a working engine calls onPreviewStoped on the caller's thread too.
//
// Sample buffers: the platform screen recorder's sample buffers have no producer on Linux, so
// the calls that take them are not part of this interface; a host hands the same pictures and
// sound in with sendVideoData and sendPCMData.
#ifndef MORVO_MORVO_LIVE_PUSHER_H_
#define MORVO_MORVO_LIVE_PUSHER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "morvo/morvo_export.h"
#include "morvo/morvo_geometry.h"
#include "morvo/morvo_image.h"
#include "morvo/morvo_live_push_config.h"
#include "morvo/morvo_live_push_error.h"
#include "morvo/morvo_live_push_stats_info.h"
#include "morvo/morvo_live_push_status.h"
#include "morvo/morvo_live_pusher_delegates.h"
#include "morvo/morvo_live_transcoding_config.h"
#include "morvo/morvo_view.h"

class MorvoLivePusherCore;

// Log levels of setLogLevel: lines of this level and above are written.
enum MorvoLivePushLogLevel : int32_t {
  MorvoLivePushLogLevelVerbose = 1,
  MorvoLivePushLogLevelDebug = 2,
  MorvoLivePushLogLevelInfo = 3,
  MorvoLivePushLogLevelWarning = 4,
  MorvoLivePushLogLevelError = 5,
  MorvoLivePushLogLevelNone = 6,  // nothing
};

class MORVO_EXPORT MorvoLivePusher {
 public:
  // The pusher, or null when the configuration is refused (invalid values; interactive mode
  // with audio-only, video-only or stream mode) or the engine cannot start. A null
  // configuration gives a default one. Hardware H.265 on a machine without it is changed to
  // H.264 in the host's configuration.
  static std::unique_ptr<MorvoLivePusher> initWithConfig(
      const std::shared_ptr<MorvoLivePushConfig>& config);
  // Calls destory when the host has not.
  ~MorvoLivePusher();

  MorvoLivePusher(const MorvoLivePusher&) = delete;
  MorvoLivePusher& operator=(const MorvoLivePusher&) = delete;

  // Tears the pusher down; safe to call again. No delegate is called after it has returned.
  void destory();
  // Whether the pusher was made in interactive mode. The mode is the configuration's
  // livePushMode at initWithConfig: changed in the configuration later, it changes nothing.
  bool checkLiveInteractiveMode() const;

  // Delegates (not owned; null detaches).
  void setErrorDelegate(MorvoLivePusherErrorDelegate* delegate);
  void setInfoDelegate(MorvoLivePusherInfoDelegate* delegate);
  void setNetworkDelegate(MorvoLivePusherNetworkDelegate* delegate);
  void setBGMDelegate(MorvoLivePusherBGMDelegate* delegate);
  void setSnapshotDelegate(MorvoLivePusherSnapshotDelegate* delegate);
  void setCustomFilterDelegate(MorvoLivePusherCustomFilterDelegate* delegate);
  void setCustomDetectorDelegate(MorvoLivePusherCustomDetectorDelegate* delegate);
  void setAudioSampleDelegate(MorvoLivePusherAudioSampleDelegate* delegate);

  // Preview and push control. The Async variants return once the call is queued; their
  // outcome arrives through the delegates. The host's view must outlive the preview:
  // stopPreview and destory take the kit's view out of its subviews. A view of no size (a
  // default MorvoView) is accepted: it shows nothing, and snapshots then have the pushed
  // picture's size. The machine's camera serves one pusher at a time: while another pusher's
  // preview holds it, a camera-mode preview fails (startPreview answers -1, onSDKError with
  // 0x10005003 "capture camera open failed.", the state turns to Error) and no push starts on
  // it; the camera is free again once the holder's preview stops or it is destroyed.
  int32_t startPreview(MorvoView* view);
  int32_t startPreviewAsync(MorvoView* view);
  int32_t stopPreview();
  // An RTMP server that refuses the connection or the publish ends the push: the host hears
  // onConnectFail, isPushing is false and a new start is taken. startPushWithURL waits for the
  // connection and then answers the code that onConnectFail carries (0x30020902 to 0x30020904,
  // 0x30010901); startPushWithURLAsync has answered 0, except in stream mode, where it waits
  // as well. The URL's scheme (rtmp or lumo) is read in any case; a URL with a user part
  // ("rtmp://user:password@host/...") or no readable host and port is refused with -2, since
  // neither transport takes one (by reconnectPushAsync as well).
  int32_t startPushWithURL(const std::string& url);
  int32_t startPushWithURLAsync(const std::string& url);
  // stopPush answers -4 and stops nothing while a push start or a reconnectPushAsync is still
  // under way (getLiveStatus MorvoLivePushStatusPushStarting or MorvoLivePushStatusRestarting):
  // that push goes on. Wait for its outcome: a push that started (onPushStarted) or reconnected
  // (the status is Pushing or Paused again) is stopped by stopPush, and so is one whose
  // reconnection failed (onReconnectError); a start that failed (onConnectFail) has left
  // nothing to stop. destory ends either at once, a connect still waiting for its server
  // included. A stop also ends the reconnect notice still to come: nothing about the push
  // follows onPushStoped.
  int32_t stopPush();
  // A push that was paused stays paused through a reconnection (its own or the server's):
  // resume brings the camera back.
  int32_t reconnectPushAsync();
  int32_t reconnectPushAsync(const std::string& url);
  int32_t restartPush();
  int32_t restartPushAsync();
  int32_t pause();
  int32_t resume();
  int32_t resumeAsync();
  bool checkValidatePushUrl(const std::string& url) const;
  bool checkCouldPushAudioOrVideoOnly(const std::string& url) const;

  // Camera and live settings.
  int32_t switchCamera();
  int32_t setAutoFocus(bool auto_focus);
  int32_t focusCameraAtAdjustedPoint(double x, double y, bool auto_focus);
  int32_t setExposure(float exposure);
  int32_t setFlash(bool flash);
  int32_t setZoom(float step);
  float getCurrentExposure();
  float getSupportedMinExposure();
  float getSupportedMaxExposure();
  float getMaxZoom();
  float getCurrentZoom() const;
  void setPushMirror(bool mirror);
  void setPreviewMirror(bool mirror);
  void setMute(bool mute);
  int32_t setQualityMode(int64_t mode);  // a MorvoLivePushQualityMode
  int32_t setTargetVideoBitrate(int32_t kbps);
  int32_t setMinVideoBitrate(int32_t kbps);
  void setpreviewDisplayMode(int64_t mode);  // a MorvoLivePushPreviewDisplayMode
  // A MorvoLivePushResolution: the pushed size changes to getPushResolution's while previewing
  // or pushing. The quality mode's bitrate range (and frame rate) follow the new size; in the
  // custom quality mode the bitrates the host set stay.
  void setResolution(int64_t resolution);
  // Portrait size of a resolution preset, swapped for a landscape configuration. 1080P, like an
  // unknown value, gives 192 x 320 here (not the configuration's 1088 x 1920), and so does
  // setResolution(MorvoLivePushResolution1080P) during a push.
  MorvoSize getPushResolution(int64_t resolution) const;

  // Background music (a local file) and audio effects. Volumes 0..100.
  int32_t startBGMWithMusicPathAsync(const std::string& path);
  int32_t stopBGMAsync();
  int32_t pauseBGM();
  int32_t resumeBGM();
  int32_t setBGMLoop(bool loop);
  int32_t setBGMEarsBack(bool on);
  int32_t setAudioDenoise(bool on);
  int32_t setBGMVolume(int32_t volume);
  int32_t setCaptureVolume(int32_t volume);
  int32_t setAudioEffectVoiceChangeMode(int64_t mode);
  int32_t setAudioEffectReverbMode(int64_t mode);
  // SEI text while pushing: 0, -2 empty or longer than 4000 bytes, -4 not pushing.
  int32_t sendMessage(const std::string& message, int32_t repeat_count, int32_t delay_time,
                      bool key_frame_only);
  // Whether the current audio route plays to earphones.
  bool hasHeadset();

  // Screen capture through an application group shared with a capturing extension (README,
  // "Screen pushing"): 0, or -1 for an identifier that is empty or not a single path component.
  // A screen push with no frame or audio block from the extension for the configuration's
  // sendDataTimeout hears onSendDataTimeout.
  int32_t startScreenCapture(const std::string& group);
  void updateScreenEncoderBitrate(int32_t bitrate);
  void stopScreenEncoder();

  // Stream-mode input. Each copies the host's bytes and returns; sizes <= 0, or too small for
  // the frame, are refused. Time stamps in microseconds unless named otherwise.
  // sendEncodedVideoDate: one encoded frame of H.264, or of H.265 when the configuration asks
  // the hardware encoder for it (videoEncoderMode hard, videoHardEncoderCodec H265).
  // package_type: 5 a key frame, 1 any other frame, 9 parameter sets alone (SPS and PPS; for
  // H.265 also the VPS). Parameter sets may lead each key frame in its data, or come in a
  // packet of kind 9 before it while the push runs; the push keeps the newest for later key
  // frames and reconnections. An rtmp:// push takes the NAL units in either byte form: Annex B
  // (3- or 4-byte start codes) or each behind its 4-byte big-endian length; a lumo:// push
  // takes the length-prefixed form. A frame that cannot be sent (before the first parameter
  // sets, or before the first key frame that follows them) is dropped: the statistics count it
  // as dropped, not as uploaded, and the network delegate hears onPacketsLost once for a run
  // of such frames.
  void sendEncodedVideoDate(const uint8_t* data, int32_t width, int32_t height, int32_t size,
                            uint64_t pts, uint64_t dts, int32_t package_type);
  // A raw frame in the configuration's externVideoFormat (MorvoLivePushVideoFormat), tightly
  // packed; rotation in degrees.
  void sendVideoData(const uint8_t* data, int32_t width, int32_t height, int32_t size, uint64_t pts,
                     int32_t rotation);
  // Samples in the configuration's externAudioFormat (MorvoLivePushAudioFormatS16).
  void sendPCMData(const uint8_t* data, int32_t size, int32_t sample_rate, int32_t channel,
                   uint64_t pts);

  // Streams mixed into the push. format: a MorvoLivePushVideoFormat for video; for audio a
  // MorvoLivePushAudioFormat. data: the address of the host's bytes, copied during the call.
  int32_t addMixVideo(int32_t format, int32_t width, int32_t height, int32_t rotation,
                      float display_x, float display_y, float display_w, float display_h,
                      bool adjust_height);
  void changeMixVideoPosition(int32_t video_id, float display_x, float display_y, float display_w,
                              float display_h);
  void setMixVideoMirror(int32_t video_id, bool is_mirror);
  void inputMixVideoData(int32_t video_id, int64_t data, int32_t width, int32_t height,
                         int32_t stride, int32_t size, int64_t pts, int32_t rotation);
  void removeMixVideo(int32_t video_id);
  int32_t addMixAudio(int32_t channels, int32_t format, int32_t sample_rate);
  bool inputMixAudioData(int32_t handle, int64_t data, int32_t size, int64_t pts);
  void removeMixAudio(int32_t handle);
  // Interactive mode: the mixed-stream task's update (0 once sent; -4 without an engine or a
  // joined channel); -1 in basic mode.
  int32_t setLiveMixTranscodingConfig(const MorvoLiveTranscodingConfig& config);

  // Statistics, refreshed in place on each call and owned by the pusher; null without an
  // engine.
  MorvoLivePushStatsInfo* getLivePushStatusInfo();

  // Watermarks and snapshots. Fractions are of the pushed picture with (x, y) the top-left
  // corner; addWaterMarkWithPath takes points of the preview view. Images are PNG files.
  void getAllWatermarks();
  // 0 placed, -1 refused (three placed already, an unreadable image, a place that is not a
  // number or a width of zero or less).
  int32_t addWatermarkWithPath(const std::string& path, double x, double y, double width);
  void setWatermarkVisible(bool visible);
  void addWaterMarkWithPath(const std::string& path, double x, double y, double w, double h);
  void addWaterMarkImageDataWithPath(const std::string& path, double x, double y, double w,
                                     double h);
  // The height that keeps the image's aspect at `width`; 0 for an unreadable image.
  double getWatermarkHeightWithPath(const std::string& path, double width);
  // The id of the animated image, or -1 (always in interactive mode).
  int32_t addDynamicWaterMarkImageDataWithPath(const std::string& path, float x, float y, float w,
                                               float h);
  void removeDynamicWaterMark(int32_t id);
  // `count` pictures `interval_ms` apart reach the snapshot delegate (see startPreview for a
  // view of no size). While paused they show what the pause shows: the pause image, or without
  // one the picture the push stopped on.
  void snapshot(int32_t count, int32_t interval_ms);

  // The process-wide debug window and its log.
  static void showDebugView();
  static void hideDebugView();
  void addDebugLog(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Identity, log settings and getters.
  static std::string getSDKVersion();
  // Turns on the kit's log file, process-wide: dated files of up to max_part_file_size_kb in
  // `path`/Qiv_VYX_Log/, or in morvo_log/Qiv_VYX_Log/ under the cache directory (MORVO_CACHE_DIR)
  // when `path` is empty or cannot be written; a later call changes nothing. No log file exists
  // until it is called. Level: a MorvoLivePushLogLevel.
  // Both set the process's log whatever the mode; -4 in basic mode once the engine is gone.
  int32_t setLogPath(const std::string& path, int32_t max_part_file_size_kb);
  int32_t setLogLevel(int32_t level);
  bool isPushing() const;
  std::string getPushURL() const;
  int64_t getLiveStatus() const;  // a MorvoLivePushStatus
  std::string getTraceId();
  std::shared_ptr<MorvoLivePushConfig> getLivePusherConfig() const;
  static std::string createUUID();
  // The configuration's pushed size as its short side, "544P" for 540P: the argument is not
  // read.
  std::string getResolutionSting(int64_t resolution) const;
  // Where crash files go: the kit's cache directory + "/MorvoLivePusher_Crash".
  static std::string defaultCrashDir();

 private:
  MorvoLivePusher();

  // The pusher's whole state.
  std::unique_ptr<MorvoLivePusherCore> core_;
};

#endif  // MORVO_MORVO_LIVE_PUSHER_H_
