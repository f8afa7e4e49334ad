/*
 * Creates encoder contexts from small parameter records and checks what creation leaves behind:
 * buffer sizes, NAL counts, threads, slices, MB records and reference pictures. The fixture owns
 * the log, the captured messages, the record and the context, and its destructor releases the
 * context even when an assertion ends a test early. Tests that depend on the processor count or
 * the cache line install a CPU model before creation, since detection runs inside it. Leaks are
 * checked through the allocator's closing message, which has to report 0 bytes after a release.
 */
#include "codec/h264/encoder/encoder_init.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/cpu_model_for_test.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/common/trace_capture_for_test.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/pre_process.h"
#include "codec/h264/encoder/reference_strategy.h"
#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/encoder/slice_threading.h"

namespace PikeEnc {
namespace {

using PikeCommon::CpuModel;
using PikeCommon::ScopedCpuModel;

constexpr uint32_t kEdxBasics = (1u << 23) | (1u << 25) | (1u << 26);  // MMX, SSE, SSE2
// Marks the logical processor count in leaf 1 as meaningful; without this bit a CPU reports a
// single logical processor there.
constexpr uint32_t kEdxHtt = 1u << 28;

// Eight logical processors (leaf 4) and a 64-byte cache line (leaf 1).
CpuModel EightProcessors() {
  CpuModel model;
  // This word holds the logical processor count from bit 16 and the cache line in units of 8 bytes
  // from bit 8, so the two eights mean 8 processors and 8 x 8 = 64 bytes.
  model.leaf1[1] = (8u << 16) | (8u << 8);
  model.leaf1[3] = kEdxBasics | kEdxHtt;
  // The field from bit 26 stores a count minus one, so 7 stands for 8 and agrees with leaf 1.
  model.leaf4_eax = 7u << 26;
  return model;
}

// A vendor whose flag word carries no cache-line bits.
CpuModel NoCacheLineBits() {
  CpuModel model;
  model.vendor = "AuthenticAMD";
  // The line field still says 8 x 8 = 64 bytes. The alignment test expects 32 all the same, so a
  // 64 there would show that this field had been used for this vendor.
  model.leaf1[1] = 8u << 8;
  model.leaf1[3] = kEdxBasics;
  return model;
}

// Member order matters: capture_ is built with the address of trace_, so trace_ has to come first.
// The destructor body runs before any member is destroyed, which lets the release in it still
// write to the log.
class EncoderInitTest : public ::testing::Test {
 protected:
  EncoderInitTest() { log_.pCodecInstance = &trace_; }
  ~EncoderInitTest() override { PikeUninitEncoderExt(&ctx_); }

  // The encoder object's defaults with one camera layer at 30 frames/s.
  static SPikeSvcCodingParam Camera(int32_t width, int32_t height, int32_t rc_mode,
                                    int32_t bitrate) {
    SPikeSvcCodingParam p;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.fMaxFrameRate = 30.0f;
    p.iRCMode = rc_mode;
    p.iTargetBitrate = bitrate;
    p.sSpatialLayers[0].iVideoWidth = width;
    p.sSpatialLayers[0].iVideoHeight = height;
    p.sSpatialLayers[0].fFrameRate = 30.0f;
    p.sSpatialLayers[0].iSpatialBitrate = bitrate;
    p.sLayerInternals[0].fInputFrameRate = 30.0f;
    p.sLayerInternals[0].fOutputFrameRate = 30.0f;
    return p;
  }

  // Copies the record into the fixture, so the pointer given to creation stays valid for the whole
  // test, and a test may pass a temporary.
  int32_t Init(SPikeSvcCodingParam p) {
    param_ = p;
    return PikeInitEncoderExt(&ctx_, &param_, &log_, nullptr);
  }

