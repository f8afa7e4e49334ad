/*
 * Checks the plane layout of CreateI420 and both source paths of ToI420, plain bytes and pixel
 * buffers, including their refusals. The inputs are tiny, so expected values can be worked out by
 * hand.
 */
#include "common/video/frame_buffer/video_frame_i420.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "common/rtcore/rtc_base/video_frame.h"
#include "platform/video/pixel_buffer.h"

namespace avbase {
namespace {

TEST(VideoFrameI420Test, CreateI420KeepsTheLastChromaRowOfOddHeights) {
  // Three rows need two chroma rows: 8 * 3 = 24 bytes of Y, then 4 * 2 = 8 each for U and V, 40 in
  // all.
  std::unique_ptr<VideoFrame> frame = CreateI420(5, 3, 8, 4, 4);
  ASSERT_TRUE(frame);
  EXPECT_EQ(kVideoI420, frame->format_);
  EXPECT_EQ(8 * 3 + 4 * 2 + 4 * 2, frame->size_);
  EXPECT_EQ(frame->Data() + 24, frame->DataU());
  EXPECT_EQ(frame->DataU() + 8, frame->DataV());
  frame->MutableDataV()[7] = 1;  // the last byte of the block is writable
  // A width of 0 is refused, and below it a luma stride of 4 for a width of 8.
  EXPECT_FALSE(CreateI420(0, 3, 8, 4, 4));
  EXPECT_FALSE(CreateI420(8, 3, 4, 4, 4));
}

TEST(VideoFrameI420Test, ConvertsNV12BytesAndPixelBuffers) {
  // 4 x 2 NV12: luma 10..17, one chroma row of U/V pairs.
  const int32_t size = 8 + 4;
  auto* block = static_cast<uint8_t*>(std::malloc(size));
  for (int i = 0; i < 8; ++i) block[i] = static_cast<uint8_t>(10 + i);
  const uint8_t uv[4] = {100, 200, 101, 201};
  std::memcpy(block + 8, uv, 4);
  VideoFrame nv12(block, size, 4, 2, kVideoNV12, 0);
  std::unique_ptr<VideoFrame> i420 = ToI420(nv12);
  ASSERT_TRUE(i420);
  // The last luma byte is 10 + 7 = 17; U takes the first byte of each pair and V the second, so
  // V[1] is 201.
  EXPECT_EQ(17, i420->DataY()[7]);
  EXPECT_EQ(100, i420->DataU()[0]);
  EXPECT_EQ(201, i420->DataV()[1]);

  // Four bytes stand against the 12 that a 4 x 2 NV12 picture needs.
  VideoFrame short_block(static_cast<uint8_t*>(std::malloc(4)), 4, 4, 2, kVideoNV12, 0);
  EXPECT_FALSE(ToI420(short_block));
  // 64 bytes exceed the largest 4 x 2 size in the length table, 32, so the refusal cannot come
  // from the length check.
  VideoFrame unknown(static_cast<uint8_t*>(std::malloc(64)), 64, 4, 2, 17, 0);
  EXPECT_FALSE(ToI420(unknown));

  platform::PixelBuffer* bgra = platform::PixelBuffer::Create(platform::PixelFormat::kBGRA, 4, 4);
  bgra->Lock(0);
  std::memset(bgra->BaseAddress(0), 255, bgra->BytesPerRow(0) * 4);  // white
  bgra->Unlock(0);
  VideoFrame buffer_frame(bgra, static_cast<int32_t>(bgra->DataSize()), 4, 4, kVideoPixelBuffer, 0);
  // The frame is used after this release, so it has to hold a reference of its own.
  bgra->Release();
  std::unique_ptr<VideoFrame> white = ToI420(buffer_frame);
  ASSERT_TRUE(white);
  EXPECT_GT(white->DataY()[0], 230);
  // White has no colour, which puts chroma at its neutral value of 128.
  EXPECT_NEAR(128, white->DataU()[0], 2);
  buffer_frame.PixelBuffer()->SetLockFailure(true);
  EXPECT_FALSE(ToI420(buffer_frame));
  buffer_frame.PixelBuffer()->SetLockFailure(false);
}

}  // namespace
}  // namespace avbase
