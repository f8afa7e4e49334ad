// The real-time-communication engine: the class the interactive mode drives, its delegate
// interfaces and the class operations that make an engine.
//
// The build ships the placeholder QivRtcEngineImplSimu, which makes no engine: its
// sharedInstance answers null, so no channel is joined and no callback arrives. Every instance
// operation of QivRtcEngine has the placeholder's body (0, false, empty or nothing); a working
// engine derives from QivRtcEngine and overrides what it does. Tests install their own class
// operations (and with them a fake engine) through SetEngineClassForTesting.
//
// Threads: the engine decides on which thread it calls its delegates.
#ifndef RTC_ENGINE_QIV_RTC_ENGINE_H_
#define RTC_ENGINE_QIV_RTC_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtc_engine/qiv_rtc_records.h"

// Engine callbacks; every method is optional (empty by default).
class QivRtcEngineDelegate {
 public:
  virtual ~QivRtcEngineDelegate() = default;
  // Channel and connection.
  virtual void onJoinChannelResult(int32_t /*result*/, const std::string& /*channel*/,
                                   const std::string& /*user_id*/, int32_t /*elapsed*/) {}
  virtual void onLeaveChannelResult(int32_t /*result*/, QivRtcChannelStats /*stats*/) {}
  virtual void onConnectionLost() {}
  virtual void onTryToReconnect() {}
  virtual void onConnectionRecovery() {}
  virtual void onConnectionStatusChange(int32_t /*status*/, int32_t /*reason*/) {}
  virtual void onNetworkQualityChanged(const std::string& /*uid*/, int32_t /*up_quality*/,
                                       int32_t /*down_quality*/) {}
  virtual void onBye(int32_t /*code*/) {}
  virtual void onAuthInfoWillExpire() {}
  virtual void onAuthInfoExpired() {}
  virtual void onOccurWarning(int32_t /*warn*/, const std::string& /*message*/) {}
  virtual void onOccurError(int32_t /*error*/, const std::string& /*message*/) {}
  virtual void onPerformanceLow() {}
  virtual void onPerformanceRecovery() {}
  // Remote users and subscriptions.
  virtual void onRemoteUserOnLineNotify(const std::string& /*uid*/, int32_t /*elapsed*/) {}
  virtual void onRemoteUserOffLineNotify(const std::string& /*uid*/, int64_t /*reason*/) {}
  virtual void onRemoteTrackAvailableNotify(const std::string& /*uid*/, int64_t /*audio_track*/,
                                            int64_t /*video_track*/) {}
  virtual void onAudioSubscribeStateChanged(const std::string& /*uid*/, int64_t /*old_state*/,
                                            int64_t /*new_state*/, int64_t /*elapsed*/,
                                            const std::string& /*channel*/) {}
  virtual void onVideoSubscribeStateChanged(const std::string& /*uid*/, int64_t /*old_state*/,
                                            int64_t /*new_state*/, int64_t /*elapsed*/,
                                            const std::string& /*channel*/) {}
  virtual void onSubscribeStreamTypeChanged(const std::string& /*uid*/, int64_t /*old_type*/,
                                            int64_t /*new_type*/, int64_t /*elapsed*/,
                                            const std::string& /*channel*/) {}
  virtual void onFirstRemoteVideoFrameDrawn(const std::string& /*uid*/, int64_t /*video_track*/,
                                            int32_t /*width*/, int32_t /*height*/,
                                            int32_t /*elapsed*/) {}
  // Local video and frame observation.
  virtual void onFirstLocalVideoFrameDrawn(int32_t /*width*/, int32_t /*height*/,
                                           int32_t /*elapsed*/) {}
  // Where captured frames are observed; 1 after capture.
  virtual int64_t onGetVideoObservedFramePosition() { return 0; }
  virtual bool onCaptureVideoSample(int64_t /*source*/, const QivRtcVideoDataSample& /*sample*/) {
    return false;
  }
  virtual void onSnapshotComplete(const std::string& /*uid*/, int64_t /*video_track*/,
                                  std::shared_ptr<QivRtcImage> /*image*/, bool /*success*/) {}
  // Audio.
  virtual void onAudioVolumeCallback(const std::vector<QivRtcUserVolumeInfo>& /*volumes*/,
                                     int32_t /*total_volume*/) {}
  virtual void onAudioAccompanyStateChanged(int64_t /*state*/, int64_t /*error_code*/) {}
  // Statistics.
  virtual void onRtcStats(QivRtcChannelStats /*stats*/) {}
  virtual void onRtcLocalVideoStats(std::shared_ptr<QivRtcLocalVideoStats> /*stats*/) {}
  virtual void onRtcRemoteVideoStats(std::shared_ptr<QivRtcRemoteVideoStats> /*stats*/) {}
  virtual void onRtcLocalAudioStats(std::shared_ptr<QivRtcLocalAudioStats> /*stats*/) {}
  virtual void onRtcRemoteAudioStats(std::shared_ptr<QivRtcRemoteAudioStats> /*stats*/) {}
  // Live streaming.
  virtual void onPublishLiveStreamStateChangedWithTaskId(const std::string& /*task_id*/,
                                                         uint64_t /*state*/, int64_t /*err_code*/) {
  }
  virtual void onPublishTaskStateChangedWithTaskId(const std::string& /*task_id*/,
                                                   int64_t /*state*/) {}
  virtual void onMediaExtensionMsgReceived(const std::string& /*uid*/,
                                           const std::vector<uint8_t>& /*message*/) {}
};