  // Counts lines, not occurrences: a line that holds the text twice adds one. Captured lines pile
  // up over a whole test, so tests with several encoders compare against a running total.
  int32_t CountLogged(const std::string& text) {
    int32_t count = 0;
    for (const std::string& line : capture_.lines()) count += line.find(text) != std::string::npos;
    return count;
  }
  bool Logged(const std::string& text) { return CountLogged(text) > 0; }

  // The expected size of the frame bitstream: 32 bytes per SPS, 16 per PPS, 128 more and the
  // budgets of the layers. It asks the live strategy for the counts, so ctx_ must hold a context
  // when it is called.
  int32_t FrameBsSize(int32_t layer_budgets) {
    IPikeParametersetStrategy* s = ctx_->pFuncList->pParametersetStrategy;
    return 32 * s->SpsCount() + 16 * s->PpsCount() + 128 + layer_budgets;
  }

  PikeCommon::PikeCodecTrace trace_;
  PikeCommon::TraceCaptureForTest capture_{&trace_};
  SLogContext log_;
  SPikeSvcCodingParam param_;
  SPikeEncoderContext* ctx_ = nullptr;
};

TEST_F(EncoderInitTest, CreatesAndReleasesCameraEncoders) {
  const struct {
    int32_t width, height, rc_mode, bitrate;
  } kCases[] = {
      {640, 368, RC_OFF_MODE, 0},
      {640, 368, RC_BITRATE_MODE, 500000},
      {1280, 720, RC_OFF_MODE, 0},
      {1280, 720, RC_BITRATE_MODE, 1500000},
  };
  int32_t created = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " rc " << c.rc_mode);
    ASSERT_EQ(0, Init(Camera(c.width, c.height, c.rc_mode, c.bitrate)));
    ASSERT_NE(nullptr, ctx_);
    ++created;
    // The log is not cleared between cases, so the n-th encoder must bring the count to n. A
    // missing or doubled message in any case breaks the equality.
    EXPECT_EQ(created, CountLogged("PikeInitEncoderExt() exit, overall memory usage: "));
    EXPECT_EQ(ctx_->ppRefPicListExt[0]->pRef[0], ctx_->pReconPic);
    EXPECT_EQ(ctx_->pSpsArray, ctx_->pSps);
    EXPECT_NE(nullptr, ctx_->pVPP);
    PikeUninitEncoderExt(&ctx_);
    EXPECT_EQ(nullptr, ctx_);
    EXPECT_EQ(created, CountLogged("FreeMemorySvc(), verify memory usage (0 bytes) after free.."));
  }
}

TEST_F(EncoderInitTest, RefusesWithoutCreating) {
  EXPECT_EQ(1, PikeInitEncoderExt(nullptr, &param_, &log_, nullptr));
  EXPECT_EQ(1, PikeInitEncoderExt(&ctx_, nullptr, &log_, nullptr));
  EXPECT_TRUE(Logged("PikeInitEncoderExt(), NULL == ppCtx("));
  // The defaults alone: quality rate control without a bit rate.
  EXPECT_EQ(ENC_RETURN_INVALIDINPUT, Init(Camera(640, 368, RC_QUALITY_MODE, 0)));
  EXPECT_EQ(nullptr, ctx_);
  EXPECT_TRUE(Logged("Invalid bitrate settings in total configure, bitrate= 0"));
  EXPECT_TRUE(Logged("PikeInitEncoderExt(), ParamValidationExt failed return 16."));
}

