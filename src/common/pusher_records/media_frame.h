// Raw video frames that travel along plugin links between capture, detect, render, canvas
// and the video encoder. A frame is backed by exactly one of: a block of plane data, a
// platform pixel buffer, or a GL texture name. Frames are always held through a shared
// pointer; once a frame travels nobody changes it.
#ifndef COMMON_PUSHER_RECORDS_MEDIA_FRAME_H_
#define COMMON_PUSHER_RECORDS_MEDIA_FRAME_H_

#include <cstdint>
#include <memory>

#include "core/plugin_data.h"

namespace platform {
class PixelBuffer;
}

namespace avcore {

// Pixel layouts of raw frames in the plugin graph.
enum ImageFormat : int32_t {
  kImageFormatBGR3 = 0,
  kImageFormatRGB3 = 1,
  kImageFormatBGRA = 2,
  kImageFormatARGB = 3,  // bytes B, G, R, A in memory
  kImageFormatABGR = 4,  // bytes R, G, B, A in memory
  kImageFormatI420 = 5,
  kImageFormatYV12 = 6,
  kImageFormatNV21 = 7,
  kImageFormatNV12 = 8,
  kImageFormatJ420 = 9,
  kImageFormatJ420sp = 10,
  kImageFormatJ444 = 11,
  kImageFormatI444 = 12,
  kImageFormatRGBA = 13,
  kImageFormatTexture2D = 14,
  kImageFormatTextureOES = 15,
};

struct ImageFormatPlanes {
  int32_t format;
  int32_t plane_count;
  float width_factors[4];
  float height_factors[4];
};

constexpr int kImageFormatPlaneRows = 14;
extern const ImageFormatPlanes kImageFormatPlaneTable[kImageFormatPlaneRows];

// Plane sizes of a frame of `format`: stride x (height factor x height, rounded up to whole
// rows) for each plane of the format; zeros for formats without a row and for sizes that are
// negative or do not fit 32 bits.
void ComputePlaneSizes(int32_t format, const int32_t strides[4], int32_t height,
                       int32_t plane_sizes[4]);

}  // namespace avcore

namespace vyx {

class MediaFrame : public avcore::PluginData {
 public:
  // Takes over `data` (freed with free when the last holder goes); null keeps no block.
  MediaFrame(uint8_t* data, int32_t size, int32_t data_type);
  ~MediaFrame() override;

  MediaFrame(const MediaFrame&) = delete;
  MediaFrame& operator=(const MediaFrame&) = delete;

  uint8_t* data = nullptr;
  int32_t dataSize = 0;
  int64_t pts = 0;  // microseconds
  std::shared_ptr<uint8_t> dataHolder;
  platform::PixelBuffer* pixelBuffer = nullptr;  // one reference, released with the frame
};

class VideoFrame : public MediaFrame {
 public:
  static constexpr int kSideDataSize = 560;

  // Over a block of its own: malloc of the sum of the plane sizes (contents undefined).
  VideoFrame(int32_t width, int32_t height, const int32_t strides[4], int32_t format, int64_t pts,
             int32_t rotation);
  // Over a taken-over block, freed with free when the last holder goes.
  VideoFrame(uint8_t* data, int32_t size, int32_t width, int32_t height, const int32_t strides[4],
             int32_t format, int64_t pts, int32_t rotation);
  // Over a pixel buffer; the caller hands one reference over. No data block.
  VideoFrame(platform::PixelBuffer* buffer, int32_t width, int32_t height, int32_t format,
             const int32_t strides[4], int64_t pts, int32_t rotation);
  // Over a GL texture, never deleted by the frame. Stride 0 is the width.
  VideoFrame(uint32_t texture, int32_t width, int32_t height, int32_t format, int64_t pts);
  ~VideoFrame() override = default;

  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t rotation = 0;
  int32_t strides[4] = {0, 0, 0, 0};
  int32_t planeSizes[4] = {0, 0, 0, 0};
  uint32_t textureId = 0;
  uint8_t sideData[kSideDataSize] = {};
  bool hasSideData = false;
  int64_t captureTimeMs = 0;
  int64_t renderStartMs = 0;
  int64_t renderEndMs = 0;
  int32_t sourcePluginId = 0;
  int32_t streamKind = 1;
  int32_t streamId = 0;
  bool isTextureInput = false;

 private:
  void SetLayout(int32_t w, int32_t h, const int32_t s[4], int32_t f, int64_t p, int32_t r);
};

}  // namespace vyx

#endif  // COMMON_PUSHER_RECORDS_MEDIA_FRAME_H_