// Audio frame observation; every method optional, each answers whether the frame was used.
class QivRtcAudioFrameDelegate {
 public:
  virtual ~QivRtcAudioFrameDelegate() = default;
  virtual bool onCapturedAudioFrame(const QivRtcAudioFrame&) { return false; }
  virtual bool onProcessCapturedAudioFrame(const QivRtcAudioFrame&) { return false; }
  virtual bool onPublishAudioFrame(const QivRtcAudioFrame&) { return false; }
  virtual bool onPlaybackAudioFrame(const QivRtcAudioFrame&) { return false; }
  virtual bool onMixedAllAudioFrame(const QivRtcAudioFrame&) { return false; }
  virtual bool onRemoteUserAudioFrame(const std::string& /*uid*/, const QivRtcAudioFrame&) {
    return false;
  }
};

// The completion of a join: error code (0 success), channel, user id.
using QivRtcJoinResult =
    std::function<void(int32_t error, const std::string& channel, const std::string& user_id)>;

class QivRtcEngineClass;

class QivRtcEngine : public QivRtcEngineDelegate {
 public:
  ~QivRtcEngine() override = default;

  // Class operations: forwarded to the installed engine class (the placeholder unless a test
  // installed its own). sharedInstance answers null when no engine can be made.
  static std::shared_ptr<QivRtcEngine> sharedInstance(QivRtcEngineDelegate* delegate,
                                                      const std::string& extras);
  static void destroy();
  static std::string getSdkVersion();
  static int32_t setLogDirPath(const std::string& path);
  static void setH5CompatibleMode(bool enable);
  static bool getH5CompatibleMode();
  static void uploadLog();
  static std::string getErrorDescription(int64_t code);
  // Test seam: the class operations to use from now on (not owned; null: the placeholder).
  static void SetEngineClassForTesting(QivRtcEngineClass* engine_class);

  // Channel, role and general control.
  virtual int32_t setChannelProfile(int64_t /*profile*/) { return 0; }
  virtual int32_t setClientRole(int64_t /*role*/) { return 0; }
  virtual int64_t getCurrentClientRole() { return 0; }
  virtual int32_t joinChannel(const QivRtcAuthInfo& /*auth*/, const std::string& /*name*/,
                              QivRtcJoinResult /*on_result*/) {
    return 0;
  }
  virtual int32_t leaveChannel() { return 0; }
  virtual int32_t switchChannel(const QivRtcAuthInfo& /*auth*/) { return 0; }
  virtual int32_t refreshAuthInfo(const QivRtcAuthInfo& /*auth*/) { return 0; }
  virtual bool isInCall() { return false; }
  virtual bool isUserOnline(const std::string& /*uid*/) { return false; }
  virtual int64_t getCurrentConnectionStatus() { return 5; }
  virtual int32_t setParameter(const std::string& /*param*/) { return 0; }
  virtual std::string getParameter(const std::string& /*param*/) { return std::string(); }
  virtual int32_t setLogLevel(int64_t /*level*/) { return 0; }
  virtual int32_t enableEncryption(bool /*enable*/) { return 0; }

