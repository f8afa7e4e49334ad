// The host's description of a push, handed to MorvoLivePusher at creation: push mode, picture
// size, frame rates, bitrates, audio format, retry policy, camera, mirrors, encoders, stream-mode
// settings, pause and poor-network images, watermarks and report options.
//
// A plain record with defaults: besides them it knows only the resolution presets (which also
// set the bitrates the host has not set itself), the derived push size and the watermark list.
// The pusher shares the object and reads some properties again after creation. Not thread-safe.
#ifndef MORVO_MORVO_LIVE_PUSH_CONFIG_H_
#define MORVO_MORVO_LIVE_PUSH_CONFIG_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "morvo/morvo_export.h"
#include "morvo/morvo_geometry.h"

struct MorvoImage;

enum MorvoLivePushMode : int64_t {
  MorvoLivePushBasicMode = 0,        // the pusher drives its own engine
  MorvoLivePushInteractiveMode = 1,  // every pusher call goes to the interactive pusher
};

// The presets' push sizes, portrait (width x height; the landscape orientations swap them).
// Encoders want sides divisible by 16, so 360P is 368 x 640, 540P 544 x 960 and 1080P
// 1088 x 1920. Camera frames and stream-mode frames of another size are scaled to cover the push
// size and cropped to it; nothing reports that.
//   180P 192 x 320   240P 240 x 320   360P 368 x 640    480P 480 x 640
//   540P 544 x 960   720P 720 x 1280  1080P 1088 x 1920
// InputSize: stream mode pushes the host's frames at their own size.
enum MorvoLivePushResolution : int64_t {
  MorvoLivePushResolution180P = 0,
  MorvoLivePushResolution240P = 1,
  MorvoLivePushResolution360P = 2,
  MorvoLivePushResolution480P = 3,
  MorvoLivePushResolution540P = 4,
  MorvoLivePushResolution720P = 5,
  MorvoLivePushResolution1080P = 6,
  MorvoLivePushResolutionInputSize = 7,  // stream mode: the size of the host's frames
};

enum MorvoLivePushQualityMode : int64_t {
  MorvoLivePushQualityModeQualityFirst = 0,  // engine presets: higher bitrates at 20 fps
  MorvoLivePushQualityModeSmoothFirst = 1,   // engine presets: lower bitrates at 25 fps
  MorvoLivePushQualityModeCustom = 2,        // this record's bitrates
};

enum MorvoLivePushOrientation : int64_t {
  MorvoLivePushOrientationPortrait = 0,
  MorvoLivePushOrientationLandscapeLeft = 1,
  MorvoLivePushOrientationLandscapeRight = 2,
};

enum MorvoLivePushCameraType : int64_t {
  MorvoLivePushCameraTypeBack = 0,
  MorvoLivePushCameraTypeFront = 1,
};

enum MorvoLivePushVideoEncoderMode : int64_t {
  MorvoLivePushVideoEncoderModeHard = 0,  // platform encoder
  MorvoLivePushVideoEncoderModeSoft = 1,  // software H.264 encoder
};

enum MorvoLivePushVideoEncoderCodec : int64_t {
  MorvoLivePushVideoEncoderCodecH264 = 0,
  MorvoLivePushVideoEncoderCodecH265 = 1,
};

// MPEG-4 audio object types.
enum MorvoLivePushAudioEncoderProfile : int64_t {
  MorvoLivePushAudioEncoderProfileAACLC = 2,
  MorvoLivePushAudioEncoderProfileAACLD = 23,
};

enum MorvoLivePushPreviewDisplayMode : int64_t {
  MorvoLivePushPreviewDisplayModeStretch = 0,  // fills the view, distorting
  MorvoLivePushPreviewDisplayModeFit = 1,      // whole picture with bars
  MorvoLivePushPreviewDisplayModeFill = 2,     // fills the view, cropping
};

// Pixel formats of externVideoFormat, the layout of the bytes sendVideoData takes (tightly
// packed rows, planes one after another). The planar YUV formats are 4:2:0 unless named 444;
// J formats are full-range. The texture formats are for the GL input path only.
enum MorvoLivePushVideoFormat : int64_t {
  MorvoLivePushVideoFormatBGR3 = 0,  // 3 bytes per pixel: B, G, R
  MorvoLivePushVideoFormatRGB3 = 1,  // 3 bytes per pixel: R, G, B
  MorvoLivePushVideoFormatBGRA = 2,  // 4 bytes per pixel: B, G, R, A
  MorvoLivePushVideoFormatARGB = 3,  // 4 bytes per pixel, B, G, R, A in memory
  MorvoLivePushVideoFormatABGR = 4,  // 4 bytes per pixel, R, G, B, A in memory
  MorvoLivePushVideoFormatI420 = 5,  // planes Y, U, V
  MorvoLivePushVideoFormatYV12 = 6,  // planes Y, V, U (the default of externVideoFormat)
  MorvoLivePushVideoFormatNV21 = 7,  // plane Y, then interleaved V, U
  MorvoLivePushVideoFormatNV12 = 8,  // plane Y, then interleaved U, V
  MorvoLivePushVideoFormatJ420 = 9,
  MorvoLivePushVideoFormatJ420sp = 10,
  MorvoLivePushVideoFormatJ444 = 11,
  MorvoLivePushVideoFormatI444 = 12,
  MorvoLivePushVideoFormatRGBA = 13,  // 4 bytes per pixel: R, G, B, A
  MorvoLivePushVideoFormatTexture2D = 14,
  MorvoLivePushVideoFormatTextureOES = 15,
};

