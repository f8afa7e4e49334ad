#include "common/pusher_records/media_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/video/pixel_buffer.h"

namespace vyx {
namespace {

TEST(MediaFrameTest, PlaneSizesFollowTheFormatTable) {
  struct Case {
    int32_t format;
    int32_t strides[4];
    int32_t height;
    int32_t sizes[4];
  };
  const Case kCases[] = {
      {avcore::kImageFormatI420, {640, 320, 320, 0}, 480, {307200, 76800, 76800, 0}},
      {avcore::kImageFormatNV12, {640, 640, 0, 0}, 480, {307200, 153600, 0, 0}},
      // Odd heights: the last chroma row is a whole row.
      {avcore::kImageFormatI420, {64, 32, 32, 0}, 5, {320, 96, 96, 0}},
      {avcore::kImageFormatNV12, {64, 64, 0, 0}, 5, {320, 192, 0, 0}},
      // A layout whose size does not fit 32 bits, or a negative stride, has no plane.
      {avcore::kImageFormatBGRA, {1 << 20, -4, 0, 0}, 4096, {0, 0, 0, 0}},
      {avcore::kImageFormatBGRA, {40, 40, 40, 40}, 3, {120, 120, 120, 120}},
      {avcore::kImageFormatTexture2D, {64, 0, 0, 0}, 48, {0, 0, 0, 0}},
      {99, {64, 64, 64, 64}, 48, {0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    VideoFrame frame(64, c.height, c.strides, c.format, 5, 90);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.sizes[i], frame.planeSizes[i]) << c.format << " " << i;
    EXPECT_EQ(c.sizes[0] + c.sizes[1] + c.sizes[2] + c.sizes[3], frame.dataSize);
    EXPECT_EQ(avcore::kPluginDataRawVideo, frame.type);
    EXPECT_EQ(1, frame.streamKind);
    EXPECT_EQ(0, frame.sourcePluginId);
  }
}

TEST(MediaFrameTest, TakenBlockOutlivesTheFrameWhileHeld) {
  auto* block = static_cast<uint8_t*>(std::malloc(16));
  block[15] = 7;
  const int32_t strides[4] = {4, 4, 0, 0};
  std::shared_ptr<uint8_t> holder;
  {
    VideoFrame frame(block, 16, 4, 2, strides, avcore::kImageFormatNV12, 1, 0);
    EXPECT_EQ(block, frame.data);
    holder = frame.dataHolder;
  }
  EXPECT_EQ(7, holder.get()[15]);
}

TEST(MediaFrameTest, PixelBufferAndTextureFrames) {
  platform::PixelBuffer* buffer =
      platform::PixelBuffer::Create(platform::PixelFormat::kNV12FullRange, 16, 16);
  buffer->Retain();
  const int32_t strides[4] = {16, 16, 0, 0};
  {
    VideoFrame frame(buffer, 16, 16, avcore::kImageFormatNV12, strides, 0, 0);
    EXPECT_EQ(nullptr, frame.data);
    EXPECT_EQ(2, buffer->RetainCount());
  }
  EXPECT_EQ(1, buffer->RetainCount());
  buffer->Release();

  VideoFrame texture(5u, 32, 16, avcore::kImageFormatTexture2D, 9);
  EXPECT_EQ(5u, texture.textureId);
  EXPECT_EQ(32, texture.strides[0]);
  EXPECT_EQ(0, texture.planeSizes[0]);
  EXPECT_EQ(nullptr, texture.data);
}

}  // namespace
}  // namespace vyx
