// Records of the real-time-communication engine: credentials, canvases, audio and video
// configurations, media samples, statistics and live-transcoding parameters. Plain data with
// the engine's defaults; none of them locks except QivRtcChannelRelayConfiguration.
#ifndef RTC_ENGINE_QIV_RTC_RECORDS_H_
#define RTC_ENGINE_QIV_RTC_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A width and height in points or pixels.
struct QivRtcSize {
  double width = 0;
  double height = 0;
};

struct QivRtcRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// A picture handed out by the engine (snapshots): rows of RGBA bytes.
struct QivRtcImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerRow = 0;
  std::vector<uint8_t> pixels;
};

struct QivRtcAuthInfo {
  std::string channelId;
  std::string userId;
  std::string appId;
  std::string nonce;
  std::string token;
  std::string session;
  std::string role;
  std::vector<std::string> gslb;
  std::vector<std::string> agent;
  int64_t timestamp = 0;
};

// Where and how a user's video is drawn. `view` is the host's view, not owned.
struct QivVideoCanvas {
  void* view = nullptr;
  uint64_t renderMode = 0;
  int64_t mirrorMode = 0;
  int32_t backgroundColor = 0;
  int64_t rotationMode = 0;
};

struct QivRtcWatermarkConfig {
  bool visibleInPreview = true;
  QivRtcRect positionInPortraitMode;
  QivRtcRect positionInLandscapeMode;
  float alpha = 1.0f;
  bool normalized = false;
};

struct QivRtcAudioFrame {
  int64_t dataPtr = 0;  // address of the samples, valid during the call that hands the frame
  int32_t numOfSamples = 0;
  int32_t bytesPerSample = 0;
  int32_t numOfChannels = 0;
  int32_t samplesPerSec = 0;
};

struct QivRtcAudioFrameObserverConfig {
  int64_t sampleRate = 6;
  int64_t channels = 1;
  int64_t mode = 0;
  int64_t userDefinedInfo = 2;
};

struct QivRtcAudioFileInfo {
  std::string filePath;
  int64_t durationMs = 0;
};

struct QivRtcAudioAccompanyConfig {
  bool onlyLocalPlay = false;
  bool replaceMic = false;
  int32_t loopCycles = -1;  // -1 loops for ever
  int64_t startPosMs = 0;
  int32_t publishVolume = 50;
  int32_t playoutVolume = 50;
};

struct QivRtcAudioEffectConfig {
  bool needPublish = false;
  int32_t loopCycles = -1;
  int64_t startPosMs = 0;
  int32_t publishVolume = 50;
  int32_t playoutVolume = 50;
};

struct QivRtcBeautyConfig {
  float whiteningLevel = 0.4f;
  float smoothnessLevel = 0.5f;
};

struct QivRtcExternalAudioStreamConfig {
  int32_t channels = 1;
  int32_t sampleRate = 48000;
  int32_t playoutVolume = 50;
  int32_t publishVolume = 50;
};

struct QivRtcLocalVideoStats {
  uint64_t track = 0;
  uint32_t target_encode_bitrate = 0;
  uint32_t actual_encode_bitrate = 0;
  uint32_t sent_bitrate = 0;
  uint32_t capture_fps = 0;
  uint32_t sent_fps = 0;
  uint32_t encode_fps = 0;
  uint32_t avg_qp = 0;
};

struct QivRtcRemoteVideoStats {
  std::string userId;
  uint64_t track = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t decode_fps = 0;
  uint32_t render_fps = 0;
  uint32_t frozen_times = 0;
};

struct QivRtcLocalAudioStats {
  uint64_t track = 0;
  uint32_t num_channel = 0;
  uint32_t sent_samplerate = 0;
  uint32_t sent_bitrate = 0;
};

struct QivRtcRemoteAudioStats {
  std::string userId;
  uint64_t track = 0;
  uint32_t quality = 0;
  uint32_t audio_loss_rate = 0;
  uint32_t rcvd_bitrate = 0;
  uint32_t total_frozen_times = 0;
  uint32_t network_transport_delay = 0;
  uint32_t jitter_buffer_delay = 0;
};

// Seventeen unnamed channel statistics, passed by value: eight 64-bit values, two floats,
// seven 64-bit values. Readers name them by position, counting from 1.
struct QivRtcChannelStats {
  int64_t v1 = 0, v2 = 0, v3 = 0, v4 = 0, v5 = 0, v6 = 0, v7 = 0, v8 = 0;
  float v9 = 0, v10 = 0;
  int64_t v11 = 0, v12 = 0, v13 = 0, v14 = 0, v15 = 0, v16 = 0, v17 = 0;
};

struct QivRtcVideoDataSample {
  int64_t format = 0;
  int64_t type = 0;
  void* pixelBuffer = nullptr;  // the platform pixel buffer, not owned
  int64_t dataPtr = 0;
  int64_t dataYPtr = 0;
  int64_t dataUPtr = 0;
  int64_t dataVPtr = 0;
  int64_t dataLength = 0;
  int32_t strideY = 0;
  int32_t strideU = 0;
  int32_t strideV = 0;
  int32_t stride = 0;
  int32_t height = 0;
  int32_t width = 0;
  int32_t rotation = 0;
  int64_t timeStamp = 0;
  int32_t encodeCostMs = 0;
};