  // Local video, preview and camera.
  virtual void setVideoEncoderConfiguration(const QivRtcVideoEncoderConfiguration& /*config*/) {}
  virtual void setScreenShareEncoderConfiguration(
      const QivRtcScreenShareEncoderConfiguration& /*config*/) {}
  virtual int32_t setLocalViewConfig(const QivVideoCanvas* /*canvas*/, uint64_t /*track*/) {
    return 0;
  }
  virtual int32_t startPreview() { return 0; }
  virtual int32_t stopPreview() { return 0; }
  virtual int32_t setCameraCapturerConfiguration(
      const QivRtcCameraCapturerConfiguration& /*config*/) {
    return 0;
  }
  virtual int32_t setDeviceOrientationMode(int64_t /*mode*/) { return 0; }
  virtual int32_t enableLocalVideo(bool /*enable*/) { return 0; }
  virtual int32_t muteLocalCamera(bool /*mute*/, uint64_t /*track*/) { return 0; }
  virtual bool isCameraOn() { return false; }
  virtual int32_t switchCamera() { return 0; }
  virtual int64_t getCurrentCameraDirection() { return -1; }
  virtual int32_t setCameraZoom(float /*zoom*/) { return 0; }
  virtual float GetCameraMaxZoomFactor() { return 0.0f; }
  virtual float GetCurrentZoom() { return 0.0f; }
  virtual int32_t SetExposure(float /*exposure*/) { return 0; }
  virtual float GetCurrentExposure() { return 0.0f; }
  virtual float GetMinExposure() { return 0.0f; }
  virtual float GetMaxExposure() { return 0.0f; }
  virtual int32_t setCameraFlash(bool /*flash*/) { return 0; }
  virtual bool isCameraFocusPointSupported() { return false; }
  virtual bool isCameraExposurePointSupported() { return false; }
  virtual int32_t setCameraFocusPoint(double /*x*/, double /*y*/) { return 0; }
  virtual int32_t setCameraExposurePoint(double /*x*/, double /*y*/) { return 0; }
  virtual bool isCameraAutoFocusFaceModeSupported() { return false; }
  virtual bool setCameraAutoFocusFaceModeEnabled(bool /*enable*/) { return false; }
  virtual int32_t addVideoWatermark(uint64_t /*track*/, const QivRtcImage& /*image*/,
                                    const QivRtcWatermarkConfig& /*config*/) {
    return 0;
  }
  virtual int32_t clearVideoWatermark(uint64_t /*track*/) { return 0; }
  virtual bool isBeautifierAvailable() { return false; }
  virtual bool isBeautifierEnabled() { return false; }
  virtual int32_t setBeautyEffect(bool /*enable*/, const QivRtcBeautyConfig& /*config*/) {
    return 0;
  }
  virtual int32_t snapshotVideo(const std::string& /*uid*/, uint64_t /*type*/) { return 0; }

  // Publishing.
  virtual int32_t publishLocalVideoStream(bool /*enable*/) { return 0; }
  virtual int32_t publishLocalAudioStream(bool /*enable*/) { return 0; }
  virtual bool isLocalAudioStreamPublished() { return false; }
  virtual bool isLocalVideoStreamPublished() { return false; }
  virtual int32_t publishLocalDualStream(bool /*enable*/) { return 0; }
  virtual bool isDualStreamPublished() { return false; }
  virtual int32_t setAudioOnlyMode(bool /*audio_only*/) { return 0; }
  virtual bool isAudioOnly() { return false; }
  virtual int32_t startScreenShare() { return -1; }
  virtual int32_t startScreenShare(const std::string& /*group_id*/, int64_t /*mode*/) { return -1; }
  virtual int32_t stopScreenShare() { return -1; }
  virtual int32_t setAudioShareAppVolume(int32_t /*volume*/) { return -1; }
  virtual bool isScreenSharePublished() { return false; }

  // Subscribing and remote rendering. A null canvas unbinds the user's video.
  virtual int32_t setRemoteViewConfig(const QivVideoCanvas* /*canvas*/, const std::string& /*uid*/,
                                      uint64_t /*track*/) {
    return 0;
  }
  virtual int32_t setRemoteAudioVolume(const std::string& /*uid*/, int32_t /*volume*/) { return 0; }
  virtual int32_t muteRemoteAudioPlaying(const std::string& /*uid*/, bool /*mute*/) { return 0; }
  virtual int32_t muteAllRemoteAudioPlaying(bool /*mute*/) { return 0; }
  virtual int32_t muteAllRemoteVideoRendering(bool /*mute*/) { return 0; }
  virtual int32_t setDefaultSubscribeAllRemoteAudioStreams(bool /*sub*/) { return 0; }
  virtual int32_t subscribeAllRemoteAudioStreams(bool /*sub*/) { return 0; }
  virtual int32_t subscribeRemoteAudioStream(const std::string& /*uid*/, bool /*sub*/) { return 0; }
  virtual int32_t setDefaultSubscribeAllRemoteVideoStreams(bool /*sub*/) { return 0; }
  virtual int32_t subscribeAllRemoteVideoStreams(bool /*sub*/) { return 0; }
  virtual int32_t subscribeRemoteVideoStream(const std::string& /*uid*/, uint64_t /*track*/,
                                             bool /*sub*/) {
    return 0;
  }
  virtual int32_t subscribeRemoteMediaStream(const std::string& /*uid*/, uint64_t /*video_track*/,
                                             bool /*sub_video*/, bool /*sub_audio*/) {
    return 0;
  }
  virtual int32_t subscribeRemoteDestChannelStream(const std::string& /*channel*/,
                                                   const std::string& /*uid*/, uint64_t /*track*/,
                                                   bool /*sub_audio*/, bool /*sub*/) {
    return 0;
  }

