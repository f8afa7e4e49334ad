/*
 * Checks which function each entry of the encoder's function table holds after setup with a given
 * CPU flag word. The fixture owns one zero-filled table and a context that points to it, and most
 * tests run setup on it with growing flag words, comparing pointers after each call. Because the
 * same table is set up again and again, the checks also cover what a repeated setup leaves behind
 * from the call before. Comparing pointers runs no kernel, so the AVX2 expectations hold on a
 * processor without AVX2; where a kernel is really called, the test first asks the processor for
 * its flags. The tests without the fixture cover the buffer clear and the two smaller setup
 * functions directly.
 */
#include "codec/h264/encoder/function_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/deblocking_simd.h"
#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/cavlc_param_cal.h"
#include "codec/h264/encoder/deblocking_filter.h"
#include "codec/h264/encoder/intra_prediction.h"
#include "codec/h264/encoder/mb_analysis.h"
#include "codec/h264/encoder/sample_cost.h"
#include "codec/h264/encoder/trellis_quant.h"
#include "codec/h264/encoder/x86/block_copy.h"
#include "codec/h264/encoder/x86/cavlc_param.h"
#include "codec/h264/encoder/x86/deblocking_x86.h"
#include "codec/h264/encoder/x86/intra_cost.h"
#include "codec/h264/encoder/x86/intra_pred.h"
#include "codec/h264/encoder/x86/quant.h"
#include "codec/h264/encoder/x86/quant8x8.h"
#include "codec/h264/encoder/x86/scan.h"
#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/transform.h"
#include "codec/h264/encoder/x86/transform8x8.h"
#include "codec/h264/encoder/x86/vaa_intra.h"
#include "codec/h264/encoder/x86/zero_bytes.h"

namespace PikeEnc {
namespace {

// A table allocated as the encoder does: zero-filled from the instance's allocator.
class FunctionTableTest : public ::testing::Test {
 protected:
  // Runs before each test, so no test sees entries another one installed. A failed allocation ends
  // here with a fatal assertion, and the test body is then not run with a null table.
  void SetUp() override {
    funcs_ = static_cast<SPikeFuncPtrList*>(
        memory_.PikeMallocz(sizeof(SPikeFuncPtrList), "SPikeFuncPtrList"));
    ASSERT_NE(funcs_, nullptr);
    ctx_.pFuncList = funcs_;
    ctx_.pSvcParam = &param_;
  }
  void TearDown() override {
    // Has to come before the free, since it works on the table that the next line gives back.
    ReleaseParamSetStrategy(funcs_);
    memory_.PikeFree(funcs_, "SPikeFuncPtrList");
  }

