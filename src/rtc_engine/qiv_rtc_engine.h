// The real-time-communication engine: the class the interactive mode drives, its delegate
// interfaces and the class operations that make an engine.
//
// The build ships the placeholder QivRtcEngineImplSimu, which makes no engine: its
// sharedInstance answers null, so no channel is joined and no callback arrives. Every instance
// operation of QivRtcEngine has the placeholder's body (0, false, empty or nothing; screen
// sharing refuses with -1, the connection status is 5, the camera direction -1); a working
// engine derives from QivRtcEngine and overrides what it does. Tests install their own class
// operations (and with them a fake engine) through SetEngineClassForTesting.
//
// Threads: the engine decides on which thread it calls its delegates.
#ifndef RTC_ENGINE_QIV_RTC_ENGINE_H_
#define RTC_ENGINE_QIV_RTC_ENGINE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtc_engine/qiv_rtc_records.h"

// Engine callbacks; every method is optional (empty by default, or the neutral answer).
class QivRtcEngineDelegate {
 public:
  virtual ~QivRtcEngineDelegate() = default;
  // Channel and connection.
  virtual void onJoinChannelResult(int32_t /*result*/, const std::string& /*channel*/,
                                   int32_t /*elapsed*/) {}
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
  virtual void onUpdateRoleNotifyWithOldRole(int64_t /*old_role*/, int64_t /*new_role*/) {}
  virtual void onAuthInfoWillExpire() {}
  virtual void onAuthInfoExpired() {}
  virtual void onOccurWarning(int32_t /*warn*/, const std::string& /*message*/) {}
  virtual void onOccurError(int32_t /*error*/, const std::string& /*message*/) {}
  virtual void onPerformanceLow() {}
  virtual void onPerformanceRecovery() {}
  virtual void onLastmileDetectResultWithQuality(int64_t /*quality*/) {}
  virtual void onCalledApiExecuted(int32_t /*error*/, const std::string& /*api*/,
                                   const std::string& /*result*/) {}
  virtual void onAudioRouteChanged(int64_t /*routing*/) {}
  // Local publishing.
  virtual void onAudioPublishStateChanged(int64_t /*old_state*/, int64_t /*new_state*/,
                                          int64_t /*elapsed*/, const std::string& /*channel*/) {}
  virtual void onVideoPublishStateChanged(int64_t /*old_state*/, int64_t /*new_state*/,
                                          int64_t /*elapsed*/, const std::string& /*channel*/) {}
  virtual void onDualStreamPublishStateChanged(int64_t /*old_state*/, int64_t /*new_state*/,
                                               int64_t /*elapsed*/,
                                               const std::string& /*channel*/) {}
  virtual void onScreenSharePublishStateChanged(int64_t /*old_state*/, int64_t /*new_state*/,
                                                int64_t /*elapsed*/,
                                                const std::string& /*channel*/) {}
  virtual void onPublishStaticVideoFrame(int64_t /*video_track*/, bool /*is_static_frame*/) {}
  virtual void onFirstAudioPacketSentWithTimecost(int32_t /*time_cost*/) {}
  virtual void onFirstVideoPacketSentWithVideoTrack(int64_t /*video_track*/,
                                                    int32_t /*time_cost*/) {}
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
  virtual void onScreenShareSubscribeStateChanged(const std::string& /*uid*/, int64_t /*old_state*/,
                                                  int64_t /*new_state*/, int64_t /*elapsed*/,
                                                  const std::string& /*channel*/) {}
  virtual void onSubscribeStreamTypeChanged(const std::string& /*uid*/, int64_t /*old_type*/,
                                            int64_t /*new_type*/, int64_t /*elapsed*/,
                                            const std::string& /*channel*/) {}
  virtual void onFirstVideoFrameReceivedWithUid(const std::string& /*uid*/, int64_t /*video_track*/,
                                                int32_t /*time_cost*/) {}
  virtual void onFirstAudioPacketReceivedWithUid(const std::string& /*uid*/,
                                                 int32_t /*time_cost*/) {}
  virtual void onFirstVideoPacketReceivedWithUid(const std::string& /*uid*/,
                                                 int64_t /*video_track*/, int32_t /*time_cost*/) {}
  virtual void onFirstRemoteAudioDecodedWithUid(const std::string& /*uid*/, int32_t /*elapsed*/) {}
  virtual void onFirstRemoteVideoFrameDrawn(const std::string& /*uid*/, int64_t /*video_track*/,
                                            int32_t /*width*/, int32_t /*height*/,
                                            int32_t /*elapsed*/) {}
  virtual void onUserAudioMuted(const std::string& /*uid*/, bool /*muted*/) {}
  virtual void onUserVideoMuted(const std::string& /*uid*/, bool /*muted*/) {}
  virtual void onUserVideoEnabled(const std::string& /*uid*/, bool /*enabled*/) {}
  virtual void onUserAudioInterruptedBegin(const std::string& /*uid*/) {}
  virtual void onUserAudioInterruptedEnded(const std::string& /*uid*/) {}
  virtual void onUserWillResignActive(const std::string& /*uid*/) {}
  virtual void onUserWillBecomeActive(const std::string& /*uid*/) {}
  virtual void onRemoteVideoChanged(const std::string& /*uid*/, int64_t /*track_type*/,
                                    int64_t /*state*/, int64_t /*reason*/) {}
  virtual void onVideoResolutionChanged(const std::string& /*uid*/, int64_t /*video_track*/,
                                        int32_t /*width*/, int32_t /*height*/) {}
  // Local video and frame observation.
  virtual void onFirstLocalVideoFrameDrawn(int32_t /*width*/, int32_t /*height*/,
                                           int32_t /*elapsed*/) {}
  virtual bool onGetIfUserFetchObserverData() { return false; }
  virtual int64_t onGetVideoFormatPreference() { return 0; }
  virtual int64_t onGetVideoAlignment() { return 0; }
  // Where captured frames are observed; 1 after capture.
  virtual int64_t onGetVideoObservedFramePosition() { return 0; }
  virtual bool onGetObserverDataMirrorApplied() { return false; }
  virtual bool onGetSmoothRenderingEnabled() { return false; }
  virtual bool onCaptureVideoSample(int64_t /*source*/, const QivRtcVideoDataSample& /*sample*/) {
    return false;
  }
  virtual bool onPreEncodeVideoSample(int64_t /*source*/, const QivRtcVideoDataSample& /*sample*/) {
    return false;
  }
  virtual bool onRemoteVideoSample(const std::string& /*uid*/, int64_t /*source*/,
                                   const QivRtcVideoDataSample& /*sample*/) {
    return false;
  }
  virtual int32_t onTextureCreate(int32_t /*context*/) { return 0; }
  virtual int32_t onTextureUpdate(int32_t /*texture_id*/, int32_t /*width*/, int32_t /*height*/,
                                  const QivRtcVideoDataSample& /*sample*/) {
    return 0;
  }
  virtual void onTextureDestory() {}
  virtual void onSnapshotComplete(const std::string& /*uid*/, int64_t /*video_track*/,
                                  std::shared_ptr<QivRtcImage> /*image*/, bool /*success*/) {}
  virtual void onRequestVideoExternalEncoderParameter(
      int64_t /*video_track*/, const QivRtcVideoExternalEncoderParameter& /*parameter*/) {}
  virtual void onRequestVideoExternalEncoderFrame(int64_t /*video_track*/, int64_t /*frame_type*/) {
  }
  // Audio.
  virtual void onAudioVolumeCallback(const std::vector<QivRtcUserVolumeInfo>& /*volumes*/,
                                     int32_t /*total_volume*/) {}
  virtual void onActiveSpeaker(const std::string& /*uid*/) {}
  virtual void onAudioAccompanyStateChanged(int64_t /*state*/, int64_t /*error_code*/) {}
  virtual void onAudioFileInfo(const QivRtcAudioFileInfo& /*info*/, int64_t /*error_code*/) {}
  virtual void onRemoteAudioAccompanyStarted(const std::string& /*uid*/) {}
  virtual void onRemoteAudioAccompanyFinished(const std::string& /*uid*/) {}
  virtual void onAudioEffectFinished(int32_t /*sound_id*/) {}
  virtual void onMediaRecordEvent(int32_t /*event*/, const std::string& /*file_path*/) {}
  // Statistics.
  virtual void onRtcStats(QivRtcChannelStats /*stats*/) {}
  virtual void onRtcLocalVideoStats(std::shared_ptr<QivRtcLocalVideoStats> /*stats*/) {}
  virtual void onRtcRemoteVideoStats(std::shared_ptr<QivRtcRemoteVideoStats> /*stats*/) {}
  virtual void onRtcLocalAudioStats(std::shared_ptr<QivRtcLocalAudioStats> /*stats*/) {}
  virtual void onRtcRemoteAudioStats(std::shared_ptr<QivRtcRemoteAudioStats> /*stats*/) {}
  // Live streaming, relay and messages.
  virtual void onPublishLiveStreamStateChanged(const std::string& /*url*/, uint64_t /*state*/,
                                               int64_t /*err_code*/) {}
  virtual void onPublishLiveStreamStateChangedWithTaskId(const std::string& /*task_id*/,
                                                         uint64_t /*state*/, int64_t /*err_code*/) {
  }
  virtual void onPublishTaskStateChanged(const std::string& /*url*/, int64_t /*state*/) {}
  virtual void onPublishTaskStateChangedWithTaskId(const std::string& /*task_id*/,
                                                   int64_t /*state*/) {}
  virtual void onChannelRelayStateChanged(int32_t /*state*/, int32_t /*code*/,
                                          const std::string& /*message*/) {}
  virtual void onChannelRelayEvent(int32_t /*event*/) {}
  virtual void onMediaExtensionMsgReceived(const std::string& /*uid*/,
                                           const std::vector<uint8_t>& /*message*/) {}
  virtual void onDownlinkMessageNotify(const QivRtcMessage& /*message*/) {}
  virtual void onUplinkMessageResponse(const QivRtcMessageResponse& /*response*/) {}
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
// The completion of a join that reports the time it took instead of the user id.
using QivRtcJoinElapsedResult =
    std::function<void(int32_t error, const std::string& channel, int32_t elapsed)>;
// The completion of a live-streaming start: error code (0 success).
using QivRtcLiveStreamingResult = std::function<void(int32_t error)>;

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
                              QivRtcJoinElapsedResult /*on_result*/) {
    return 0;
  }
  virtual int32_t joinChannel(const QivRtcAuthInfo& /*auth*/, const std::string& /*name*/,
                              QivRtcJoinResult /*on_result*/) {
    return 0;
  }
  virtual int32_t leaveChannel() { return 0; }
  virtual int32_t switchChannel(const QivRtcAuthInfo& /*auth*/) { return 0; }
  virtual int32_t refreshAuthInfo(const QivRtcAuthInfo& /*auth*/) { return 0; }
  virtual bool isInCall() { return false; }
  // A user's details by key; empty when the user is unknown.
  virtual std::map<std::string, std::string> getUserInfo(const std::string& /*uid*/) { return {}; }
  virtual std::vector<std::string> getOnlineRemoteUsers() { return {}; }
  virtual bool isUserOnline(const std::string& /*uid*/) { return false; }
  virtual int64_t getCurrentConnectionStatus() { return 5; }
  virtual int32_t setParameter(const std::string& /*param*/) { return 0; }
  virtual std::string getParameter(const std::string& /*param*/) { return std::string(); }
  virtual void setLogLevel(int64_t /*level*/) {}
  virtual int32_t enableDelegateMainQueue(bool /*enable*/) { return 0; }
  // The queue the delegates are called on (the platform's queue handle, not owned).
  virtual int32_t setDelegateQueue(void* /*queue*/) { return 0; }
  // A further channel with its own delegate; null when none can be made.
  virtual std::shared_ptr<QivRtcEngine> createChannelWithDelegate(
      QivRtcEngineDelegate* /*delegate*/, const std::string& /*extras*/) {
    return nullptr;
  }
  virtual void destroyChannel() {}
  virtual int32_t showDebugView(void* /*view*/, int64_t /*show_type*/, const std::string& /*uid*/) {
    return 0;
  }
  virtual int32_t enableEncryption(bool /*enable*/) { return 0; }
  virtual void postFeedbackWithUid(const std::string& /*uid*/, const std::string& /*channel_id*/,
                                   const std::string& /*description*/, int64_t /*type*/,
                                   int64_t /*time_stamp*/) {}
  virtual int32_t startLastmileDetect() { return 0; }
  virtual int32_t stopLastmileDetect() { return 0; }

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
  virtual void registerLocalVideoTexture() {}
  virtual void unregisterLocalVideoTexture() {}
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
  // The picture published instead of the camera; null publishes the camera again.
  virtual int32_t setPublishImage(const QivRtcImage* /*image*/) { return 0; }
  virtual bool isBeautifierAvailable() { return false; }
  virtual bool isBeautifierEnabled() { return false; }
  virtual int32_t setBeautyEffect(bool /*enable*/, const QivRtcBeautyConfig& /*config*/) {
    return 0;
  }
  virtual int32_t snapshotVideo(const std::string& /*uid*/, uint64_t /*type*/) { return 0; }
  virtual void setPublishVideoStreamAttribute(uint64_t /*track*/, const std::string& /*attr*/) {}
  virtual int32_t enableBackgroundExchange(bool /*enable*/, const std::string& /*image_path*/,
                                           int64_t /*scale_mode*/) {
    return 0;
  }
  virtual int32_t enableBackgroundBlur(bool /*enable*/, int64_t /*blur_degree*/) { return 0; }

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
  virtual int32_t setRemoteVideoStreamType(const std::string& /*uid*/, int64_t /*type*/) {
    return 0;
  }
  virtual int32_t setRemoteDefaultVideoStreamType(int64_t /*type*/) { return 0; }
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
  virtual int32_t muteLocalMic(bool /*mute*/) { return 0; }
  virtual int32_t muteLocalMic(bool /*mute*/, int64_t /*mode*/) { return 0; }
  virtual int32_t enableSpeakerphone(bool /*enable*/) { return 0; }
  virtual bool isEnableSpeakerphone() { return false; }
  virtual int32_t setRecordingVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t setPlayoutVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t setAudioProfile(int64_t /*profile*/, int64_t /*scene*/) { return 0; }
  virtual int32_t setAudioSessionOperationRestriction(int64_t /*restriction*/) { return 0; }
  virtual int32_t setDeviceVolumeType(int64_t /*type*/) { return 0; }
  virtual void startAudioCapture() {}
  // keep_alive: the microphone stays open after the channel is left.
  virtual void startAudioCapture(bool /*keep_alive*/) {}
  virtual void stopAudioCapture() {}
  virtual void startAudioPlayer() {}
  virtual void stopAudioPlayer() {}
  virtual int32_t enableAudioDTX(bool /*enable*/) { return 0; }
  virtual int32_t enableAudioAMD(bool /*enable*/) { return 0; }
  virtual int32_t startIntelligentDenoise() { return 0; }
  virtual void stopIntelligentDenoise() {}
  virtual int32_t enableMusicMode(bool /*enable*/) { return 0; }
  virtual int32_t enableAudioVolumeIndication(int32_t /*interval_ms*/, int32_t /*smooth*/,
                                              int32_t /*report_vad*/) {
    return 0;
  }
  virtual int32_t setVolumeCallbackIntervalMs(int32_t /*interval_ms*/, int32_t /*smooth*/,
                                              int32_t /*report_vad*/) {
    return 0;
  }
  virtual int32_t enableEarBack(bool /*enable*/) { return 0; }
  virtual int32_t setEarBackVolume(int32_t /*volume*/) { return 0; }

  // Frame observers. The get* calls fill the sample and answer whether one was there.
  virtual int32_t registerAudioFrameObserver(QivRtcAudioFrameDelegate* /*observer*/) { return 0; }
  virtual int32_t enableAudioFrameObserver(bool /*enable*/, int64_t /*source*/,
                                           const QivRtcAudioFrameObserverConfig* /*config*/) {
    return 0;
  }
  virtual void registerVideoSampleObserver() {}
  virtual void unregisterVideoSampleObserver() {}
  virtual bool getVideoCaptureData(int64_t /*source*/, QivRtcVideoDataSample* /*sample*/) {
    return false;
  }
  virtual bool getVideoPreEncoderData(int64_t /*source*/, QivRtcVideoDataSample* /*sample*/) {
    return false;
  }
  virtual bool getVideoRenderData(const std::string& /*uid*/, uint64_t /*video_track*/,
                                  QivRtcVideoDataSample* /*sample*/) {
    return false;
  }

  // External sources. Raw audio is interleaved 16-bit samples, not owned.
  virtual int32_t setExternalVideoSource(bool /*enable*/, bool /*use_texture*/,
                                         int64_t /*source_type*/, int64_t /*render_mode*/) {
    return 0;
  }
  virtual int32_t pushExternalVideoFrame(const QivRtcVideoDataSample& /*frame*/,
                                         int64_t /*source_type*/) {
    return 0;
  }
  virtual int32_t setExternalAudioSource(bool /*enable*/, int32_t /*sample_rate*/,
                                         int32_t /*channels*/) {
    return 0;
  }
  virtual int32_t pushExternalAudioFrameRawData(const void* /*data*/, int64_t /*samples*/,
                                                int64_t /*timestamp*/) {
    return 0;
  }
  virtual int32_t setExternalAudioVolume(int32_t /*volume*/) { return 0; }
  virtual int32_t getExternalAudioVolume() { return 0; }
  virtual int32_t setMixedWithMic(bool /*mixed*/) { return 0; }
  virtual int32_t setExteranlAudioRender(bool /*enable*/, int32_t /*sample_rate*/,
                                         int32_t /*channels*/) {
    return 0;
  }
  virtual int32_t setExternalImageData(const QivRtcVideoDataSample& /*sample*/,
                                       int64_t /*source_type*/) {
    return 0;
  }
  virtual int32_t pushExternalAudioRenderRawData(const void* /*data*/, int64_t /*sample_length*/,
                                                 int32_t /*sample_rate*/, int32_t /*channels*/,
                                                 int64_t /*timestamp*/) {
    return 0;
  }
  // Answers the new stream's id.
  virtual int32_t addExternalAudioStream(const QivRtcExternalAudioStreamConfig& /*config*/) {
    return 0;
  }
  virtual int32_t pushExternalAudioStream(int32_t /*stream_id*/,
                                          const QivRtcAudioFrame& /*frame*/) {
    return 0;
  }
  virtual int32_t setExternalAudioStreamPlayoutVolume(int32_t /*stream_id*/, int32_t /*volume*/) {
    return 0;
  }
  virtual int32_t getExternalAudioStreamPlayoutVolume(int32_t /*stream_id*/) { return 0; }
  virtual int32_t setExternalAudioStreamPublishVolume(int32_t /*stream_id*/, int32_t /*volume*/) {
    return 0;
  }
  virtual int32_t getExternalAudioStreamPublishVolume(int32_t /*stream_id*/) { return 0; }
  virtual int32_t removeExternalAudioStream(int32_t /*stream_id*/) { return 0; }

  // Voice effects.
  virtual int32_t setAudioEffectVoiceChangerMode(int64_t /*mode*/) { return 0; }
  virtual int32_t setAudioEffectPitchValue(double /*value*/) { return 0; }
  virtual int32_t setAudioEffectReverbMode(int64_t /*mode*/) { return 0; }
  virtual int32_t setAudioEffectBeautifyMode(int64_t /*mode*/) { return 0; }
  virtual int32_t setAudioEffectReverbParamType(int64_t /*type*/, float /*value*/) { return 0; }
  virtual int32_t setAudioEffectEqualizationParam(int64_t /*band*/, float /*gain*/) { return 0; }

  // Accompaniment. getAudioFileInfo answers through onAudioFileInfo.
  virtual int32_t getAudioFileInfo(const std::string& /*path*/) { return 0; }
  virtual int32_t startAudioAccompanyWithFile(const std::string& /*path*/,
                                              const QivRtcAudioAccompanyConfig& /*config*/) {
    return 0;
  }
  virtual int32_t stopAudioAccompany() { return 0; }
  virtual int32_t setAudioAccompanyVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t setAudioAccompanyPublishVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t getAudioAccompanyPublishVolume() { return 0; }
  virtual int32_t setAudioAccompanyPlayoutVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t getAudioAccompanyPlayoutVolume() { return 0; }
  virtual int32_t pauseAudioAccompany() { return 0; }
  virtual int32_t resumeAudioAccompany() { return 0; }
  virtual int32_t getAudioAccompanyDuration() { return 0; }
  virtual int32_t getAudioAccompanyCurrentPosition() { return 0; }
  virtual int32_t setAudioAccompanyPosition(int32_t /*position_ms*/) { return 0; }

  // Sound effects, by the caller's sound id.
  virtual int32_t preloadAudioEffectWithSoundId(int64_t /*sound_id*/,
                                                const std::string& /*file_path*/) {
    return 0;
  }
  virtual int32_t unloadAudioEffectWithSoundId(int64_t /*sound_id*/) { return 0; }
  virtual int32_t playAudioEffectWithSoundId(int64_t /*sound_id*/, const std::string& /*file_path*/,
                                             const QivRtcAudioEffectConfig& /*config*/) {
    return 0;
  }
  virtual int32_t stopAudioEffectWithSoundId(int64_t /*sound_id*/) { return 0; }
  virtual int32_t stopAllAudioEffects() { return 0; }
  virtual int32_t setAudioEffectPublishVolumeWithSoundId(int64_t /*sound_id*/, int64_t /*volume*/) {
    return 0;
  }
  virtual int32_t getAudioEffectPublishVolumeWithSoundId(int64_t /*sound_id*/) { return 0; }
  virtual int32_t setAudioEffectPlayoutVolumeWithSoundId(int64_t /*sound_id*/, int64_t /*volume*/) {
    return 0;
  }
  virtual int32_t getAudioEffectPlayoutVolumeWithSoundId(int64_t /*sound_id*/) { return 0; }
  virtual int32_t setAllAudioEffectsPlayoutVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t setAllAudioEffectsPublishVolume(int64_t /*volume*/) { return 0; }
  virtual int32_t pauseAudioEffectWithSoundId(int64_t /*sound_id*/) { return 0; }
  virtual int32_t pauseAllAudioEffects() { return 0; }
  virtual int32_t resumeAudioEffectWithSoundId(int64_t /*sound_id*/) { return 0; }
  virtual int32_t resumeAllAudioEffects() { return 0; }

  // Recording. The audio and video settings are the engine's own (not owned; null: defaults).
  virtual bool startRecord(int64_t /*record_type*/, int64_t /*record_format*/,
                           const std::string& /*file_path*/, const void* /*audio_config*/,
                           const void* /*video_config*/) {
    return false;
  }
  virtual void stopRecord() {}

  // Live streaming and transcoding.
  virtual void startLiveStreamingWithAuthInfo(const QivRtcAuthInfo& /*auth*/,
                                              QivRtcLiveStreamingResult /*on_result*/) {}
  virtual int32_t stopLiveStreaming() { return 0; }
  virtual int32_t setLiveStreamingViewConfig(const QivVideoCanvas* /*canvas*/) { return 0; }
  virtual int32_t startPublishLiveStreamWithURL(const std::string& /*url*/,
                                                const QivRtcLiveTranscodingParam& /*param*/) {
    return 0;
  }
  virtual int32_t updatePublishLiveStreamWithURL(const std::string& /*url*/,
                                                 const QivRtcLiveTranscodingParam& /*param*/) {
    return 0;
  }
  virtual int32_t updatePublishLiveStreamWithTaskId(const std::string& /*task_id*/,
                                                    const QivRtcLiveTranscodingParam& /*param*/) {
    return 0;
  }
  virtual int32_t stopPublishLiveStreamWithURL(const std::string& /*url*/) { return 0; }
  virtual int32_t stopPublishLiveStreamWithTaskId(const std::string& /*task_id*/) { return 0; }
  virtual uint64_t GetPublishLiveStreamStateWithURL(const std::string& /*url*/) { return 0; }
  virtual uint64_t GetPublishLiveStreamStateWithTaskId(const std::string& /*task_id*/) { return 0; }

  // Channel relay.
  virtual int32_t startChannelRelay(const QivRtcChannelRelayConfiguration& /*config*/) { return 0; }
  virtual int32_t updateChannelRelay(const QivRtcChannelRelayConfiguration& /*config*/) {
    return 0;
  }
  virtual int32_t stopChannelRelay() { return 0; }

  // Messages.
  virtual int32_t sendMediaExtensionMsg(const std::vector<uint8_t>& /*data*/,
                                        int32_t /*repeat_count*/) {
    return 0;
  }
  virtual int32_t sendDownlinkMessageResponse(const QivRtcMessageResponse& /*response*/) {
    return 0;
  }
  virtual int32_t sendUplinkMessage(const QivRtcMessage& /*message*/) { return 0; }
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
