// The contract every video encoder fulfils: the abstract encoder, its factory and output
// callback, the format and settings records, options and life events. Encoders deliver
// Annex B access units (00 00 00 01 before each NAL unit) through the callback, on the
// calling thread (software) or on the platform encoder's output thread (hardware). An
// encoder itself is not thread-safe: one queue calls everything but the callback.
#ifndef COMMON_VIDEO_VIDEO_ENCODER_VIDEO_ENCODER_H_
#define COMMON_VIDEO_VIDEO_ENCODER_VIDEO_ENCODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace avbase {

class VideoFrame;
class EncodedVideoFrame;

// Codec types (also the codec of an encoded frame).
constexpr int32_t kVideoCodecH264 = 3;
constexpr int32_t kVideoCodecHevc = 4;

// Implementation types.
constexpr int32_t kVideoEncoderSoftware = 0;
constexpr int32_t kVideoEncoderHardware = 1;

// Requested frame type, the argument of Encode.
constexpr int32_t kVideoFrameRequestKey = 1;
constexpr int32_t kVideoFrameRequestNormal = 2;

// Encoded frame types; every value other than key and information is a non-key frame.
constexpr int32_t kEncodedFrameKey = 1;
constexpr int32_t kEncodedFrameDelta = 2;
constexpr int32_t kEncodedFrameInfo = 3;  // only the parameter sets, split off a key frame

// Raw-frame storage types an encoder may accept.
constexpr int32_t kVideoInputI420 = 0;
constexpr int32_t kVideoInputPixelBuffer = 15;

// HEVC profiles.
constexpr int32_t kHevcProfileMain = 1;
constexpr int32_t kHevcProfileMain10 = 2;

// Results of the encoders.
constexpr int32_t kVideoEncoderOk = 0;
constexpr int32_t kVideoEncoderError = -1;  // no encoder or a failed picture
constexpr int32_t kVideoEncoderErrInvalidArgs = -4;
constexpr int32_t kVideoEncoderErrNoInstance = -7;         // no encoder instance or callback
constexpr int32_t kVideoEncoderErrHardwareFallback = -13;  // stay on the software encoder

// profile_idc of an H.264 profile index: 1 and 2 baseline (66), 3 main (77), 4 and 5 high
// (100); any other index main.
int32_t H264ProfileIdcForIndex(int32_t profile_index);

// Codec-specific block shared by the format and the settings records.
struct VideoEncoderCodecSpecific {
  int32_t h264_profile = 0;  // profile index, see H264ProfileIdcForIndex
  uint8_t temporal_layers = 1;
  int32_t min_qp = 15;
  int32_t max_qp = 45;
  bool standard_stream = true;  // off: the software encoder may use non-standard tools
  int32_t hevc_profile = 0;
};

// Parameter keys of VideoEncoderFormat.
extern const char kVideoEncoderParamStreamLabel[];      // "stream_label"
extern const char kVideoEncoderParamSsrc[];             // "ssrc"
extern const char kVideoEncoderParamH264InfiniteGop[];  // "h264_infinite_gop"
extern const char kVideoEncoderParamEnableDynamic[];    // "enable_dynamic"

struct VideoEncoderFormat {
  int32_t codec_type = 0;
  VideoEncoderCodecSpecific specific;
  int32_t implementation_type = kVideoEncoderSoftware;  // the implementation asked for
  std::map<std::string, std::string> parameters;
};

struct VideoEncoderSettings {
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t target_bitrate_kbps = 0;
  uint32_t max_bitrate_kbps = 0;
  uint16_t max_framerate = 0;
  uint32_t key_frame_interval = 0;   // seconds
  bool periodic_key_frames = false;  // decided by the generic encoder in mode 0
  uint32_t key_frame_interval_ms = 0;
  bool b_frames = false;
  uint8_t thread_count = 0;
  int32_t content_type = 0;  // 0 camera, 1 screen
  bool switch_to_software_in_background = false;
  int32_t codec_type = 0;
  VideoEncoderCodecSpecific specific;
};