  // Owns the table's storage: the block comes from this instance and goes back to it under the
  // same tag.
  PikeCommon::CMemoryAlign memory_{64};
  SPikeSvcCodingParam param_;
  SPikeEncoderContext ctx_;
  SPikeFuncPtrList* funcs_ = nullptr;
};

// The trellis kernels differ in signature but share one array of generic pointers, so the expected
// function needs the same cast before the two can be compared. The result is for comparing; a call
// through it would first need a cast back to the kernel's own type.
template <typename F>
PGenericFunc AsEntry(F kernel) {
  return reinterpret_cast<PGenericFunc>(kernel);
}

// Word 0 claims no processor extension, so this is the table in which everything the encoder calls
// without a null test must already have a portable function.
TEST_F(FunctionTableTest, CpuWordZeroInstallsThePortableOperations) {
  ASSERT_EQ(SetupFuncPtrList(&ctx_, &param_, 0), ENC_RETURN_SUCCESS);

  // One function can serve all three entries because the portable clear takes the byte count as an
  // argument; the fixed-size kernels of higher levels cannot be exchanged like this.
  EXPECT_EQ(funcs_->pfClearSize8, ClearBuffer_c);
  EXPECT_EQ(funcs_->pfClearSize64Aligned16, ClearBuffer_c);
  EXPECT_EQ(funcs_->pfClearSize64, ClearBuffer_c);
  EXPECT_EQ(funcs_->sExpandPicFunc.LumaExpander, PikeCommon::ExpandLumaBorder_c);
  EXPECT_EQ(funcs_->sExpandPicFunc.ChromaExpanders.ChromaExpanderUnaligned,
            funcs_->sExpandPicFunc.ChromaExpanders.ChromaExpanderAligned);

  // The array is indexed by the block-type constants, so its order has to follow theirs: 4x4 comes
  // before 8x4 and 4x8. A constant added or moved without a change here makes the loop compare the
  // wrong sizes.
  const PSampleCostFunc kSatd[BLOCK_SIZE_ALL] = {SatdBlock16x16, SatdBlock16x8, SatdBlock8x16,
                                                 SatdBlock8x8,   SatdBlock4x4,  SatdBlock8x4,
                                                 SatdBlock4x8};
  for (int i = 0; i < BLOCK_SIZE_ALL; ++i) {
    EXPECT_EQ(funcs_->pfSatd[i], kSatd[i]) << i;
    EXPECT_NE(funcs_->pfSad[i], nullptr) << i;
    EXPECT_NE(funcs_->pfSadFour[i], nullptr) << i;
    EXPECT_NE(funcs_->pfSadX3[i], nullptr) << i;
    EXPECT_NE(funcs_->pfSadX4[i], nullptr) << i;
    // Just the 16x16 size has an SA8D function; the other six entries are expected to be null, so
    // a caller must not index this array by an arbitrary block type.
    EXPECT_EQ(funcs_->pfSa8d[i], i == BLOCK_16x16 ? Sa8dBlock16x16 : nullptr) << i;
  }
  EXPECT_EQ(funcs_->pfSad[BLOCK_8x8], PikeCommon::PikeBlockSad8x8_c);

  // These loops walk whole arrays, so a prediction mode added to the enumeration without a
  // function fails here, even though just two entries are checked by identity below.
  for (auto* f : funcs_->pfPredLumaI16x16) EXPECT_NE(f, nullptr);
  for (auto* f : funcs_->pfPredLumaI4x4) EXPECT_NE(f, nullptr);
  for (auto* f : funcs_->pfPredChroma) EXPECT_NE(f, nullptr);
  EXPECT_EQ(funcs_->pfPredLumaI4x4[I4_PRED_VL_TOP], IntraPred4x4VlTop_c);
  EXPECT_EQ(funcs_->pfPredChroma[C_PRED_V], PikeCommon::PikeIntraPredV8x8_c);

  EXPECT_EQ(funcs_->pfAnalysisVaaInfoIntra, AnalysisVaaInfoIntra_c);
  EXPECT_EQ(funcs_->pfAnyAcLevel16x16, AnyAcLevel16x16_c);
  EXPECT_EQ(funcs_->pfInterVaaQuadrantMask, MdInterAnalysisVaaInfo_c);
  EXPECT_EQ(funcs_->pfUpdateMbMv, UpdateMbMv_c);
  EXPECT_NE(funcs_->sMcFuncs.LumaInterp, nullptr);
  EXPECT_NE(funcs_->sMcFuncs.RefFromPlanes, nullptr);

  EXPECT_EQ(funcs_->pfCopy16x16, PikeCommon::BlockCopy16x16_c);
  EXPECT_EQ(funcs_->pfDct4x4, Dct4x4_c);
  EXPECT_EQ(funcs_->pfDct16x16, Dct16x16_c);
  EXPECT_EQ(funcs_->pfIdct16x16ResAddPred, Idct16x16ResAddPred_c);
  EXPECT_EQ(funcs_->pfIdctDcFourAddPred, IdctDcFourAddPred_c);
  EXPECT_EQ(funcs_->pfScanZigzag4x4Copy, ScanZigzag4x4_c);
  EXPECT_EQ(funcs_->pfLastNonZero[kLnzChromaDc], LastNonZero4_c);
  EXPECT_EQ(funcs_->pfLastNonZero[kLnzLuma8x8], LastNonZero64_c);
  EXPECT_EQ(funcs_->pfQuant8x8, Quant8x8_c);
  EXPECT_EQ(funcs_->pfIdctResAddPred, IdctResAddPred_c);
  EXPECT_EQ(funcs_->pfIdctFour8x8ResAddPred, IdctFour8x8ResAddPred_c);
  // The V entries pair with the horizontal-edge functions and the H entries with the vertical-edge
  // ones: the letter gives the direction in which samples are filtered, which runs across the
  // edge. Swapping them would still compile, as both have the same signature.
  EXPECT_EQ(funcs_->sDeblockingFunc.pfDeblockLumaLt4V, PikeCommon::DeblockLumaNormalHorEdge_c);
  EXPECT_EQ(funcs_->sDeblockingFunc.pfDeblockChromaEq4H, PikeCommon::DeblockChromaStrongVerEdge_c);
  EXPECT_EQ(funcs_->sDeblockingFunc.pfDeblockBsCalc, DeblockingBsCalc);
  EXPECT_EQ(funcs_->pfNonZeroCountToFlag, PikeCommon::NonZeroFlags_c);
  EXPECT_EQ(funcs_->pfCavlcParamCal, CavlcParamCal_c);
  EXPECT_EQ(funcs_->pfChromaDcCheck, ChromaDcCheck_c);

  // The trellis has a portable version at word 0, so the stream does not depend on the processor.
  EXPECT_EQ(funcs_->pfTrellisCabac[PikeCommon::kTrellis4x4], AsEntry(TrellisRdoq4x4_c));
  EXPECT_EQ(funcs_->pfTrellisCabac[PikeCommon::kTrellisChroma422Dc],
            AsEntry(TrellisRdoqChroma422Dc_c));
  // Extension-only entries stay empty.
  for (auto* f : funcs_->pfIntraCostKernels) EXPECT_EQ(f, nullptr);
  // Null stands for "no kernel at this level", so code that uses these entries has to test them
  // before the call.
  EXPECT_EQ(funcs_->pfSadRow8Sse41, nullptr);
  EXPECT_EQ(funcs_->pfSadRow16Sse41, nullptr);
}

// Does for the intra cost kernels what AsEntry does for the trellis: it gives kernels of differing
// signatures one type for the comparison.
template <typename F>
PIntraCostKernel AsIntraCost(F kernel) {
  return reinterpret_cast<PIntraCostKernel>(kernel);
}

// Each level installs its kernels over the portable versions, a later level winning; entries a
// level does not name keep what the earlier levels gave them.
TEST_F(FunctionTableTest, KernelsFollowTheCpuLevels) {
  using namespace PikeCommon;
  // The same table is set up four times in this test without being cleared in between, each time
  // with more flags than before.
  ASSERT_EQ(SetupFuncPtrList(&ctx_, &param_, kCpuMmxExt), ENC_RETURN_SUCCESS);
  EXPECT_EQ(funcs_->pfClearSize8, ZeroBytes8_mmx);
  EXPECT_EQ(funcs_->pfClearSize64Aligned16, ZeroBytes64_mmx);
  EXPECT_EQ(funcs_->pfClearSize64, ZeroBytes64_mmx);
  EXPECT_EQ(funcs_->pfPredLumaI4x4[I4_PRED_HU], IntraPred4x4Hu_mmx);
  // This entry and the next have no MMX kernel, which shows the fallback side of the rule: they
  // must hold the portable function and not be left null.
  EXPECT_EQ(funcs_->pfPredLumaI4x4[I4_PRED_DDL_TOP], IntraPred4x4DdlTop_c);
  EXPECT_EQ(funcs_->pfPredLumaI4x4[I4_PRED_V], IntraPred4x4V_c);
  EXPECT_EQ(funcs_->pfPredChroma[C_PRED_H], IntraPredChroma8x8H_mmx);
  EXPECT_EQ(funcs_->pfPredChroma[C_PRED_DC], IntraPredChromaDc_c);
  EXPECT_EQ(funcs_->pfDct4x4, ResidualDct4x4_mmx);
  EXPECT_EQ(funcs_->pfIdctResAddPred, IdctResAddPred_mmx);
  EXPECT_EQ(funcs_->pfCopy8x8, Copy8x8_mmx);
  EXPECT_EQ(funcs_->pfCopy16x16, BlockCopy16x16_c);
  EXPECT_EQ(funcs_->pfChromaDcCheck, ChromaDcHadamardQuantTest_mmx);
  EXPECT_EQ(funcs_->pfUpdateMbMv, UpdateMbMv_c);
  for (auto* f : funcs_->pfIntraCostKernels) EXPECT_EQ(f, nullptr);

  // Each word repeats the lower flags, because setup goes by the word it is given and not by
  // earlier calls. That is why the 8-byte clear can still be expected to be the MMX one below.
  const uint32_t sse2 = kCpuMmxExt | kCpuSse2;
  ASSERT_EQ(SetupFuncPtrList(&ctx_, &param_, sse2), ENC_RETURN_SUCCESS);
  EXPECT_EQ(funcs_->pfClearSize8, ZeroBytes8_mmx);
  EXPECT_EQ(funcs_->pfClearSize64Aligned16, ZeroBytes64Aligned_sse2);
  EXPECT_EQ(funcs_->pfPredLumaI16x16[I16_PRED_P], PikeIntraPredPlane16x16_sse2);
  EXPECT_EQ(funcs_->pfPredLumaI16x16[I16_PRED_DC_128], IntraPred16x16Dc128_c);
  EXPECT_EQ(funcs_->pfPredLumaI4x4[I4_PRED_DC], IntraPred4x4Dc_sse2);
  EXPECT_EQ(funcs_->pfPredChroma[C_PRED_DC], IntraPredChroma8x8Dc_mmx);
  EXPECT_EQ(funcs_->pfPredChroma[C_PRED_P], PikeIntraPredPlane8x8_sse2);
  EXPECT_EQ(funcs_->pfIntraCostKernels[kIntraCostI4x4Satd],
            AsIntraCost(PikeIntraPred4x4BestSatd_sse2));
  // With SSE2 the 4x4 cost kernel exists while the 16x16 one does not, so a caller has to test the
  // entry it wants and cannot infer it from a neighbour.
  EXPECT_EQ(funcs_->pfIntraCostKernels[kIntraCostI16x16Satd], nullptr);
  EXPECT_EQ(funcs_->pfAnalysisVaaInfoIntra, AnalysisVaaInfoIntra_sse2);
  EXPECT_EQ(funcs_->pfSad4x4Packed, PikeSampleSad4x4Packed_sse2);
  EXPECT_EQ(funcs_->pfUpdateMbMv, UpdateMbMv_sse2);
  // From this level on the two 16x16 copies differ: pfCopy16x16 gets the aligned kernel, so
  // callers whose addresses may be unaligned need pfCopy16x16Unaligned. With the portable
  // functions a mix-up would go unnoticed.
  EXPECT_EQ(funcs_->pfCopy16x16, Copy16x16Aligned_sse2);
  EXPECT_EQ(funcs_->pfCopy16x16Unaligned, Copy16x16_sse2);
  EXPECT_EQ(funcs_->pfCopy8x16, Copy8x16_mmx);
  EXPECT_EQ(funcs_->pfCopy4x4, BlockCopy4x4_c);
  EXPECT_EQ(funcs_->pfDct4x4, ResidualDct4x4_sse2);
  EXPECT_EQ(funcs_->pfDctFour4x4, ResidualDctFour4x4_sse2);
  EXPECT_EQ(funcs_->pfDct16x16, ResidualDct16x16_sse2);
  EXPECT_EQ(funcs_->pfIdct16x16ResAddPred, Idct16x16ResAddPred_sse2);
  EXPECT_EQ(funcs_->pfIdctDcFourAddPred, IdctDcFourAddPred_sse2);
  EXPECT_EQ(funcs_->pfZeroRunScore4x4, SingleCoeffCost4x4_sse2);
  EXPECT_EQ(funcs_->pfScanZigzag4x4, ScanZigzag4x4_sse2);
  EXPECT_EQ(funcs_->pfScanZigzag4x4Copy, ScanZigzag4x4_sse2);
  EXPECT_EQ(funcs_->pfQuantFlat4x4, QuantDcBlock4x4_sse2);
  EXPECT_EQ(funcs_->pfQuantUniform4x4, QuantUniform4x4_c);
  EXPECT_EQ(funcs_->pfQuantFour4x4Max, QuantFourBlocks4x4Max_sse2);
  EXPECT_EQ(funcs_->pfLumaDcHadamard, LumaDcHadamard4x4_sse2);
  EXPECT_EQ(funcs_->pfCountNonZero, NonZeroCount4x4_sse2);
  EXPECT_EQ(funcs_->pfDequantFour4x4, DequantFourBlocks4x4_sse2);
  EXPECT_EQ(funcs_->pfDequantUniform4x4, DequantUniform4x4_c);
  EXPECT_EQ(funcs_->pfDequantLumaDcHadamard, DequantLumaDcHadamard_sse2);
  EXPECT_EQ(funcs_->pfIdctFourResAddPred, IdctFourResAddPred_sse2);
  EXPECT_EQ(funcs_->pfIdctI16x16DcAddPred, IdctDc16x16AddPred_sse2);
  // This one stays portable although the word has SSE2; its first kernel arrives with SSE4.2 in
  // the next group.
  EXPECT_EQ(funcs_->pfCavlcParamCal, CavlcParamCal_c);
  EXPECT_EQ(funcs_->pfTrellisCabac[kTrellis8x8], AsEntry(TrellisRdoq8x8_sse2));
  EXPECT_EQ(funcs_->pfTrellisCabac[kTrellisDc], AsEntry(TrellisRdoqDc_sse2));

  const uint32_t sse42 = sse2 | kCpuSse3 | kCpuSsse3 | kCpuSse41 | kCpuSse42;
  ASSERT_EQ(SetupFuncPtrList(&ctx_, &param_, sse42), ENC_RETURN_SUCCESS);
  EXPECT_EQ(funcs_->pfScanZigzag4x4, ScanZigzag4x4_ssse3);
  EXPECT_EQ(funcs_->pfScanZigzag4x4Copy, ScanZigzag4x4_ssse3);
  EXPECT_EQ(funcs_->pfScanZigzag4x4Ac, ScanZigzag4x4Ac_ssse3);
  EXPECT_EQ(funcs_->pfAnalysisVaaInfoIntra, AnalysisVaaInfoIntra_ssse3);
  EXPECT_EQ(funcs_->pfCountNonZero, NonZeroCount4x4_sse42);
  EXPECT_EQ(funcs_->pfCavlcParamCal, CavlcParamCal_sse42);
  // One flag word draws on several levels at once: the SATD search comes from SSE4.1 while the SAD
  // search two lines on comes from SSSE3.
  EXPECT_EQ(funcs_->pfIntraCostKernels[kIntraCostI16x16Satd],
            AsIntraCost(PikeIntraPred16x16BestSatd_sse41));
  EXPECT_EQ(funcs_->pfIntraCostKernels[kIntraCostI16x16Sad],
            AsIntraCost(PikeIntraPred16x16BestSad_ssse3));
  EXPECT_EQ(funcs_->pfIntraCostKernels[kIntraCostChromaSatd],
            AsIntraCost(PikeIntraPredChroma8x8BestSatd_sse41));
  EXPECT_EQ(funcs_->pfIntraCostKernels[kIntraCostChromaSad],
            AsIntraCost(PikeIntraPredChroma8x8BestSad_ssse3));
  // No level between SSE2 and SSE4.2 replaces this kernel, so the older one must survive; AVX2
  // replaces it in the next group.
  EXPECT_EQ(funcs_->pfQuant4x4, QuantBlock4x4_sse2);
  EXPECT_EQ(funcs_->pfTrellisCabac[kTrellisPsy4x4], AsEntry(TrellisRdoqPsy4x4_ssse3));
  EXPECT_EQ(funcs_->pfTrellisCabac[kTrellisChroma422Dc], AsEntry(TrellisRdoqChroma422Dc_ssse3));

  ASSERT_EQ(SetupFuncPtrList(&ctx_, &param_, sse42 | kCpuAvx | kCpuAvx2), ENC_RETURN_SUCCESS);
  EXPECT_EQ(funcs_->pfDct4x4, ResidualDct4x4_avx2);
  EXPECT_EQ(funcs_->pfAnalysisVaaInfoIntra, AnalysisVaaInfoIntra_avx2);
  EXPECT_EQ(funcs_->pfAnyAcLevel16x16, AnyAcLevel16x16_avx2);
  EXPECT_EQ(funcs_->pfLumaDcHadamard, LumaDcHadamard4x4_avx2);
  EXPECT_EQ(funcs_->pfDctFour4x4, ResidualDctFour4x4_avx2);
  EXPECT_EQ(funcs_->pfDct16x16, ResidualDct16x16_avx2);
  EXPECT_EQ(funcs_->pfIdct16x16ResAddPred, Idct16x16ResAddPred_avx2);
  EXPECT_EQ(funcs_->pfQuant4x4, QuantBlock4x4_avx2);
  EXPECT_EQ(funcs_->pfQuantFour4x4, QuantFourBlocks4x4_avx2);
  EXPECT_EQ(funcs_->pfQuantFlat4x4, QuantDcBlock4x4_avx2);
  EXPECT_EQ(funcs_->pfQuantFour4x4Max, QuantFourBlocks4x4Max_avx2);
  EXPECT_EQ(funcs_->pfIntraCostKernels[kIntraCostI16x16Sad],
            AsIntraCost(PikeIntraPred16x16BestSad_avx2));
  EXPECT_EQ(funcs_->pfIdctResAddPred, IdctResAddPred_avx2);
  EXPECT_EQ(funcs_->pfIdctFourResAddPred, IdctFourResAddPred_avx2);
  EXPECT_EQ(funcs_->pfIdctI16x16DcAddPred, IdctDc16x16AddPred_avx2);
  // Even the highest word leaves some entries at SSE2 or MMX. These two guard against an AVX2 step
  // that resets what it does not replace.
  EXPECT_EQ(funcs_->pfDequant4x4, DequantBlock4x4_sse2);
  EXPECT_EQ(funcs_->pfChromaDcHadamardQuant, ChromaDcHadamardQuant_mmx);
}

// The 8x8-transform entries by flag word; the SSE4.2 last-non-zero kernels count leading zeros
// in a form that every SSE4.2 processor runs correctly.
TEST_F(FunctionTableTest, EightByEightKernelsFollowTheCpuLevels) {
  using namespace PikeCommon;
  // One row of expectations. The rows are initialised by position, and idct and idct_four share a
  // type, as do last16, last64 and decimate, so a swap within those groups compiles and shows up
  // just as a failing comparison.
  struct Level {
    uint32_t flags;
    PDct8x8FourFunc dct;
    PIdct8x8Func idct, idct_four;
    PQuant8x8Func quant;
    PDequant8x8Func dequant;
    PScanFunc scan;
    PCoefScoreFunc last16, last64, decimate;
  };
  const uint32_t sse2 = kCpuMmxExt | kCpuSse2;
  const uint32_t ssse3 = sse2 | kCpuSse3 | kCpuSsse3;
  const uint32_t sse42 = ssse3 | kCpuSse41 | kCpuSse42;
  // Compared with the row above it, SSSE3 changes the scan, SSE4.2 the two last-non-zero kernels,
  // AVX the two inverse transforms, and AVX2 the forward transform, quantiser, dequantiser,
  // 64-coefficient last-non-zero and decimate score. The 16-coefficient last-non-zero stays at its
  // SSE4.2 form under AVX2.
  const Level kLevels[] = {
      {0, Dct8x8Four_c, Idct8x8ResAddPred_c, IdctFour8x8ResAddPred_c, Quant8x8_c, Dequant8x8_c,
       ScanZigzag8x8_c, LastNonZero16_c, LastNonZero64_c, DecimateScore64_c},
      {sse2, Sub16x16Dct8_sse2, Add8x8Idct8_sse2, Add16x16Idct8_sse2, QuantBias8x8_sse2,
       Dequant8x8Flat_sse2, ZigzagScan8x8Frame_sse2, CoeffLast16_sse2, CoeffLast64_sse2,
       DecimateScore64_sse2},
      {ssse3, Sub16x16Dct8_sse2, Add8x8Idct8_sse2, Add16x16Idct8_sse2, QuantBias8x8_sse2,
       Dequant8x8Flat_sse2, ZigzagScan8x8Frame_ssse3, CoeffLast16_sse2, CoeffLast64_sse2,
       DecimateScore64_sse2},
      {sse42, Sub16x16Dct8_sse2, Add8x8Idct8_sse2, Add16x16Idct8_sse2, QuantBias8x8_sse2,
       Dequant8x8Flat_sse2, ZigzagScan8x8Frame_ssse3, CoeffLast16_sse2_lzcnt,
       CoeffLast64_sse2_lzcnt, DecimateScore64_sse2},
      {sse42 | kCpuAvx, Sub16x16Dct8_sse2, Add8x8Idct8_avx, Add16x16Idct8_avx, QuantBias8x8_sse2,
       Dequant8x8Flat_sse2, ZigzagScan8x8Frame_ssse3, CoeffLast16_sse2_lzcnt,
       CoeffLast64_sse2_lzcnt, DecimateScore64_sse2},
      {sse42 | kCpuAvx | kCpuAvx2, Sub16x16Dct8_avx2, Add8x8Idct8_avx, Add16x16Idct8_avx,
       QuantBias8x8_avx2, Dequant8x8Flat_avx2, ZigzagScan8x8Frame_ssse3, CoeffLast16_sse2_lzcnt,
       CoeffLast64_avx2, DecimateScore64_avx2},
  };
  for (const Level& level : kLevels) {
    ASSERT_EQ(SetupFuncPtrList(&ctx_, &param_, level.flags), ENC_RETURN_SUCCESS);
    EXPECT_EQ(funcs_->pfDct8x8Four, level.dct) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfIdct8x8ResAddPred, level.idct) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfIdctFour8x8ResAddPred, level.idct_four) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfQuant8x8, level.quant) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfDequant8x8, level.dequant) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfScanZigzag8x8, level.scan) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfLastNonZero[kLnzLuma4x4], level.last16) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfLastNonZero[kLnzLuma8x8], level.last64) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfDecimateScore64, level.decimate) << std::hex << level.flags;
    // The other last-non-zero entries keep their portable versions.
    EXPECT_EQ(funcs_->pfLastNonZero[kLnzLumaAc], LastNonZero15_c) << std::hex << level.flags;
    // An all-zero block has no last non-zero, whichever entry answers.
    const int16_t zeros[64] = {};
    // Calling a kernel, unlike comparing its address, needs a processor that can run it, so the
    // call waits until every flag of the row is detected. For the first row the test reads 0 == 0,
    // so the portable functions are called on any machine.
    if ((PikeCPUFeatureDetect(nullptr) & level.flags) == level.flags) {
      EXPECT_EQ(funcs_->pfLastNonZero[kLnzLuma4x4](zeros), -1) << std::hex << level.flags;
      EXPECT_EQ(funcs_->pfLastNonZero[kLnzLuma8x8](zeros), -1) << std::hex << level.flags;
    }
  }
}

