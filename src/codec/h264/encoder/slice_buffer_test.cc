/*
 * Exercises the slice lists of one small layer: how they are built for one and several threads,
 * how they grow and shrink, how slices are renumbered, and how NAL units are counted. Build wires
 * a context to fixture members and runs the real initialisation, and the tests then set record
 * fields by hand instead of encoding. TearDown frees everything and expects the allocator to
 * report zero bytes, so each test also checks for leaks.
 */
#include "codec/h264/encoder/slice_buffer.h"

#include <gtest/gtest.h>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/frame_bs_realloc.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/param_sets.h"

namespace PikeEnc {
namespace {

// One 176x144 layer (99 MBs) with the given slice mode and thread count.
class SliceBufferTest : public ::testing::Test {
 protected:
  // The thread count serves as both the configured and the active number, so the number of lists
  // built matches the number later summed. The slice segment is set up before the layer because it
  // is part of the state InitSliceInLayer works on.
  void Build(uint32_t mode, uint16_t threads, int32_t max_slices) {
    param_.iMultipleThreadIdc = threads;
    param_.sSpatialLayers[0].sSliceArgument.uiSliceMode = mode;
    param_.sSpatialLayers[0].sSliceArgument.uiSliceNum = 1;
    param_.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1000;
    ctx_.pSvcParam = &param_;
    ctx_.pMemAlign = &ma_;
    ctx_.pOut = &out_;
    ctx_.pCurDq = &layer_;
    ctx_.iActiveThreadsNum = threads;
    ctx_.iSliceBufferSize[0] = 2000;
    ctx_.sLogCtx.pCodecInstance = &trace_;
    // 11 by 9 macroblocks are the 99 MBs of a 176x144 picture.
    ASSERT_EQ(0, InitSliceSegment(&layer_.sSliceEncCtx, &ma_,
                                  &param_.sSpatialLayers[0].sSliceArgument, 11, 9));
    layer_.iMaxSliceNum = max_slices;
    ASSERT_EQ(0, InitSliceInLayer(&ctx_, &layer_, 0, &ma_));
  }
  void TearDown() override {
    for (SSliceThreadInfo& info : layer_.sSliceBufferInfo) {
      // The capacity decides how many records are released, so a test that replaces a list by hand
      // must store the new capacity as well. Empty entries have a null list and are skipped.
      FreeSliceList(&info.pSliceBuffer, info.iListCapacity, &ma_, "pSliceBuffer");
    }
    if (layer_.ppSliceInLayer) ma_.PikeFree(layer_.ppSliceInLayer, "ppSliceInLayer");
    if (layer_.pFirstMbIdxOfSlice) ma_.PikeFree(layer_.pFirstMbIdxOfSlice, "pFirstMbIdxOfSlice");
    if (layer_.pCountMbNumInSlice) ma_.PikeFree(layer_.pCountMbNumInSlice, "pCountMbNumInSlice");
    UninitSliceSegment(&layer_.sSliceEncCtx, &ma_);
    EXPECT_EQ(0u, ma_.PikeGetMemoryUsage());
  }