TEST_F(EncoderInitTest, SingleSliceLayerPlan) {
  CpuModel model = EightProcessors();
  ScopedCpuModel scope(&model);
  SPikeSvcCodingParam p = Camera(1280, 720, RC_OFF_MODE, 0);
  // Zero asks for one thread per logical processor, which would be 8 under this model; the single
  // slice has to bring it down to 1.
  p.iMultipleThreadIdc = 0;
  ASSERT_EQ(0, Init(p));
  // 1280 x 720 x 3 / 2 is 1,382,400; adding 803 gives 1,383,203, and rounding down to a multiple
  // of 4 gives 1,383,200.
  EXPECT_EQ(1383200, LayerBitstreamSize(1280, 720));
  EXPECT_EQ(2 * 1383200 + 800, ctx_->iSliceBufferSize[0]);
  EXPECT_EQ(FrameBsSize(1383200), ctx_->pOut->uiSize);
  EXPECT_EQ(ctx_->pOut->uiSize, ctx_->iFrameBsSize);
  const int32_t param_sets = ctx_->pFuncList->pParametersetStrategy->TotalParamSetCount();
  // The first term is two units per slice: 2 for the one slice here, 70 for the 35 slices of the
  // size-limited test.
  EXPECT_EQ(2 + param_sets + 4 + 1, ctx_->pOut->iCountNals);
  // One slice keeps one thread whatever the processor count.
  EXPECT_EQ(1, ctx_->pSvcParam->iMultipleThreadIdc);
  EXPECT_EQ(nullptr, ctx_->pSliceThreading);
  EXPECT_EQ(nullptr, ctx_->pDynamicSliceBs[0]);
  EXPECT_EQ(64u, ctx_->pMemAlign->alignment());
  EXPECT_EQ(31, ctx_->pSps->uiLevelIdc);
  // Level 3.1 allows +-512 pixels; the camera table stops at 64.
  EXPECT_EQ(64, ctx_->iMvRange);
  // The stride follows the range as 8 x 2 x (range + 1) + 1: a range of 64 gives 8 x 130 + 1 =
  // 1041.
  EXPECT_EQ(8 * 130 + 1, ctx_->iMvdCostTableStride);
  SDqLayer* layer = ctx_->ppDqLayerList[0];
  EXPECT_EQ(80, layer->iMbWidth);
  EXPECT_EQ(45, layer->iMbHeight);
  EXPECT_EQ(1, layer->iMaxSliceNum);
  // The picture has 80 x 45 = 3600 MBs, so 3599 is the bottom right one. It lies in the last
  // column and therefore has no top-right neighbour.
  const SMB& last = layer->sMbDataP[3599];
  EXPECT_EQ(79, last.iMbX);
  EXPECT_EQ(44, last.iMbY);
  EXPECT_EQ(LEFT_MB_POS | TOP_MB_POS | TOPLEFT_MB_POS, last.uiNeighborAvail);

  // The reference pool has a picture per reference plus one; the strategy hands out a free one.
  SRefList* list = ctx_->ppRefPicListExt[0];
  const int32_t pool = ctx_->pSvcParam->iMaxNumRefFrame + 1;
  for (int32_t i = 0; i < pool; ++i) EXPECT_NE(nullptr, list->pRef[i]) << i;
  EXPECT_EQ(nullptr, list->pRef[pool]);
  // Marking the first picture as a reference makes it unavailable, so the next pick has to move on
  // to the second.
  list->pRef[0]->bUsedAsRef = true;
  ctx_->pReferenceStrategy->PickNextReconBuffer();
  EXPECT_EQ(list->pRef[1], ctx_->pReconPic);
}