// Goes from on to off on the same table, so setup must write this entry in both cases; one that
// wrote it just when the option is on would fail the second check.
TEST_F(FunctionTableTest, NeighbourMotionFollowsBackgroundDetection) {
  param_.bEnableBackgroundDetection = true;
  SetupFuncPtrList(&ctx_, &param_, 0);
  EXPECT_EQ(funcs_->pfLoadNeighbourMotion, LoadNeighbourMotionBgd);
  param_.bEnableBackgroundDetection = false;
  SetupFuncPtrList(&ctx_, &param_, 0);
  EXPECT_EQ(funcs_->pfLoadNeighbourMotion, LoadNeighbourMotion);
}

// Eight guard bytes lie on each side of the cleared range: indices 8 to 71 must become zero, while
// 0 to 7 and 72 to 79 keep the fill value, so a write past either end is caught.
TEST(ClearBufferTest, ZeroesExactlyTheGivenBytes) {
  uint8_t buffer[80];
  memset(buffer, 0xAB, sizeof(buffer));
  ClearBuffer_c(buffer + 8, 64);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(buffer[i], i >= 8 && i < 72 ? 0 : 0xAB) << i;
}

// SSSE3 installs the SSSE3 deblocking set (the luma vertical edges through the transposing
// wrappers), AVX2 its kernels over it; SSE2 the non-zero count flags.
TEST(FunctionTableFlagsTest, DeblockingAndNonZeroFlagsFollowTheFlagWord) {
  using namespace PikeCommon;
  // Starts zeroed and is then reused for every flag word below, which makes leftovers from an
  // earlier call visible.
  SDeblockingFunc d{};
  SetupDeblockingFuncs(&d, kCpuSse2);
  EXPECT_EQ(d.pfDeblockLumaLt4V, DeblockLumaNormalHorEdge_c);
  SetupDeblockingFuncs(&d, kCpuSsse3);
  EXPECT_EQ(d.pfDeblockLumaLt4V, DeblockLumaLt4V_ssse3);
  EXPECT_EQ(d.pfDeblockLumaEq4V, DeblockLumaEq4V_ssse3);
  EXPECT_EQ(d.pfDeblockLumaLt4H, DeblockLumaNormalVerEdge_ssse3);
  EXPECT_EQ(d.pfDeblockLumaEq4H, DeblockLumaStrongVerEdge_ssse3);
  EXPECT_EQ(d.pfDeblockChromaLt4V, DeblockChromaLt4V_ssse3);
  EXPECT_EQ(d.pfDeblockChromaEq4V, DeblockChromaEq4V_ssse3);
  EXPECT_EQ(d.pfDeblockChromaLt4H, DeblockChromaLt4H_ssse3);
  EXPECT_EQ(d.pfDeblockChromaEq4H, DeblockChromaEq4H_ssse3);
  // AVX2 is given together with SSSE3, as the AVX2 kernels are laid over that set.
  SetupDeblockingFuncs(&d, kCpuSsse3 | kCpuAvx2);
  EXPECT_EQ(d.pfDeblockLumaLt4V, DeblockLumaLt4V_avx2);
  EXPECT_EQ(d.pfDeblockLumaEq4V, DeblockLumaEq4V_avx2);
  EXPECT_EQ(d.pfDeblockLumaLt4H, DeblockLumaLt4H_avx2);
  EXPECT_EQ(d.pfDeblockLumaEq4H, DeblockLumaEq4H_avx2);
  EXPECT_EQ(d.pfDeblockChromaLt4V, DeblockChromaLt4V_avx2);
  EXPECT_EQ(d.pfDeblockChromaEq4V, DeblockChromaEq4V_avx2);
  EXPECT_EQ(d.pfDeblockChromaLt4H, DeblockChromaLt4H_avx2);
  EXPECT_EQ(d.pfDeblockChromaEq4H, DeblockChromaEq4H_avx2);
  EXPECT_EQ(d.pfDeblockChromaMbH, DeblockChromaMbVerEdges_avx2);
  EXPECT_EQ(d.pfDeblockLumaMbH, DeblockLumaMbVerEdges_avx2);
  EXPECT_EQ(d.pfDeblockLumaInnerH, DeblockLumaMbInnerVerEdges_avx2);
  // Steps back down on the same structure. The three whole-macroblock entries were filled by the
  // AVX2 call just above, so setup has to clear them itself and may not rely on a zeroed
  // structure.
  SetupDeblockingFuncs(&d, kCpuSsse3);
  EXPECT_EQ(d.pfDeblockChromaMbH, nullptr);  // the per-edge SSSE3 kernels instead
  EXPECT_EQ(d.pfDeblockLumaMbH, nullptr);
  EXPECT_EQ(d.pfDeblockLumaInnerH, nullptr);
  // This setup function takes the address of a single pointer, so the entry can be tested without
  // building a table.
  void (*flags)(uint8_t*) = nullptr;
  SetupNonZeroFlagFunc(&flags, 0);
  EXPECT_EQ(flags, NonZeroFlags_c);
  SetupNonZeroFlagFunc(&flags, kCpuSse2);
  EXPECT_EQ(flags, NonZeroCountFlags_sse2);
}