  PikeCommon::CMemoryAlign ma_{16};
  PikeCommon::PikeCodecTrace trace_;
  SPikeSvcCodingParam param_;
  SPikeEncoderOutput out_;
  SPikeEncoderContext ctx_;
  SDqLayer layer_;
};

TEST_F(SliceBufferTest, SizeLimitedOnFourThreadsGetsAListPerThread) {
  Build(SM_SIZELIMITED_SLICE, 4, 35);
  EXPECT_TRUE(layer_.bThreadSliceLists);
  EXPECT_TRUE(layer_.bSliceOwnBuffers);
  // Each list holds 35 / 4 + 1 = 9 records, so the four make 36, one more than planned.
  EXPECT_EQ(36, layer_.iMaxSliceNum);
  for (int32_t t = 0; t < 4; ++t) {
    const SSliceThreadInfo& info = layer_.sSliceBufferInfo[t];
    ASSERT_EQ(9, info.iListCapacity);
    for (int32_t i = 0; i < 9; ++i) {
      const SSlice& slice = info.pSliceBuffer[i];
      // Indices start again at 0 in every list; only the layer array runs through all 36 records.
      EXPECT_EQ(i, slice.iSliceIdx);
      EXPECT_EQ(&slice.sSliceBs.sBsWrite, slice.pSliceWriter);
      EXPECT_NE(nullptr, slice.sSliceBs.pBs);
      EXPECT_NE(nullptr, slice.sSliceBs.pBsRawNal);
      EXPECT_NE(nullptr, slice.sMbCacheInfo.pDct);
      EXPECT_EQ(&slice, layer_.ppSliceInLayer[t * 9 + i]);
    }
  }
  // Ranges are set for the 35 planned slices, so entry 34 is the last one filled. In this mode it
  // may span the whole picture.
  EXPECT_EQ(99, layer_.pCountMbNumInSlice[34]);
}

TEST_F(SliceBufferTest, SingleThreadSlicesWriteThroughTheFrameWriter) {
  Build(SM_SINGLE_SLICE, 1, 1);
  EXPECT_FALSE(layer_.bSliceOwnBuffers);
  EXPECT_EQ(1, layer_.iMaxSliceNum);
  const SSlice& slice = layer_.sSliceBufferInfo[0].pSliceBuffer[0];
  // Without buffers of its own the record has to use the frame's writer, while its MB cache
  // buffers are still allocated.
  EXPECT_EQ(&out_.sBsWrite, slice.pSliceWriter);
  EXPECT_EQ(nullptr, slice.sSliceBs.pBs);
  EXPECT_NE(nullptr, slice.sMbCacheInfo.pBufferInterPredMe);
  EXPECT_EQ(99, layer_.pCountMbNumInSlice[0]);
}

TEST_F(SliceBufferTest, ReOrderGroupsTheSlicesByPartition) {
  // The capacity is 5 / 2 + 1 = 3 per list, which leaves one of the six records unused.
  Build(SM_SIZELIMITED_SLICE, 2, 5);  // two lists of 3
  // Partition p coded slices p, p + 2, p + 4, ...: list 0 holds 0, 2, 4, list 1 holds 1, 3.
  const int32_t kIdx[2][3] = {{0, 2, 4}, {1, 3, -1}};
  for (int32_t t = 0; t < 2; ++t) {
    for (int32_t i = 0; i < 3; ++i)
      layer_.sSliceBufferInfo[t].pSliceBuffer[i].iSliceIdx = kIdx[t][i];
  }
  // The counts put partition 0 at place 0 and partition 1 at place 3. Slices 0, 2, 4 thus become
  // 0, 1, 2, and slices 1, 3 become 3, 4.
  layer_.SliceCountOfPartition[0] = 3;
  layer_.SliceCountOfPartition[1] = 2;
  layer_.sSliceEncCtx.iSliceNumInFrame = 5;
  ASSERT_EQ(0, ReOrderSliceInLayer(&ctx_, SM_SIZELIMITED_SLICE, 2));
  const int32_t kWant[2][3] = {{0, 1, 2}, {3, 4, -1}};
  for (int32_t t = 0; t < 2; ++t) {
    for (int32_t i = 0; i < 3; ++i) {
      const SSlice* slice = &layer_.sSliceBufferInfo[t].pSliceBuffer[i];
      EXPECT_EQ(kWant[t][i], slice->iSliceIdx);
      if (kWant[t][i] >= 0) {
        EXPECT_EQ(slice, layer_.ppSliceInLayer[kWant[t][i]]);
      }
    }
  }
  // The unused record follows the five coded slices, at the last place.
  EXPECT_EQ(&layer_.sSliceBufferInfo[1].pSliceBuffer[2], layer_.ppSliceInLayer[5]);

  // A count that disagrees with the segment, or an index past the array, is refused.
  layer_.sSliceEncCtx.iSliceNumInFrame = 4;
  // The counts add up to 5, not 4, so the call returns before it renumbers anything.
  EXPECT_EQ(ENC_RETURN_UNEXPECTED, ReOrderSliceInLayer(&ctx_, SM_SIZELIMITED_SLICE, 2));
  layer_.sSliceEncCtx.iSliceNumInFrame = 5;
  // Index 40 belongs to partition 0 and maps to place 40 / 2 = 20, past the six entries of the
  // array.
  layer_.sSliceBufferInfo[0].pSliceBuffer[0].iSliceIdx = 40;
  EXPECT_EQ(ENC_RETURN_UNEXPECTED, ReOrderSliceInLayer(&ctx_, SM_SIZELIMITED_SLICE, 2));
}

TEST_F(SliceBufferTest, GrownListKeepsEverySlice) {
  Build(SM_SIZELIMITED_SLICE, 1, 2);
  SSpsRecord sps;
  SSlice* old = layer_.sSliceBufferInfo[0].pSliceBuffer;
  old[0].sSliceHeader.pSps = &sps;
  old[0].sSliceHeader.iPpsId = 3;
  old[1].iCountMbNumInSlice = 7;
  // The same address is expected after growing, which shows that the record moved with its buffer
  // and nothing was allocated anew for it.
  uint8_t* pred = old[1].sMbCacheInfo.pMemPredMb;
  ctx_.iNumRef0 = 2;
  ASSERT_EQ(0, DynSliceRealloc(&ctx_));
  // On one thread the capacity doubles, from 2 to 4, and the layer's slice count follows.
  EXPECT_EQ(4, layer_.iMaxSliceNum);
  const SSlice* grown = layer_.sSliceBufferInfo[0].pSliceBuffer;
  ASSERT_EQ(4, layer_.sSliceBufferInfo[0].iListCapacity);
  EXPECT_EQ(7, grown[1].iCountMbNumInSlice);
  EXPECT_EQ(pred, grown[1].sMbCacheInfo.pMemPredMb);
  for (int32_t i = 2; i < 4; ++i) {
    EXPECT_EQ(-1, grown[i].iSliceIdx);
    // The parameter set fields were set on record 0 only, so finding them here shows that added
    // records inherit from it.
    EXPECT_EQ(&sps, grown[i].sSliceHeader.pSps);
    EXPECT_EQ(3, grown[i].sSliceHeader.iPpsId);
    EXPECT_EQ(2, grown[i].sSliceHeader.uiRefCount);
    EXPECT_NE(nullptr, grown[i].sMbCacheInfo.pDct);
    EXPECT_EQ(&grown[i], layer_.ppSliceInLayer[i]);
  }

  // A negative QP refuses the growth and keeps the list.
  ctx_.iGlobalQp = -1;
  EXPECT_EQ(ENC_RETURN_INVALIDINPUT, DynSliceRealloc(&ctx_));
  EXPECT_EQ(grown, layer_.sSliceBufferInfo[0].pSliceBuffer);
  EXPECT_EQ(4, layer_.sSliceBufferInfo[0].iListCapacity);

  // Shrinking frees the dropped records' buffers (the fixture checks the byte count).
  SSlice* list = layer_.sSliceBufferInfo[0].pSliceBuffer;
  ASSERT_EQ(0, ReallocateSliceList(&ctx_, &param_.sSpatialLayers[0].sSliceArgument, &list, 4, 3));
  // The call changed only the local pointer. The fixture needs the new array and its count of 3,
  // or it would free released memory.
  layer_.sSliceBufferInfo[0].pSliceBuffer = list;
  layer_.sSliceBufferInfo[0].iListCapacity = 3;
  // With one thread only list 0 was built, so list 1 is empty and cannot grow.
  EXPECT_EQ(ENC_RETURN_INVALIDINPUT, GrowThreadSliceList(&ctx_, &layer_, 0, 1));
}

TEST_F(SliceBufferTest, GrowthOnSeveralThreadsFollowsThePartitionLeft) {
  Build(SM_SIZELIMITED_SLICE, 2, 7);  // two lists of 4
  SSliceThreadInfo& info = layer_.sSliceBufferInfo[1];
  // Two records in use make record 1 the last one, and its index 3 gives partition 3 % 2 = 1.
  info.iListUsed = 2;
  info.pSliceBuffer[1].iSliceIdx = 3;  // partition 1
  layer_.FirstMbIdxOfPartition[1] = 50;
  layer_.EndMbIdxOfPartition[1] = 98;
  layer_.LastCodedMbIdxOfPartition[1] = 60;
  // g = 4 * ((38 * 100 + 100) / 49) = 4 * 79 = 316 -> 3; max(3, 2) added.
  ASSERT_EQ(0, GrowThreadSliceList(&ctx_, &layer_, 0, 1));
  // The three added records bring the capacity from 4 to 7; growth by half would have stopped at
  // 6.
  EXPECT_EQ(7, info.iListCapacity);
}

TEST_F(SliceBufferTest, LayerInfoCountsTheNalUnitsOfCodedSlices) {
  Build(SM_SIZELIMITED_SLICE, 1, 2);
  layer_.sSliceEncCtx.iSliceNumInFrame = 2;
  layer_.SliceCountOfPartition[0] = 2;
  SSlice* slices = layer_.sSliceBufferInfo[0].pSliceBuffer;
  // Only a write position other than zero makes a slice count, so the expected total is the 2
  // units of this slice.
  slices[0].sSliceBs.uiBsPos = 10;
  slices[0].sSliceBs.iNalIndex = 2;
  slices[1].sSliceBs.iNalIndex = 1;  // nothing written: not counted
  SFrameBitstreamInfo frame;
  ASSERT_EQ(0, SliceLayerInfoUpdate(&ctx_, &frame, &frame.sLayerInfo[0], SM_SIZELIMITED_SLICE));
  EXPECT_EQ(2, frame.sLayerInfo[0].iNalCount);
  EXPECT_GE(out_.iCountNals, 2);
  EXPECT_EQ(out_.pNalLen, frame.sLayerInfo[0].pNalLengthInByte);
  // These two arrays come from the test's allocator but are not released by TearDown, so they have
  // to go before its check for zero bytes.
  ma_.PikeFree(out_.sNalList, "pOut->sNalList");
  ma_.PikeFree(out_.pNalLen, "pOut->pNalLen");
}

}  // namespace
}  // namespace PikeEnc