TEST_F(EncoderInitTest, FixedSlicesFollowTheModelledProcessors) {
  CpuModel model = EightProcessors();
  ScopedCpuModel scope(&model);
  SPikeSvcCodingParam p = Camera(1280, 720, RC_OFF_MODE, 0);
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceNum = 0;
  p.iMultipleThreadIdc = 0;

  // The thread-count step alone hands the modelled count to the slice check.
  SPikeSvcCodingParam direct = p;
  // The outputs start at values that differ from the expected 8, 64 and non-zero flags, so the
  // checks show that the call really wrote them.
  int32_t max_slices = 1;
  int32_t cache_line = 16;
  uint32_t flags = 0;
  ASSERT_EQ(0, GetMultipleThreadIdc(&log_, &direct, &max_slices, &cache_line, &flags));
  EXPECT_EQ(8u, direct.sSpatialLayers[0].sSliceArgument.uiSliceNum);
  EXPECT_EQ(8, max_slices);
  EXPECT_EQ(64, cache_line);
  EXPECT_TRUE(Logged("PIKE CPU features/capacities (0x"));
  EXPECT_TRUE(Logged("NUMBER OF LOGIC PROCESSORS ON CHIP: 8"));

  ASSERT_EQ(0, Init(p));
  const SPikeSvcCodingParam& used = *ctx_->pSvcParam;
  EXPECT_EQ(8u, used.sSpatialLayers[0].sSliceArgument.uiSliceNum);
  // Eight processors are cut to the limit of 4 threads, and min(4, 8 slices) leaves 4.
  EXPECT_EQ(4, used.iMultipleThreadIdc);
  EXPECT_EQ(4, ctx_->iActiveThreadsNum);
  EXPECT_EQ(2, used.iLoopFilterDisableIdc);
  ASSERT_NE(nullptr, ctx_->pSliceThreading);
  for (int32_t t = 0; t < 4; ++t) EXPECT_NE(nullptr, ctx_->pSliceThreading->pThreadBsBuffer[t]);
  SDqLayer* layer = ctx_->ppDqLayerList[0];
  EXPECT_EQ(8, layer->iMaxSliceNum);
  EXPECT_EQ(2, layer->iLoopFilterDisableIdc);
  EXPECT_TRUE(layer->bSliceOwnBuffers);
  // 450 MBs per slice: MB 450 (50, 5) starts slice 1 and sees none of slice 0.
  const struct {
    int32_t mb;
    uint16_t slice;
    uint8_t avail;
  } kMbs[] = {
      {450, 1, 0},
      {529, 1, LEFT_MB_POS | TOPRIGHT_MB_POS},
      {531, 1, LEFT_MB_POS | TOP_MB_POS | TOPLEFT_MB_POS | TOPRIGHT_MB_POS},
      {3599, 7, LEFT_MB_POS | TOP_MB_POS | TOPLEFT_MB_POS},
  };
  // 529 is column 49 of row 6: above it lies 449, the last MB of slice 0, and only the top-right
  // 450 belongs to slice 1. 531 has 450, 451 and 452 above it, all in its own slice. 3599 is in
  // the last column, so it has no top-right neighbour.
  for (const auto& c : kMbs) {
    EXPECT_EQ(c.slice, layer->sMbDataP[c.mb].uiSliceIdc) << c.mb;
    EXPECT_EQ(c.avail, layer->sMbDataP[c.mb].uiNeighborAvail) << c.mb;
  }
}

TEST_F(EncoderInitTest, AlignsToAtLeast32BytesWithoutCacheLineBits) {
  CpuModel model = NoCacheLineBits();
  ScopedCpuModel scope(&model);
  ASSERT_EQ(0, Init(Camera(640, 368, RC_OFF_MODE, 0)));
  EXPECT_EQ(32u, ctx_->pMemAlign->alignment());
  const SPicture* pic = ctx_->ppRefPicListExt[0]->pRef[0];
  EXPECT_EQ(0, pic->iLineSize[0] % 32);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(pic->pData[0]) % 32);
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(ctx_->pOut->pBsBuffer) % 32);
}

