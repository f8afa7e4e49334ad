#include "codec/h264/encoder/picture.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "codec/h264/common/memory_align.h"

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
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pic->pData[0] - 32) % 32);
  EXPECT_EQ(-1, pic->iFrameNum);
  EXPECT_EQ(-1, pic->iMarkFrameNum);
  pic->sMvList[40 * 30 - 1].iMvX = 1;  // the last MB's entry exists (ASan checks)

  pic = ReallocPicture(&ma, pic, 1280, 720, false, 0, false);
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(1344, pic->iLineSize[0]);
  EXPECT_EQ(nullptr, pic->pSubPelBuf);
  EXPECT_EQ(nullptr, pic->uiRefMbType);

  FreePicture(&ma, &pic);
  EXPECT_EQ(nullptr, pic);
  FreePicture(&ma, &pic);  // harmless once the pointer is cleared
  EXPECT_EQ(0u, ma.PikeGetMemoryUsage());
}

TEST(PictureTest, FailuresFreeEverything) {
  PikeCommon::CMemoryAlign ma(16);
  EXPECT_EQ(nullptr, AllocPicture(&ma, 0, 480, true, 0, true));
  EXPECT_EQ(nullptr, AllocPicture(&ma, 640, 480, true, 0x307, false));
  SPicture* pic = AllocPicture(&ma, 64, 64, true, 0, false);
  ASSERT_NE(nullptr, pic);
  EXPECT_EQ(nullptr, ReallocPicture(&ma, pic, -16, 64, true, 0, false));
  EXPECT_EQ(0u, ma.PikeGetMemoryUsage());
}

}  // namespace
}  // namespace PikeEnc
