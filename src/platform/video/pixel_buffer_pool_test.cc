/*
 * Drives the pool from the caller's side. The tests take buffers with CreatePixelBuffer, give them
 * back by resetting their PixelBufferPtr, and read the effect from outstanding(), free_count() or
 * the next buffer handed out. They cover the threshold, the trimming to the minimum count, row
 * padding and refused formats and sizes.
 */
#include "platform/video/pixel_buffer_pool.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PixelBufferPoolTest, RefusesPastTheThresholdAndReusesReturnedBuffers) {
  auto pool = PixelBufferPool::Create(PixelFormat::kBGRA, 16, 8, 2);
  ASSERT_TRUE(pool);
  PixelBufferPtr a, b, c;
  EXPECT_EQ(pool->CreatePixelBuffer(2, &a), kPixelBufferOk);
  EXPECT_EQ(pool->CreatePixelBuffer(2, &b), kPixelBufferOk);
  EXPECT_EQ(pool->CreatePixelBuffer(2, &c), kPixelBufferWouldExceedAllocationThreshold);
  EXPECT_FALSE(c);
  PixelBuffer* first = a.get();
  a.reset();
  EXPECT_EQ(pool->outstanding(), 1);
  // With one buffer out, the threshold of 2 leaves room for one more, and the returned buffer must
  // come back rather than a new one.
  EXPECT_EQ(pool->CreatePixelBuffer(2, &c), kPixelBufferOk);
  EXPECT_EQ(c.get(), first);
  // A buffer outliving its pool is simply freed.
  pool.reset();
  b.reset();
  c.reset();
}

TEST(PixelBufferPoolTest, KeepsOnlyTheMinimumOfReturnedBuffers) {
  auto pool = PixelBufferPool::Create(PixelFormat::kI420, 8, 8, 1);
  ASSERT_TRUE(pool);
  PixelBufferPtr held[3];
  for (PixelBufferPtr& buffer : held)
    ASSERT_EQ(pool->CreatePixelBuffer(0, &buffer), kPixelBufferOk);
  EXPECT_EQ(pool->outstanding(), 3);
  for (PixelBufferPtr& buffer : held) buffer.reset();
  EXPECT_EQ(pool->outstanding(), 0);
  PixelBufferPtr again;
  // Three buffers are back here. Handing one out again leaves two free, and the minimum of 1 cuts
  // those to one.
  ASSERT_EQ(pool->CreatePixelBuffer(0, &again), kPixelBufferOk);
  EXPECT_EQ(pool->free_count(), 1);
  EXPECT_EQ(pool->outstanding(), 1);
}

TEST(PixelBufferPoolTest, BuffersAreAlignedAndOddSizesRoundChromaUp) {
  // A 5x3 picture has (5 + 1) / 2 = 3 by (3 + 1) / 2 = 2 chroma pairs, and its 5-byte luma rows
  // pad to 64.
  auto pool = PixelBufferPool::Create(PixelFormat::kNV12FullRange, 5, 3, 1);
  ASSERT_TRUE(pool);
  PixelBufferPtr nv12;
  ASSERT_EQ(pool->CreatePixelBuffer(0, &nv12), kPixelBufferOk);
  EXPECT_EQ(nv12->PlaneCount(), 2);
  EXPECT_EQ(nv12->PlaneWidth(1), 3);
  EXPECT_EQ(nv12->PlaneHeight(1), 2);
  EXPECT_EQ(nv12->BytesPerRow(0), size_t{PixelBufferPool::kRowAlignment});
  EXPECT_FALSE(PixelBufferPool::Create(static_cast<PixelFormat>(0x1234), 4, 4, 1));
  EXPECT_FALSE(PixelBufferPool::Create(PixelFormat::kBGRA, 0, 4, 1));
  EXPECT_NE(nv12->Unlock(0), kPixelBufferOk);
}

}  // namespace
}  // namespace platform