TEST_F(EncoderInitTest, SizeLimitedSlicesOnFourThreadsWithCabac) {
  SPikeSvcCodingParam p = Camera(1280, 720, RC_OFF_MODE, 0);
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1500;
  p.iMultipleThreadIdc = 4;
  p.iEntropyCodingModeFlag = 1;
  ASSERT_EQ(0, Init(p));
  EXPECT_EQ(4, ctx_->pSvcParam->iMultipleThreadIdc);
  EXPECT_EQ(35, ctx_->iMaxSliceCount);
  // A constraint of 1480 gives 35 slices of 1,383,200 / 35 bytes each.
  const int32_t slice_bs = 2 * (1383200 / 35) + 800;
  // 1,383,200 / 35 is exactly 39,520, so each slice buffer takes 2 x 39,520 + 800 = 79,840 bytes.
  EXPECT_EQ(slice_bs, ctx_->iSliceBufferSize[0]);
  for (uint8_t* buffer : ctx_->pDynamicSliceBs) EXPECT_NE(nullptr, buffer);
  const int32_t param_sets = ctx_->pFuncList->pParametersetStrategy->TotalParamSetCount();
  EXPECT_EQ(70 + param_sets + 4 + 1, ctx_->pOut->iCountNals);
  SDqLayer* layer = ctx_->ppDqLayerList[0];
  EXPECT_TRUE(layer->bThreadSliceLists);
  // Four lists of 8 would hold only 32 of the 35 slices, so each thread's list has room for 9 and
  // the layer for 4 x 9 = 36.
  EXPECT_EQ(36, layer->iMaxSliceNum);
  for (const SSliceThreadInfo& info : layer->sSliceBufferInfo) EXPECT_EQ(9, info.iListCapacity);
  // The last entry of the last thread's list is checked, so buffers must exist up to the full
  // capacity and not just for the expected slices.
  EXPECT_EQ(slice_bs, layer->sSliceBufferInfo[3].pSliceBuffer[8].sSliceBs.uiSize);
}

TEST_F(EncoderInitTest, TwoSpatialLayers) {
  const struct {
    bool simulcast;
    int32_t sps, subset_sps, pps;
  } kCases[] = {{false, 1, 1, 2}, {true, 2, 0, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.simulcast);
    SPikeSvcCodingParam p = Camera(640, 368, RC_OFF_MODE, 0);
    p.iSpatialLayerNum = 2;
    p.bSimulcastAVC = c.simulcast;
    // Layer 1 copies the full-size settings before layer 0 is shrunk below; the other way round
    // both layers would be 320 x 176.
    p.sSpatialLayers[1] = p.sSpatialLayers[0];
    p.sLayerInternals[1] = p.sLayerInternals[0];
    p.sSpatialLayers[0].iVideoWidth = 320;
    p.sSpatialLayers[0].iVideoHeight = 176;
    ASSERT_EQ(0, Init(p));
    EXPECT_EQ(c.sps, ctx_->iSpsNum);
    EXPECT_EQ(c.subset_sps, ctx_->iSubsetSpsNum);
    EXPECT_EQ(c.pps, ctx_->iPpsNum);
    EXPECT_EQ(1, ctx_->pDqIdcMap[1].iPpsId);
    EXPECT_EQ(1, ctx_->pDqIdcMap[1].uiSpatialId);
    // Without simulcast, layer 1 uses the first entry of the separate subset SPS array, hence id
    // 0; with simulcast it uses the second ordinary SPS, hence id 1.
    EXPECT_EQ(c.simulcast ? 1 : 0, ctx_->pDqIdcMap[1].iSpsId);
    // The MB records of layer 1 follow the 20 x 11 of layer 0 in one block.
    EXPECT_EQ(ctx_->ppMbListD[0] + 220, ctx_->ppMbListD[1]);
    EXPECT_EQ(ctx_->ppMbListD[1], ctx_->ppDqLayerList[1]->sMbDataP);
    // Layer 1 has 40 x 23 = 920 MBs, so 919 is its last one and lies in row 22.
    EXPECT_EQ(22, ctx_->ppDqLayerList[1]->sMbDataP[919].iMbY);
    PikeUninitEncoderExt(&ctx_);
  }
}

