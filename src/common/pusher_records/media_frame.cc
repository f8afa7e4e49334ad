#include "common/pusher_records/media_frame.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/video/pixel_buffer.h"

namespace avcore {

const ImageFormatPlanes kImageFormatPlaneTable[kImageFormatPlaneRows] = {
    {kImageFormatBGR3, 3, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {kImageFormatRGB3, 3, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {kImageFormatBGRA, 4, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {kImageFormatARGB, 4, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {kImageFormatABGR, 4, {1, 1, 1, 1}, {1, 1, 1, 1}},
    {kImageFormatI420, 3, {1, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 0}},
    {kImageFormatYV12, 3, {1, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 0}},
    {kImageFormatNV21, 2, {1, 1, 0, 0}, {1, 0.5f, 0, 0}},
    {kImageFormatNV12, 2, {1, 1, 0, 0}, {1, 0.5f, 0, 0}},
    {kImageFormatJ420, 3, {1, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 0}},
    {kImageFormatJ420sp, 2, {1, 1, 0, 0}, {1, 0.5f, 0, 0}},
    {kImageFormatJ444, 3, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {kImageFormatI444, 3, {1, 1, 1, 0}, {1, 1, 1, 0}},
    {kImageFormatRGBA, 4, {1, 1, 1, 1}, {1, 1, 1, 1}},
};

void ComputePlaneSizes(int32_t format, const int32_t strides[4], int32_t height,
                       int32_t plane_sizes[4]) {
  for (int i = 0; i < 4; ++i) plane_sizes[i] = 0;
  for (const ImageFormatPlanes& row : kImageFormatPlaneTable) {
    if (row.format != format) continue;
    const int planes = row.plane_count < 1 ? 1 : row.plane_count;
    for (int j = 0; j < planes && j < 4; ++j) {
      // Whole rows, rounded up: an odd height has (h+1)/2 chroma rows, and a truncated size
      // would leave the last one outside the block.
      const int64_t rows =
          static_cast<int64_t>(std::ceil(row.height_factors[j] * static_cast<float>(height)));
      const int64_t size = static_cast<int64_t>(strides[j]) * rows;
      // Negative or oversized layouts give no plane rather than a wrapped size.
      plane_sizes[j] = size < 0 || size > INT32_MAX ? 0 : static_cast<int32_t>(size);
    }
    return;
  }
}

}  // namespace avcore

namespace vyx {

MediaFrame::MediaFrame(uint8_t* block, int32_t size, int32_t data_type)
    : avcore::PluginData(data_type), data(block), dataSize(size) {
  if (block) dataHolder.reset(block, [](uint8_t* p) { std::free(p); });
}

MediaFrame::~MediaFrame() {
  if (pixelBuffer) pixelBuffer->Release();
}

void VideoFrame::SetLayout(int32_t w, int32_t h, const int32_t s[4], int32_t f, int64_t p,
                           int32_t r) {
  width = w;
  height = h;
  format = f;
  pts = p;
  rotation = r;
  for (int i = 0; i < 4; ++i) strides[i] = s ? s[i] : 0;
  avcore::ComputePlaneSizes(format, strides, height, planeSizes);
}

VideoFrame::VideoFrame(int32_t w, int32_t h, const int32_t s[4], int32_t f, int64_t p, int32_t r)
    : MediaFrame(nullptr, 0, avcore::kPluginDataRawVideo) {
  SetLayout(w, h, s, f, p, r);
  int64_t total = 0;
  for (int32_t size : planeSizes) total += size;
  dataSize = static_cast<int32_t>(total);
  data = static_cast<uint8_t*>(std::malloc(total > 0 ? static_cast<size_t>(total) : 1));
  dataHolder.reset(data, [](uint8_t* block) { std::free(block); });
}

VideoFrame::VideoFrame(uint8_t* block, int32_t size, int32_t w, int32_t h, const int32_t s[4],
                       int32_t f, int64_t p, int32_t r)
    : MediaFrame(block, size, avcore::kPluginDataRawVideo) {
  SetLayout(w, h, s, f, p, r);
}

VideoFrame::VideoFrame(platform::PixelBuffer* buffer, int32_t w, int32_t h, int32_t f,
                       const int32_t s[4], int64_t p, int32_t r)
    : MediaFrame(nullptr, 0, avcore::kPluginDataRawVideo) {
  pixelBuffer = buffer;
  SetLayout(w, h, s, f, p, r);
}

VideoFrame::VideoFrame(uint32_t texture, int32_t w, int32_t h, int32_t f, int64_t p)
    : MediaFrame(nullptr, 0, avcore::kPluginDataRawVideo) {
  textureId = texture;
  const int32_t s[4] = {w, 0, 0, 0};
  SetLayout(w, h, s, f, p, 0);
}

}  // namespace vyx