TEST_F(FunctionTableTest, FusedResidualKernelsFollowTheCpuLevels) {
  using namespace PikeCommon;
  // Expected functions for one flag word, matched by position; luma and chroma share a type, so
  // their order matters.
  struct Level {
    uint32_t flags;
    PSkipScoreFunc luma, chroma;
    PQuantAcScanFunc ac_scan;
  };
  const uint32_t sse2 = kCpuMmxExt | kCpuSse2;
  // The last row leaves out the plain AVX flag, so these kernels are expected on the strength of
  // AVX2 with SSSE3 alone.
  const Level kLevels[] = {
      {0, SkipScoreLuma16x16_c, SkipScoreChroma8x8_c, QuantFour4x4AcScan_c},
      {sse2, SkipScoreLuma16x16_sse2, SkipScoreChroma8x8_sse2, QuantFourBlocks4x4AcScan_sse2},
      {sse2 | kCpuSsse3 | kCpuAvx2, SkipScoreLuma16x16_avx2, SkipScoreChroma8x8_avx2,
       QuantFourBlocks4x4AcScan_avx2},
  };
  for (const Level& level : kLevels) {
    ASSERT_EQ(SetupFuncPtrList(&ctx_, &param_, level.flags), ENC_RETURN_SUCCESS);
    EXPECT_EQ(funcs_->pfSkipScoreLuma16x16, level.luma) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfSkipScoreChroma8x8, level.chroma) << std::hex << level.flags;
    EXPECT_EQ(funcs_->pfQuantFour4x4AcScan, level.ac_scan) << std::hex << level.flags;
  }
}

}  // namespace
}  // namespace PikeEnc
