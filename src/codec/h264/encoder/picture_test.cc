/*
 * Checks picture records made with a real aligned allocator: plane layout and initial values,
 * reallocation with other options, release on failure, and the half-pel planes of a reference
 * picture. The half-pel results are compared sample by sample with the plain C filters. Each test
 * ends by asking the allocator for its memory use, which has to be 0, so a block missed on a
 * tested path shows up.
 */
#include "codec/h264/encoder/picture.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/common/motion_compensation.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/screen_block_feature.h"

namespace PikeEnc {
namespace {

TEST(PictureTest, LayoutOf640x480) {
  PikeCommon::CMemoryAlign ma(32);
  SPicture* pic = AllocPicture(&ma, 640, 480, true, 0, true);
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(704, pic->iLineSize[0]);
  EXPECT_EQ(544, PictureLumaRows(480));
  EXPECT_EQ(352, pic->iLineSize[1]);
  EXPECT_EQ(272, PictureChromaRows(480));
  EXPECT_EQ(pic->pBuffer + 32 * 704 + 32, pic->pData[0]);
  EXPECT_EQ(pic->pBuffer + 704 * 544 + 16 * 352 + 16, pic->pData[1]);
  EXPECT_EQ(pic->pData[1] + 352 * 272, pic->pData[2]);
  const int64_t total = 704 * 544 + 2 * 352 * 272;
  for (int64_t i = 0; i < total; ++i) ASSERT_EQ(128, pic->pBuffer[i]) << i;
  EXPECT_EQ(pic->pData[0], pic->pHalfPelPlanes[0]);
  EXPECT_EQ(pic->pSubPelBuf + 2 * 704 * 544 + 32 * 704 + 32, pic->pHalfPelPlanes[3]);
  // Holds because the allocator aligns to 32 and the stride is a multiple of 32.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pic->pData[0] - 32) % 32);
  EXPECT_EQ(-1, pic->iFrameNum);
  EXPECT_EQ(-1, pic->iMarkFrameNum);
  pic->sMvList[40 * 30 - 1].iMvX = 1;  // the last MB's entry exists (ASan checks)

  // The same record is rebuilt with every option off, so the pointers left by the first allocation
  // must be gone. The stride is (1280 + 79) & ~15 = 1344, already a multiple of 32.
  pic = ReallocPicture(&ma, pic, 1280, 720, false, 0, false);
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(1344, pic->iLineSize[0]);
  EXPECT_EQ(nullptr, pic->pSubPelBuf);
  EXPECT_EQ(nullptr, pic->uiRefMbType);
  EXPECT_EQ(nullptr, pic->pScreenBlockFeatureStorage);

  // The screen word 0x307: 8x8 features over 1272 x 712 positions.
  pic = ReallocPicture(&ma, pic, 1280, 720, false, 0x307, false);
  ASSERT_NE(nullptr, pic);
  const SScreenBlockFeatureStorage* store = pic->pScreenBlockFeatureStorage;
  ASSERT_NE(nullptr, store);
  EXPECT_EQ(0, store->bBlock16x16);
  EXPECT_EQ(16321, store->iFeatureValueCount);
  EXPECT_EQ(0xFFFFFFFFu, store->uiBlockEarlyStopCost[6]);
  store->pLocationPointer[2 * 1272 * 712 - 1] = 1;  // the last position's entry exists

  FreePicture(&ma, &pic);
  EXPECT_EQ(nullptr, pic);
  FreePicture(&ma, &pic);  // harmless once the pointer is cleared
  EXPECT_EQ(0u, ma.PikeGetMemoryUsage());
}

TEST(PictureTest, FailuresFreeEverything) {
  PikeCommon::CMemoryAlign ma(16);
  // Refused by the size check before any buffer exists; the next two fail in the feature storage,
  // after the planes and macroblock arrays were allocated.
  EXPECT_EQ(nullptr, AllocPicture(&ma, 0, 480, true, 0, true));
  EXPECT_EQ(nullptr, AllocPicture(&ma, 640, 480, true, 0x404, false));  // refused mode word
  EXPECT_EQ(nullptr, AllocPicture(&ma, 8, 8, true, 0x307, false));      // no 8x8 position
  SPicture* pic = AllocPicture(&ma, 64, 64, true, 0, false);
  ASSERT_NE(nullptr, pic);
  // Frees the record as well as its buffers, so pic is not freed again here.
  EXPECT_EQ(nullptr, ReallocPicture(&ma, pic, -16, 64, true, 0, false));
  EXPECT_EQ(0u, ma.PikeGetMemoryUsage());
}

TEST(PictureTest, HalfPelPlanesCoverTheMargin) {
  PikeCommon::CMemoryAlign ma(32);
  // 40x24 is not a multiple of 16: the planes are computed over 48x32 plus 8 around.
  SPicture* pic = AllocPicture(&ma, 40, 24, false, 0, true);
  ASSERT_NE(nullptr, pic);
  const int32_t stride = pic->iLineSize[0];
  // The margin gets the pattern too, because the filters read beyond the area they compute. Rows
  // run up to 96 - 32 = 64, columns up to 128 - 32 = 96.
  for (int32_t y = -32; y < PictureLumaRows(24) - 32; ++y) {
    for (int32_t x = -32; x < stride - 32; ++x) {
      pic->pData[0][y * stride + x] = static_cast<uint8_t>((x * 7 + y * 13 + x * y) & 0xFF);
    }
  }
  SPikeFuncPtrList funcs{};
  PikeCommon::InitMcFunc(&funcs.sMcFuncs, 0);
  SPikeEncoderContext ctx;
  ctx.pFuncList = &funcs;
  ExpandRefPicSubPel(&ctx, pic);  // no scratch buffer: nothing happens
  // Still 0 from the zeroed allocation.
  EXPECT_EQ(0, pic->pHalfPelPlanes[1][0]);
  int16_t scratch[128];
  ctx.pScratchBuf = reinterpret_cast<uint8_t*>(scratch);
  ExpandRefPicSubPel(&ctx, pic);

  // Inside the computed area the planes hold the standard's half-sample values.
  const PikeCommon::PikeMcHalfpelFunc kFilters[3] = {
      &PikeCommon::McHalfpelHor_c, &PikeCommon::McHalfpelVer_c, &PikeCommon::McHalfpelCenter_c};
  for (int32_t p = 0; p < 3; ++p) {
    // The reference covers the same 64 x 48 samples, starting at (-8, -8), packed with a stride of
    // 64.
    uint8_t expected[64 * 48];
    const uint8_t* origin = pic->pData[0] - 8 * stride - 8;
    kFilters[p](origin, stride, expected, 64, 64, 48);
    const uint8_t* plane = pic->pHalfPelPlanes[p + 1];
    for (int32_t y = 0; y < 48; ++y) {
      for (int32_t x = 0; x < 64; ++x) {
        ASSERT_EQ(expected[y * 64 + x], plane[(y - 8) * stride + x - 8])
            << p << " " << x << "," << y;
      }
    }
    // The margin repeats the computed edge: corners and the ends of a row.
    const uint8_t* top_left = plane - 8 * stride - 8;
    // The last computed sample is (55, 39): 48 + 8 - 1 across and 32 + 8 - 1 down.
    const uint8_t* bottom_right = plane + 39 * stride + 55;
    EXPECT_EQ(top_left[0], plane[-32 * stride - 32]) << p;
    // Row 63 is the last of 96 and column stride - 33 = 95 the last of 128, since the origin lies
    // 32 in from both edges.
    EXPECT_EQ(bottom_right[0], plane[63 * stride + stride - 33]) << p;
    EXPECT_EQ(plane[5 * stride - 8], plane[5 * stride - 32]) << p;
    EXPECT_EQ(plane[5 * stride + 55], plane[5 * stride + stride - 33]) << p;
  }
  FreePicture(&ma, &pic);
  EXPECT_EQ(0u, ma.PikeGetMemoryUsage());
}

}  // namespace
}  // namespace PikeEnc