  // Audio devices and processing.
  virtual int32_t muteLocalMic(bool /*mute*/, int64_t /*mode*/) { return 0; }
  virtual int32_t enableSpeakerphone(bool /*enable*/) { return 0; }
  virtual bool isEnableSpeakerphone() { return false; }
  virtual int32_t setRecordingVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t setPlayoutVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t setAudioProfile(int64_t /*profile*/, int64_t /*scene*/) { return 0; }
  virtual int32_t setAudioSessionOperationRestriction(int64_t /*restriction*/) { return 0; }
  virtual int32_t startIntelligentDenoise() { return 0; }
  virtual void stopIntelligentDenoise() {}
  virtual int32_t enableEarBack(bool /*enable*/) { return 0; }
  virtual int32_t setEarBackVolume(int32_t /*volume*/) { return 0; }

  // Frame observers.
  virtual int32_t registerAudioFrameObserver(QivRtcAudioFrameDelegate* /*observer*/) { return 0; }
  virtual int32_t enableAudioFrameObserver(bool /*enable*/, int64_t /*source*/,
                                           const QivRtcAudioFrameObserverConfig* /*config*/) {
    return 0;
  }
  virtual void registerVideoSampleObserver() {}
  virtual void unregisterVideoSampleObserver() {}

  // External sources.
  virtual int32_t setExternalVideoSource(bool /*enable*/, bool /*use_texture*/,
                                         int64_t /*source_type*/, int64_t /*render_mode*/) {
    return 0;
  }
  virtual int32_t setExternalImageData(const QivRtcVideoDataSample& /*sample*/,
                                       int64_t /*source_type*/) {
    return 0;
  }

  // Voice effects.
  virtual int32_t setAudioEffectVoiceChangerMode(int64_t /*mode*/) { return 0; }
  virtual int32_t setAudioEffectReverbMode(int64_t /*mode*/) { return 0; }

  // Accompaniment.
  virtual int32_t startAudioAccompanyWithFile(const std::string& /*path*/,
                                              const QivRtcAudioAccompanyConfig& /*config*/) {
    return 0;
  }
  virtual int32_t stopAudioAccompany() { return 0; }
  virtual int32_t setAudioAccompanyVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t pauseAudioAccompany() { return 0; }
  virtual int32_t resumeAudioAccompany() { return 0; }
  virtual int32_t getAudioAccompanyDuration() { return 0; }
  virtual int32_t getAudioAccompanyCurrentPosition() { return 0; }
  virtual int32_t setAudioAccompanyPosition(int32_t /*position_ms*/) { return 0; }

  // Live streaming and transcoding.
  virtual int32_t updatePublishLiveStreamWithTaskId(const std::string& /*task_id*/,
                                                    const QivRtcLiveTranscodingParam& /*param*/) {
    return 0;
  }
  virtual int32_t stopPublishLiveStreamWithTaskId(const std::string& /*task_id*/) { return 0; }
  virtual uint64_t GetPublishLiveStreamStateWithTaskId(const std::string& /*task_id*/) { return 0; }

  // Channel relay.
  virtual int32_t startChannelRelay(const QivRtcChannelRelayConfiguration& /*config*/) { return 0; }
  virtual int32_t stopChannelRelay() { return 0; }

  // Messages.
  virtual int32_t sendMediaExtensionMsg(const std::vector<uint8_t>& /*data*/,
                                        int32_t /*repeat_count*/) {
    return 0;
  }
};

// The class operations of an engine implementation. The defaults are the placeholder's.
class QivRtcEngineClass {
 public:
  virtual ~QivRtcEngineClass() = default;
  virtual std::shared_ptr<QivRtcEngine> sharedInstance(QivRtcEngineDelegate* /*delegate*/,
                                                       const std::string& /*extras*/) {
    return nullptr;
  }
  virtual void destroy() {}
  virtual std::string getSdkVersion() { return std::string(); }
  virtual int32_t setLogDirPath(const std::string& /*path*/) { return -1; }
  virtual void setH5CompatibleMode(bool /*enable*/) {}
  virtual bool getH5CompatibleMode() { return false; }
  virtual void uploadLog() {}
  virtual std::string getErrorDescription(int64_t /*code*/) { return std::string(); }
};

// The implementation this build ships: no engine.
class QivRtcEngineImplSimu : public QivRtcEngine {
 public:
  static QivRtcEngineClass& engineClass();
};

// The engine's own log entry: writes "file:message" (the file's last path component) to the
// kit's log; level, function, line and tag are not used. Nothing is written without a format.
class QivRtcLog {
 public:
  static void log(uint64_t level, const char* file, const char* func, int32_t line, const char* tag,
                  const char* format, ...) __attribute__((format(printf, 6, 7)));
};

#endif  // RTC_ENGINE_QIV_RTC_ENGINE_H_