// Option ids.
enum VideoEncoderOptionId : int32_t {
  kVideoEncoderOptionQpLimits = 0,
  kVideoEncoderOptionStandardStreamScreen = 1,
  kVideoEncoderOptionStandardStreamCamera = 2,
  kVideoEncoderOptionHardwareOnly = 3,
  kVideoEncoderOptionImplementation = 4,      // get
  kVideoEncoderOptionImplementationName = 5,  // get
  kVideoEncoderOptionWidthAlignment = 6,      // get
  kVideoEncoderOptionSoftwareTuning = 100,
  kVideoEncoderOptionMinHardwareSize = 102,
  kVideoEncoderOptionPreferredImplementation = 200,
  // Set by the dynamic encoder on the encoder it switches to: that encoder's stream starts
  // again, so a key frame requested for its next picture is not held back by the encoders'
  // 600 ms limit on repeated requests (its last key frame began a stream since replaced).
  kVideoEncoderOptionStreamRestart = 300,
};

// One option; booleans travel as 0 or 1. An encoder answers 0 to an id it does not handle
// and leaves the record unchanged.
class VideoEncoderOptionBase {
 public:
  VideoEncoderOptionBase() = default;
  VideoEncoderOptionBase(int32_t option_id, int32_t option_value)
      : id(option_id), value(option_value) {}
  virtual ~VideoEncoderOptionBase() = default;

  int32_t id = 0;
  int32_t value = 0;
  std::string text;
};

// Option 102: the first value is the minimum longer side, the second the minimum shorter side
// of a picture the hardware encoder takes.
class VideoEncoderOptionMinHardwareSize : public VideoEncoderOptionBase {
 public:
  VideoEncoderOptionMinHardwareSize()
      : VideoEncoderOptionBase(kVideoEncoderOptionMinHardwareSize, 0) {}
  int32_t values[4] = {0, 0, 0, 0};
};

// Event types.
enum VideoEncoderEventType : int32_t {
  kVideoEncoderEventCreate = 0,
  kVideoEncoderEventAndroidSurfaceWindowUpdate = 1,
  kVideoEncoderEventDestroy = 2,
  kVideoEncoderEventReconfigure = 3,
  kVideoEncoderEventError = 4,
  kVideoEncoderEventFirstFrame = 5,
  kVideoEncoderEventImpSwitch = 6,
};

// Receivers identify an event by its type and cast to its class. Durations are milliseconds
// of the monotonic clock; fields a raiser does not set stay zero or empty.
class VideoEncoderEventBase {
 public:
  explicit VideoEncoderEventBase(int32_t event_type) : type(event_type) {}
  virtual ~VideoEncoderEventBase() = default;

  int32_t type;
};