TEST_F(EncoderInitTest, ScreenContentSearchesBlockFeatures) {
  SPikeSvcCodingParam p = Camera(640, 368, RC_OFF_MODE, 0);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  ASSERT_EQ(0, Init(p));
  const SFeatureSearchPreparation* prep = ctx_->ppDqLayerList[0]->pFeatureSearchPreparation;
  ASSERT_NE(nullptr, prep);
  EXPECT_NE(nullptr, prep->pFeatureOfBlock);
  EXPECT_TRUE(prep->bFeatureSearchOn);
  EXPECT_EQ(2, prep->iFeatureSearchCounter);
  const SRefList* list = ctx_->ppRefPicListExt[0];
  // The bound is inclusive because the pool holds one picture more than the reference count, and
  // that spare one needs the feature store too.
  for (int32_t i = 0; i <= ctx_->pSvcParam->iMaxNumRefFrame; ++i) {
    ASSERT_NE(nullptr, list->pRef[i]->pScreenBlockFeatureStorage) << i;
    EXPECT_EQ(0, list->pRef[i]->pScreenBlockFeatureStorage->bBlock16x16);  // word 775: 8x8
  }
  EXPECT_NE(nullptr, ctx_->pVaa->pVaaBlockStaticIdc[0]);
  // Level 3.0 allows +-256 pixels vertically, within the screen limit of 504.
  EXPECT_EQ(30, ctx_->pSps->uiLevelIdc);
  EXPECT_EQ(255, ctx_->iMvRange);
  // The same rule as for the camera: 8 x 2 x (255 + 1) + 1 = 4097.
  EXPECT_EQ(8 * 512 + 1, ctx_->iMvdCostTableStride);
  PikeUninitEncoderExt(&ctx_);
  EXPECT_TRUE(Logged("FreeMemorySvc(), verify memory usage (0 bytes) after free.."));
}

TEST_F(EncoderInitTest, ResolutionChangeRebuildsTheSizeDependentHalf) {
  ASSERT_EQ(0, Init(Camera(640, 368, RC_OFF_MODE, 0)));
  SRefList* list = ctx_->ppRefPicListExt[0];
  SSpsRecord* sps = ctx_->pSpsArray;
  FreeMemoryForResolutionChange(ctx_);
  EXPECT_EQ(nullptr, ctx_->pOut);
  EXPECT_EQ(nullptr, ctx_->ppDqLayerList[0]);
  // The rebuild takes nothing but the context, so the new size goes into the context's own record;
  // changing param_ would have no effect on it.
  SSpatialLayerSetting& layer = ctx_->pSvcParam->sSpatialLayers[0];
  layer.iVideoWidth = 1280;
  layer.iVideoHeight = 720;
  ASSERT_EQ(0, RequestMemoryForResolutionChange(ctx_));
  EXPECT_EQ(80, ctx_->ppDqLayerList[0]->iMbWidth);
  EXPECT_EQ(FrameBsSize(1383200), ctx_->pOut->uiSize);
  EXPECT_EQ(44, ctx_->ppDqLayerList[0]->sMbDataP[3599].iMbY);
  // References and parameter sets stay; the encoder object reallocates the pictures.
  EXPECT_EQ(list, ctx_->ppRefPicListExt[0]);
  EXPECT_EQ(sps, ctx_->pSpsArray);

  // A rebuild that fails part way is still released completely.
  FreeMemoryForResolutionChange(ctx_);
  // Size-limited slices with a limit of 0 make the slice setup of the DQ layer fail, after other
  // buffers of this half have already been allocated.
  layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  layer.sSliceArgument.uiSliceSizeConstraint = 0;
  EXPECT_EQ(1, RequestMemoryForResolutionChange(ctx_));
  EXPECT_TRUE(Logged("InitDqLayers(), InitSlicePEncCtx failed(1)!"));
  // The release has to cope with a half-built context; the 0 bytes in the message prove that no
  // partial allocation was lost.
  PikeUninitEncoderExt(&ctx_);
  EXPECT_TRUE(Logged("FreeMemorySvc(), verify memory usage (0 bytes) after free.."));
}

}  // namespace
}  // namespace PikeEnc