// Sample formats of externAudioFormat, the samples sendPCMData takes.
enum MorvoLivePushAudioFormat : int64_t {
  MorvoLivePushAudioFormatS16 = 1,  // signed 16-bit, native byte order, channels interleaved
};

// One watermark: an image file placed by fractions of the picture.
struct MorvoLiveWatermark {
  std::string watermarkPath;
  double watermarkCoordX = 0;
  double watermarkCoordY = 0;
  double watermarkWidth = 0;
};

class MORVO_EXPORT MorvoLivePushConfig {
 public:
  static constexpr size_t kMaxWatermarks = 3;

  // init: every property at its default.
  MorvoLivePushConfig() = default;
  // initWithResolution: the defaults, then setResolution(resolution).
  explicit MorvoLivePushConfig(int64_t resolution);

  // Every property back to its default, the three default-bitrate flags set and the watermark
  // list emptied; the two images and businessInfo are kept.
  void setDefaultValue();

  int64_t resolution() const { return resolution_; }
  // Stores the preset and writes its bitrates (for the current livePushMode) into those of
  // target, minimum and initial whose default-bitrate flag is still set.
  void setResolution(int64_t resolution);

  // Each setter stores the value (kbit/s) and clears the matching default-bitrate flag.
  int32_t targetVideoBitrate() const { return targetVideoBitrate_; }
  void setTargetVideoBitrate(int32_t kbps);
  int32_t minVideoBitrate() const { return minVideoBitrate_; }
  void setMinVideoBitrate(int32_t kbps);
  int32_t initialVideoBitrate() const { return initialVideoBitrate_; }
  void setInitialVideoBitrate(int32_t kbps);

  // The preset's size (192 x 320 outside the presets), or sampleBufferSize in stream mode when
  // enableExternSampleBufferSize is set; width and height swapped for the landscape
  // orientations.
  MorvoSize getPushResolution() const;

  // Appends a watermark while fewer than kMaxWatermarks are set; an empty path or a further
  // watermark is dropped without a message.
  void addWatermarkWithPath(const std::string& path, double x, double y, double width);
  // Replaces, in place, every watermark with this path.
  void updateWatermarkWithPath(const std::string& path, double x, double y, double width);
  // Removes every watermark with this path.
  void removeWatermarkWithPath(const std::string& path);
  // A copy of the watermark list.
  std::vector<MorvoLiveWatermark> getAllWatermarks() const { return watermarkArray; }

  std::vector<MorvoLiveWatermark> watermarkArray;
  // While set, setResolution writes the preset's target, minimum and initial bitrate.
  bool needSetTargetBiterateDefaultValue = true;
  bool needSetMinBiterateDefaultValue = true;
  bool needSetInitBiterateDefaultValue = true;
  int64_t livePushMode = MorvoLivePushBasicMode;  // also selects the presets' bitrates
  int64_t qualityMode = MorvoLivePushQualityModeQualityFirst;
  bool enableAutoBitrate = true;  // adapt the bitrate between minimum and target
  bool enableAutoResolution = false;
  bool enableNarrowbandAndHDForScreenPusher = true;  // stream mode: sharpen, software encoder
  int64_t fps = 20;
  int64_t minFps = 8;         // lowest rate the engine's adaptation may use
  int32_t audioBitrate = 64;  // kbit/s
  int64_t audioSampleRate = 48000;
  int64_t audioChannel = 1;
  int64_t audioScene = 1;      // 0, 1 or 2
  int64_t videoEncodeGop = 2;  // key-frame interval in seconds
  int32_t connectRetryCount = 5;
  float connectRetryInterval = 1000;  // ms
  int32_t sendDataTimeout = 3000;     // ms
  int64_t orientation = MorvoLivePushOrientationPortrait;
  int64_t cameraType = MorvoLivePushCameraTypeFront;
  bool pushMirror = false;
  bool previewMirror = false;
  bool audioOnly = false;
  bool videoOnly = false;
  bool autoFocus = true;
  bool usePelmorPlayerForBGM = false;
  std::shared_ptr<MorvoImage> pauseImg;        // pushed while paused
  std::shared_ptr<MorvoImage> networkPoorImg;  // pushed while the network is poor
  bool flash = false;
  int64_t videoEncoderMode = MorvoLivePushVideoEncoderModeHard;
  int64_t videoHardEncoderCodec = MorvoLivePushVideoEncoderCodecH264;
  bool openBFrame = false;  // used only for "rtmp" URLs
  int64_t audioEncoderProfile = MorvoLivePushAudioEncoderProfileAACLC;
  int64_t audioSessionOperationRestriction = 0;  // bit set; 0 restricts nothing
  int64_t audioEncoderMode = 1;                  // shown in the debug information only
  // Stream mode: the host supplies the main video (and audio) instead of the camera.
  bool externMainStream = false;
  int64_t externVideoFormat = MorvoLivePushVideoFormatYV12;
  int64_t externAudioFormat = MorvoLivePushAudioFormatS16;
  bool audioFromExternal = true;  // NO: the engine also runs its own audio device
  MorvoSize sampleBufferSize;
  bool enableExternSampleBufferSize = false;
  int64_t previewDisplayMode = MorvoLivePushPreviewDisplayModeFit;
  bool requireGLSharedContext = false;
  std::map<std::string, std::string> businessInfo;  // a non-empty "traceId" goes into reports
  int64_t monitorLevel = 0;  // anything but 0 suppresses the bitrate-change report

 private:
  int64_t resolution_ = MorvoLivePushResolution540P;
  int32_t targetVideoBitrate_ = 800;
  int32_t minVideoBitrate_ = 200;
  int32_t initialVideoBitrate_ = 800;
};

#endif  // MORVO_MORVO_LIVE_PUSH_CONFIG_H_