class VideoEncoderEventCreate : public VideoEncoderEventBase {
 public:
  VideoEncoderEventCreate() : VideoEncoderEventBase(kVideoEncoderEventCreate) {}
  std::string implementation_name;
  std::string specific_implementation_name;
  int32_t result = 0;
  int32_t cost = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class VideoEncoderAndroidSurfaceWindowUpdate : public VideoEncoderEventBase {
 public:
  VideoEncoderAndroidSurfaceWindowUpdate()
      : VideoEncoderEventBase(kVideoEncoderEventAndroidSurfaceWindowUpdate) {}
  int64_t surface_window = 0;
};

class VideoEncoderEventDestroy : public VideoEncoderEventBase {
 public:
  VideoEncoderEventDestroy() : VideoEncoderEventBase(kVideoEncoderEventDestroy) {}
  std::string implementation_name;
  std::string specific_implementation_name;
  int32_t result = 0;
  int32_t cost = 0;
};

// Reasons of a reconfiguration.
constexpr int32_t kVideoEncoderReconfigureSize = 1;

class VideoEncoderEventReconfigure : public VideoEncoderEventBase {
 public:
  VideoEncoderEventReconfigure() : VideoEncoderEventBase(kVideoEncoderEventReconfigure) {}
  std::string implementation_name;
  std::string specific_implementation_name;
  int32_t reason = 0;
  int32_t old_width = 0;
  int32_t old_height = 0;
  int32_t new_width = 0;
  int32_t new_height = 0;
  int32_t result = 0;
  int32_t cost = 0;
};

class VideoEncoderEventError : public VideoEncoderEventBase {
 public:
  VideoEncoderEventError() : VideoEncoderEventBase(kVideoEncoderEventError) {}
  std::string implementation_name;
  int32_t major_code = 0;  // the implementation's code
  int32_t minor_code = 0;  // the library's or platform's status
  uint32_t ssrc = 0;
  std::string label;
  int32_t direction = 0;
};

class VideoEncodingFirstFrame : public VideoEncoderEventBase {
 public:
  VideoEncodingFirstFrame() : VideoEncoderEventBase(kVideoEncoderEventFirstFrame) {}
  std::string implementation_name;
  std::string specific_implementation_name;
  uint16_t submitted_pictures = 0;  // low 16 bits
  int32_t init_cost = 0;
  int32_t cost = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Directions of an implementation switch.
constexpr int32_t kVideoEncoderSwitchToHardware = 0;
constexpr int32_t kVideoEncoderSwitchToSoftware = 1;

class VideoEncoderEventImpSwitch : public VideoEncoderEventBase {
 public:
  VideoEncoderEventImpSwitch() : VideoEncoderEventBase(kVideoEncoderEventImpSwitch) {}
  int32_t direction = 0;
  bool cached_hardware_encoder = false;
  bool is_fallback = false;
  int32_t result = 0;
  int32_t cost = 0;
};

// Receives every encoded frame and event of an encoder; must be safe to call from the
// encoder's queue and from a hardware encoder's output thread.
class VideoEncoderCallback {
 public:
  virtual ~VideoEncoderCallback() = default;
  // 0 when the frame was taken, -1 without a receiver.
  virtual int32_t OnEncodedImage(std::shared_ptr<EncodedVideoFrame> frame) = 0;
  virtual void OnEncoderEvent(std::shared_ptr<VideoEncoderEventBase> event) = 0;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Mode 0: the caller decides key frames; any other mode: the encoder applies the
  // key-frame interval of the settings. Raises the create event.
  virtual int32_t InitEncode(const VideoEncoderSettings& settings, int32_t mode) = 0;
  // Raises the destroy event.
  virtual int32_t Release() = 0;
  // Not owned; called once, before InitEncode.
  virtual int32_t RegisterEncodeCompleteCallback(VideoEncoderCallback* callback) = 0;
  // `frame_type` is kVideoFrameRequestKey or kVideoFrameRequestNormal.
  virtual int32_t Encode(std::shared_ptr<VideoFrame> frame, int32_t frame_type) = 0;
  // Delivers every picture still held inside the encoder.
  virtual int32_t CompleteFrames() = 0;
  virtual std::vector<int32_t> GetSupportedInputTypes() = 0;
  virtual int32_t SetRates(uint32_t bitrate_bps, uint32_t framerate) = 0;
  virtual int32_t SetOption(std::shared_ptr<VideoEncoderOptionBase> option) = 0;
  virtual int32_t GetOption(std::shared_ptr<VideoEncoderOptionBase> option) = 0;
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  // Null when the factory does not serve the codec type.
  virtual std::unique_ptr<VideoEncoder> CreateVideoEncoder(const VideoEncoderFormat& format) = 0;
  virtual const std::vector<VideoEncoderFormat>& GetSupportedFormats() = 0;
  // Destroys an encoder this factory made; nothing for null.
  virtual void DestroyVideoEncoder(std::unique_ptr<VideoEncoder> encoder) = 0;
};

}  // namespace avbase

#endif  // COMMON_VIDEO_VIDEO_ENCODER_VIDEO_ENCODER_H_
