/*
 * Grows the NAL list and length array of a hand-built encoder context through FrameBsRealloc, then
 * checks the kept content, the new count and the layer pointers. The same context next asks for a
 * capacity that has to fail, so the arrays of the first growth are the ones that must survive.
 */
#include "codec/h264/encoder/frame_bs_realloc.h"

#include <gtest/gtest.h>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/nal_unit.h"

namespace PikeEnc {
namespace {

TEST(FrameBsReallocTest, GrowsTheNalArraysAndRepointsTheLayers) {
  PikeCommon::CMemoryAlign ma(16);
  SPikeSvcCodingParam param;
  param.iSpatialLayerNum = 2;
  SPikeEncoderOutput out;
  out.iCountNals = 4;
  out.sNalList = static_cast<SNalUnit*>(ma.PikeMallocz(4 * sizeof(SNalUnit), "pOut->sNalList"));
  out.pNalLen = static_cast<int32_t*>(ma.PikeMallocz(4 * sizeof(int32_t), "pOut->pNalLen"));
  for (int32_t i = 0; i < 4; ++i) {
    out.pNalLen[i] = 100 + i;
    out.sNalList[i].iRbspSize = i;
  }
  SPikeEncoderContext ctx;
  ctx.pOut = &out;
  ctx.pMemAlign = &ma;
  ctx.pSvcParam = &param;
  ctx.bNeedPrefixNal = true;
  SFrameBitstreamInfo frame;
  frame.sLayerInfo[0].iNalCount = 1;
  frame.sLayerInfo[1].iNalCount = 3;

  ASSERT_EQ(0, FrameBsRealloc(&ctx, &frame, &frame.sLayerInfo[1], 5));
  // Two spatial layers plus one for the prefix NAL units give a factor of 3, so 4 entries become 4
  // + 15 = 19.
  EXPECT_EQ(4 + 5 * 3, out.iCountNals);
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(100 + i, out.pNalLen[i]);
    EXPECT_EQ(i, out.sNalList[i].iRbspSize);
  }
  EXPECT_EQ(out.pNalLen, frame.sLayerInfo[0].pNalLengthInByte);
  // Layer 0 has one NAL, so layer 1 starts at entry 1; layer 2 lies past the `layer` argument and
  // stays null.
  EXPECT_EQ(out.pNalLen + 1, frame.sLayerInfo[1].pNalLengthInByte);
  EXPECT_EQ(nullptr, frame.sLayerInfo[2].pNalLengthInByte);
  out.sNalList[out.iCountNals - 1].iRbspSize = 1;  // the new end exists (ASan checks)

  // A capacity that cannot be allocated keeps the old arrays.
  PikeCommon::PikeCodecTrace trace;
  // The failing call logs, so the trace has to be attached before it.
  ctx.sLogCtx.pCodecInstance = &trace;
  SNalUnit* kept = out.sNalList;
  EXPECT_EQ(1, FrameBsRealloc(&ctx, &frame, &frame.sLayerInfo[1], INT32_MAX / 2));
  EXPECT_EQ(kept, out.sNalList);

  ma.PikeFree(out.sNalList, "pOut->sNalList");
  ma.PikeFree(out.pNalLen, "pOut->pNalLen");
  EXPECT_EQ(0u, ma.PikeGetMemoryUsage());
}

}  // namespace
}  // namespace PikeEnc