struct QivRtcUserVolumeInfo {
  std::string uid;
  bool speech_state = false;
  int32_t volume = 0;
};

struct QivRtcMessage {
  std::string tID;
  std::string contentType;
  std::string content;
};

struct QivRtcMessageResponse {
  int32_t result = 0;
  std::string contentType;
  std::string content;
};

struct QivRtcCameraCapturerConfiguration {
  int64_t preference = 0;
  int64_t cameraDirection = 0;
};

struct QivRtcVideoEncoderConfiguration {
  QivRtcSize dimensions{640, 480};
  int64_t frameRate = 15;
  int64_t bitrate = 0;
  int64_t min_bitrate = 0;
  int64_t keyFrameInterval = 0;
  bool forceStrictKeyFrameInterval = false;
  int64_t mirrorMode = 0;
  int64_t orientationMode = 0;
  int64_t rotationMode = 0;
};

struct QivRtcScreenShareEncoderConfiguration {
  QivRtcSize dimensions{0, 0};
  int64_t frameRate = 5;
  int64_t bitrate = 0;
  int64_t keyFrameInterval = 0;
  bool forceStrictKeyFrameInterval = false;
  int64_t rotationMode = 0;
};

struct QivRtcVideoExternalEncoderParameter {
  int64_t width = 0;
  int64_t height = 0;
  int64_t frame_rate = 0;
  int64_t bitrate_bps = 0;
};

struct QivRtcLiveTranscodingImage {
  std::string url;
  float alpha = 0;
  uint64_t display = 0;
  int32_t x = 0, y = 0, width = 0, height = 0, zOrder = 0;
};

struct QivRtcLiveTranscodingText {
  std::string text;
  int32_t x = 0, y = 0, zOrder = 0;
  uint64_t fontType = 0;
  int32_t fontSize = 0, fontColor = 0;
};

struct QivRtcLiveTranscodingClockWidget {
  int32_t x = 0, y = 0;
  uint64_t fontType = 0;
  int32_t fontSize = 0, fontColor = 0, zOrder = 0;
};

struct QivRtcLiveTranscodingPane {
  int32_t x = 0, y = 0, width = 0, height = 0, zOrder = 0;
  std::string userId;
  uint64_t sourceType = 0;
  uint64_t segmentType = 0;
  std::vector<QivRtcLiveTranscodingImage> images;
  std::vector<QivRtcLiveTranscodingText> texts;
};

struct QivRtcLiveTranscodingEncodeParam {
  int32_t videoWidth = 0, videoHeight = 0, videoFramerate = 0, videoBitrate = 0, videoGop = 0;
  uint64_t audioSamplerate = 0;
  int32_t audioBitrate = 0, audioChannels = 0;
};

struct QivRtcLiveTranscodingSingleParam {
  std::string userId;
  uint64_t streamType = 0;
  uint64_t sourceType = 0;
};

struct QivRtcLiveTranscodingMixParam {
  uint64_t taskProfile = 0;
  std::shared_ptr<QivRtcLiveTranscodingEncodeParam> encodeParam;
  std::vector<QivRtcLiveTranscodingPane> users;
  int32_t backgroundColor = 0;
  std::vector<QivRtcLiveTranscodingImage> backgrounds;
  std::vector<QivRtcLiveTranscodingImage> watermarks;
  std::vector<QivRtcLiveTranscodingClockWidget> clockWidgets;
  uint64_t cropMode = 0;
  uint64_t mediaProcessMode = 0;
};

struct QivRtcLiveTranscodingParam {
  uint64_t mixMode = 0;  // 0 single stream, 1 mix
  std::shared_ptr<QivRtcLiveTranscodingSingleParam> singleParam;
  std::shared_ptr<QivRtcLiveTranscodingMixParam> mixParam;
};

// Destination channels of a channel relay, by channel id. Thread-safe.
class QivRtcChannelRelayConfiguration {
 public:
  void addDestChannelInfoWithChannelId(const std::string& channel_id,
                                       const QivRtcAuthInfo& auth_info);
  void removeDestChannelInfo(const std::string& channel_id);
  void removeAllDestChannelInfo();
  // A copy: later changes of the configuration do not reach it.
  std::map<std::string, QivRtcAuthInfo> destChannelInfos() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, QivRtcAuthInfo> dest_channel_infos_;
};

// A view for remote or local video; nothing in this build sets its properties.
class QivRenderView {
 public:
  uint64_t renderId() const { return 0; }
  int32_t renderWidth() const { return 0; }
  int32_t renderHeight() const { return 0; }
  bool enable_optimization() const { return false; }
};

#endif  // RTC_ENGINE_QIV_RTC_RECORDS_H_
