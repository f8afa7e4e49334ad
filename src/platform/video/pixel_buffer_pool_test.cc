#include "platform/video/pixel_buffer_pool.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PixelBufferPoolTest, RecyclesOnlyBuffersNoOneElseHolds) {
  PixelBufferPool pool(PixelFormat::kNV12FullRange, 64, 32);
  PixelBuffer* first = nullptr;
  ASSERT_EQ(pool.CreatePixelBuffer(&first), kPixelBufferPoolOk);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Format(), PixelFormat::kNV12FullRange);
  EXPECT_EQ(first->Width(), 64);
  EXPECT_EQ(first->Height(), 32);

  PixelBuffer* second = nullptr;
  ASSERT_EQ(pool.CreatePixelBuffer(&second), kPixelBufferPoolOk);
  EXPECT_NE(second, first) << "a buffer in use was handed out twice";

  first->Release();
  PixelBuffer* third = nullptr;
  ASSERT_EQ(pool.CreatePixelBuffer(&third), kPixelBufferPoolOk);
  EXPECT_EQ(third, first) << "a free buffer was not recycled";
  EXPECT_EQ(pool.BufferCount(), 2u);
  second->Release();
  third->Release();
}

TEST(PixelBufferPoolTest, BuffersOutliveThePoolAndFailuresLeaveNoBuffer) {
  PixelBuffer* kept = nullptr;
  {
    PixelBufferPool pool(PixelFormat::kNV12VideoRange, 16, 16);
    ASSERT_EQ(pool.CreatePixelBuffer(&kept), kPixelBufferPoolOk);
    pool.SetAllocationFailure(true);
    PixelBuffer* refused = reinterpret_cast<PixelBuffer*>(&pool);
    EXPECT_EQ(pool.CreatePixelBuffer(&refused), kPixelBufferPoolAllocationFailed);
    EXPECT_EQ(refused, nullptr);
  }
  EXPECT_EQ(kept->RetainCount(), 1);
  EXPECT_EQ(kept->Lock(kPixelBufferLockReadWrite), kPixelBufferOk);
  kept->BaseAddress(0)[0] = 1;  // still valid memory under ASan
  kept->Unlock(kPixelBufferLockReadWrite);
  kept->Release();

  PixelBufferPool bad(PixelFormat::kNV12FullRange, 0, 16);
  PixelBuffer* none = nullptr;
  EXPECT_EQ(bad.CreatePixelBuffer(&none), kPixelBufferPoolAllocationFailed);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace platform
