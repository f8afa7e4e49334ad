/*
 * Chooses the implementation behind the encoder's block operations from the CPU word and the
 * coding parameters. SetupFuncPtrList runs the set-up steps in turn on the table that the context
 * points to; some are the functions above it, others live with the operations they install. The
 * functions here store a portable or null default first and then let each reported extension
 * overwrite it, so the last matching assignment wins and the order of the `if` blocks is part of
 * the logic. The table also owns one object, the parameter-set strategy, which is released before
 * a new one is stored.
 */
#include "codec/h264/encoder/function_table.h"

#include <cstring>

#include "codec/h264/common/cpu_features.h"
#include "codec/h264/common/deblocking_simd.h"
#include "codec/h264/encoder/background_decision.h"
#include "codec/h264/encoder/cavlc_param_cal.h"
#include "codec/h264/encoder/cavlc_writer.h"
#include "codec/h264/encoder/deblocking_filter.h"
#include "codec/h264/encoder/intra_prediction.h"
#include "codec/h264/encoder/mb_analysis.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/sample_cost.h"
#include "codec/h264/encoder/trellis_quant.h"
#include "codec/h264/encoder/x86/block_copy.h"
#include "codec/h264/encoder/x86/cavlc_param.h"
#include "codec/h264/encoder/x86/deblocking_x86.h"
#include "codec/h264/encoder/x86/quant.h"
#include "codec/h264/encoder/x86/quant8x8.h"
#include "codec/h264/encoder/x86/sample_sad_pair.h"
#include "codec/h264/encoder/x86/scan.h"
#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/transform.h"
#include "codec/h264/encoder/x86/transform8x8.h"
#include "codec/h264/encoder/x86/zero_bytes.h"

namespace PikeEnc {

// A zero or negative size leaves the buffer untouched. Without the test a negative size would turn
// into a huge unsigned length in the cast, and memset would run far past the buffer.
void ClearBuffer_c(void* buffer, int32_t size) {
  if (size > 0) memset(buffer, 0, static_cast<size_t>(size));
}

// Entries fall through the extension blocks from oldest to newest. With MMXEXT, SSE2 and AVX2
// reported, pfDct4x4 is set to Dct4x4_c, then the mmx, sse2 and finally the avx2 kernel, which
// stays. An entry that a block does not name keeps its earlier choice, so pfCopy8x8 remains the
// mmx copy even with AVX2, and pfCopy4x4 remains portable. Moving a block up would let an older
// kernel replace a newer one.
void SetupTransformFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags) {
  using namespace PikeCommon;
  // Both 16x16 entries share one portable copy, but SSE2 gives them different kernels. A caller
  // that picks the wrong entry therefore goes unnoticed without SSE2; blocks that may be unaligned
  // belong to pfCopy16x16Unaligned.
  funcs->pfCopy16x16 = BlockCopy16x16_c;
  funcs->pfCopy16x16Unaligned = BlockCopy16x16_c;
  funcs->pfCopy8x8 = BlockCopy8x8_c;
  funcs->pfCopy16x8 = BlockCopy16x8_c;
  funcs->pfCopy8x16 = BlockCopy8x16_c;
  funcs->pfCopy4x4 = BlockCopy4x4_c;
  funcs->pfCopy8x4 = BlockCopy8x4_c;
  funcs->pfCopy4x8 = BlockCopy4x8_c;

  funcs->pfResidualSkip4x4 = ResidualSkip4x4_c;
  funcs->pfDct4x4 = Dct4x4_c;
  funcs->pfDctFour4x4 = DctFour4x4_c;
  funcs->pfDct8x8Four = Dct8x8Four_c;
  funcs->pfZeroRunScore4x4 = ZeroRunScore4x4_c;
  funcs->pfDecimateScore64 = DecimateScore64_c;

  funcs->pfScanZigzag4x4 = ScanZigzag4x4_c;
  funcs->pfScanZigzag4x4Copy = ScanZigzag4x4_c;
  funcs->pfScanTransformSkip4x4 = ScanTransformSkip4x4_c;
  funcs->pfScanZigzag4x4Ac = ScanZigzag4x4Ac_c;
  funcs->pfScanZigzag8x8 = ScanZigzag8x8_c;
  // The scan length depends on the block category: 16 levels for a full 4x4 block or the luma DCs,
  // 15 for AC blocks whose DC is coded apart, 4 for the chroma DCs of a plane and 64 for an 8x8
  // block. The vector kernels below replace just the kLnzLuma4x4 and kLnzLuma8x8 slots; the luma
  // DC slot stays portable although it has the same length as kLnzLuma4x4.
  funcs->pfLastNonZero[kLnzLumaDc] = LastNonZero16_c;
  funcs->pfLastNonZero[kLnzLumaAc] = LastNonZero15_c;
  funcs->pfLastNonZero[kLnzLuma4x4] = LastNonZero16_c;
  funcs->pfLastNonZero[kLnzChromaDc] = LastNonZero4_c;
  funcs->pfLastNonZero[kLnzChromaAc] = LastNonZero15_c;
  funcs->pfLastNonZero[kLnzLuma8x8] = LastNonZero64_c;
  // The trellis step gets the CPU word itself and makes its own choice, so the extension blocks
  // below do not touch pfTrellisCabac.
  SetupTrellisFuncs(funcs->pfTrellisCabac, cpu_flags);

  funcs->pfQuantUniform4x4 = QuantUniform4x4_c;
  funcs->pfQuant4x4 = Quant4x4_c;
  funcs->pfQuantFour4x4 = QuantFour4x4_c;
  funcs->pfQuantFlat4x4 = QuantFlat4x4_c;
  funcs->pfQuantFour4x4Max = QuantFour4x4Max_c;
  funcs->pfChromaDcHadamardQuant = ChromaDcHadamardQuant_c;
  funcs->pfChromaDcCheck = ChromaDcCheck_c;
  funcs->pfQuant8x8 = Quant8x8_c;
  funcs->pfLumaDcHadamard = LumaDcHadamard_c;
  funcs->pfCountNonZero = CountNonZero_c;

  if (cpu_flags & kCpuMmxExt) {
    funcs->pfCopy8x8 = Copy8x8_mmx;
    funcs->pfCopy8x16 = Copy8x16_mmx;
    funcs->pfDct4x4 = ResidualDct4x4_mmx;
    // The kernel test counts the non-zero levels; callers only ask whether any is.
    funcs->pfChromaDcHadamardQuant = ChromaDcHadamardQuant_mmx;
    // No later block replaces the two chroma DC entries, so these kernels stay in use on newer
    // CPUs as well.
    funcs->pfChromaDcCheck = ChromaDcHadamardQuantTest_mmx;
  }
  if (cpu_flags & kCpuSse2) {
    funcs->pfCopy16x16 = Copy16x16Aligned_sse2;
    funcs->pfCopy16x16Unaligned = Copy16x16_sse2;
    funcs->pfCopy16x8 = Copy16x8_sse2;
    funcs->pfDct4x4 = ResidualDct4x4_sse2;
    funcs->pfDctFour4x4 = ResidualDctFour4x4_sse2;
    funcs->pfZeroRunScore4x4 = SingleCoeffCost4x4_sse2;
    funcs->pfScanZigzag4x4 = ScanZigzag4x4_sse2;
    funcs->pfScanZigzag4x4Copy = ScanZigzag4x4_sse2;
    funcs->pfScanZigzag4x4Ac = ScanZigzag4x4Ac_sse2;
    funcs->pfQuant4x4 = QuantBlock4x4_sse2;
    funcs->pfQuantFour4x4 = QuantFourBlocks4x4_sse2;
    funcs->pfQuantFlat4x4 = QuantDcBlock4x4_sse2;
    funcs->pfQuantFour4x4Max = QuantFourBlocks4x4Max_sse2;
    funcs->pfLumaDcHadamard = LumaDcHadamard4x4_sse2;
    funcs->pfCountNonZero = NonZeroCount4x4_sse2;
    funcs->pfDct8x8Four = Sub16x16Dct8_sse2;
    funcs->pfDecimateScore64 = DecimateScore64_sse2;
    funcs->pfScanZigzag8x8 = ZigzagScan8x8Frame_sse2;
    funcs->pfLastNonZero[kLnzLuma4x4] = CoeffLast16_sse2;
    funcs->pfLastNonZero[kLnzLuma8x8] = CoeffLast64_sse2;
    funcs->pfQuant8x8 = QuantBias8x8_sse2;
  }
  // The zigzag scans end here: the AVX2 block has no scan kernels, so a CPU with AVX2 still runs
  // these.
  if (cpu_flags & kCpuSsse3) {
    funcs->pfScanZigzag4x4 = ScanZigzag4x4_ssse3;
    funcs->pfScanZigzag4x4Copy = ScanZigzag4x4_ssse3;
    funcs->pfScanZigzag4x4Ac = ScanZigzag4x4Ac_ssse3;
    funcs->pfScanZigzag8x8 = ZigzagScan8x8Frame_ssse3;
  }
  if (cpu_flags & kCpuSse42) {
    funcs->pfCountNonZero = NonZeroCount4x4_sse42;
    funcs->pfLastNonZero[kLnzLuma4x4] = CoeffLast16_sse2_lzcnt;
    funcs->pfLastNonZero[kLnzLuma8x8] = CoeffLast64_sse2_lzcnt;
  }
  if (cpu_flags & kCpuAvx2) {
    funcs->pfDct8x8Four = Sub16x16Dct8_avx2;
    funcs->pfDecimateScore64 = DecimateScore64_avx2;
    funcs->pfLastNonZero[kLnzLuma8x8] = CoeffLast64_avx2;
    funcs->pfQuant8x8 = QuantBias8x8_avx2;
    funcs->pfDct4x4 = ResidualDct4x4_avx2;
    funcs->pfDctFour4x4 = ResidualDctFour4x4_avx2;
    funcs->pfQuant4x4 = QuantBlock4x4_avx2;
    funcs->pfQuantFour4x4 = QuantFourBlocks4x4_avx2;
    funcs->pfQuantFlat4x4 = QuantDcBlock4x4_avx2;
    funcs->pfQuantFour4x4Max = QuantFourBlocks4x4Max_avx2;
  }
  // These three entries go through their own round of default, SSE2 and AVX2. The portable
  // assignments have to stay ahead of both tests, or they would undo the vector choice.
  funcs->pfSkipScoreLuma16x16 = SkipScoreLuma16x16_c;
  funcs->pfSkipScoreChroma8x8 = SkipScoreChroma8x8_c;
  funcs->pfQuantFour4x4AcScan = QuantFour4x4AcScan_c;
  if (cpu_flags & kCpuSse2) {
    funcs->pfSkipScoreLuma16x16 = SkipScoreLuma16x16_sse2;
    funcs->pfSkipScoreChroma8x8 = SkipScoreChroma8x8_sse2;
    funcs->pfQuantFour4x4AcScan = QuantFourBlocks4x4AcScan_sse2;
  }
  if (cpu_flags & kCpuAvx2) {
    funcs->pfSkipScoreLuma16x16 = SkipScoreLuma16x16_avx2;
    funcs->pfSkipScoreChroma8x8 = SkipScoreChroma8x8_avx2;
    funcs->pfQuantFour4x4AcScan = QuantFourBlocks4x4AcScan_avx2;
  }
  // The luma residual's transform in one call.
  funcs->pfDct16x16 = Dct16x16_c;
  if (cpu_flags & kCpuSse2) funcs->pfDct16x16 = ResidualDct16x16_sse2;
  if (cpu_flags & kCpuAvx2) funcs->pfDct16x16 = ResidualDct16x16_avx2;
  // The null is written explicitly so that filling the table again with a CPU word without AVX2
  // does not leave the kernel of an earlier set-up behind. Callers have to test this entry before
  // calling it.
  funcs->pfChromaPlaneQuant = nullptr;
  if (cpu_flags & kCpuAvx2) funcs->pfChromaPlaneQuant = ChromaPlaneQuant_avx2;
  funcs->pfAnyAcLevel16x16 = AnyAcLevel16x16_c;
  if (cpu_flags & kCpuAvx2) funcs->pfAnyAcLevel16x16 = AnyAcLevel16x16_avx2;
  // Overrides the SSE2 choice made further up, so it has to come after that block.
  if (cpu_flags & kCpuAvx2) funcs->pfLumaDcHadamard = LumaDcHadamard4x4_avx2;
}

// Fills the inverse side: dequantisation and the inverse transforms that add their result to a
// prediction. It writes none of the entries SetupTransformFuncs writes, so the two can run in
// either order. pfDequantUniform4x4 and pfResidualSkipAddPred4x4 have no vector form here and stay
// portable for every CPU word.
void SetupReconstructionFuncs(SPikeFuncPtrList* funcs, uint32_t cpu_flags) {
  using namespace PikeCommon;
  funcs->pfDequantUniform4x4 = DequantUniform4x4_c;
  funcs->pfDequant4x4 = Dequant4x4_c;
  funcs->pfDequantFour4x4 = DequantFour4x4_c;
  funcs->pfDequant8x8 = Dequant8x8_c;
  funcs->pfDequantLumaDcHadamard = DequantLumaDcHadamard_c;
  funcs->pfIdctFourResAddPred = IdctFourResAddPred_c;
  funcs->pfIdctResAddPred = IdctResAddPred_c;
  funcs->pfResidualSkipAddPred4x4 = ResidualSkipAddPred4x4_c;
  funcs->pfIdctI16x16DcAddPred = IdctI16x16DcAddPred_c;
  funcs->pfIdct8x8ResAddPred = Idct8x8ResAddPred_c;
  funcs->pfIdctFour8x8ResAddPred = IdctFour8x8ResAddPred_c;

  // This choice lasts only on a CPU without SSE2, as the next block replaces it.
  if (cpu_flags & kCpuMmxExt) funcs->pfIdctResAddPred = IdctResAddPred_mmx;
  if (cpu_flags & kCpuSse2) {
    funcs->pfDequant4x4 = DequantBlock4x4_sse2;
    funcs->pfDequantFour4x4 = DequantFourBlocks4x4_sse2;
    funcs->pfDequantLumaDcHadamard = DequantLumaDcHadamard_sse2;
    funcs->pfIdctResAddPred = IdctResAddPred_sse2;
    funcs->pfIdctFourResAddPred = IdctFourResAddPred_sse2;
    funcs->pfIdctI16x16DcAddPred = IdctDc16x16AddPred_sse2;
    funcs->pfDequant8x8 = Dequant8x8Flat_sse2;
    funcs->pfIdct8x8ResAddPred = Add8x8Idct8_sse2;
    funcs->pfIdctFour8x8ResAddPred = Add16x16Idct8_sse2;
  }
  // The 8x8 inverses are the only entries with an AVX step, and the AVX2 block leaves them alone.
  // With AVX2 the 8x8 dequantisation therefore comes from the avx2 kernel and the inverse
  // transform after it from the avx one.
  if (cpu_flags & kCpuAvx) {
    funcs->pfIdct8x8ResAddPred = Add8x8Idct8_avx;
    funcs->pfIdctFour8x8ResAddPred = Add16x16Idct8_avx;
  }
  if (cpu_flags & kCpuAvx2) {
    funcs->pfIdctResAddPred = IdctResAddPred_avx2;
    funcs->pfIdctFourResAddPred = IdctFourResAddPred_avx2;
    funcs->pfDequant8x8 = Dequant8x8Flat_avx2;
  }
  // The luma residual's inverse in one call.
  funcs->pfIdct16x16ResAddPred = Idct16x16ResAddPred_c;
  if (cpu_flags & kCpuSse2) funcs->pfIdct16x16ResAddPred = Idct16x16ResAddPred_sse2;
  if (cpu_flags & kCpuAvx2) funcs->pfIdct16x16ResAddPred = Idct16x16ResAddPred_avx2;
  if (cpu_flags & kCpuAvx2) funcs->pfIdctI16x16DcAddPred = IdctDc16x16AddPred_avx2;
  // A chroma plane's inverse when only its DCs are set.
  funcs->pfIdctDcFourAddPred = IdctDcFourAddPred_c;
  if (cpu_flags & kCpuSse2) funcs->pfIdctDcFourAddPred = IdctDcFourAddPred_sse2;
}

// V and H name the direction in which the filter works across the edge, not the direction of the
// edge: the V entries take the horizontal-edge filters and the H entries the vertical-edge ones.
// Lt4 is the normal filter for boundary strengths 1 to 3, Eq4 the strong filter for strength 4.
// Swapping a pair would still compile, because both directions share one function type.
void SetupDeblockingFuncs(SDeblockingFunc* funcs, uint32_t cpu_flags) {
  using namespace PikeCommon;
  funcs->pfDeblockLumaLt4V = DeblockLumaNormalHorEdge_c;
  funcs->pfDeblockLumaEq4V = DeblockLumaStrongHorEdge_c;
  funcs->pfDeblockLumaLt4H = DeblockLumaNormalVerEdge_c;
  funcs->pfDeblockLumaEq4H = DeblockLumaStrongVerEdge_c;
  funcs->pfDeblockChromaLt4V = DeblockChromaNormalHorEdge_c;
  funcs->pfDeblockChromaEq4V = DeblockChromaStrongHorEdge_c;
  funcs->pfDeblockChromaLt4H = DeblockChromaNormalVerEdge_c;
  funcs->pfDeblockChromaEq4H = DeblockChromaStrongVerEdge_c;
  funcs->pfDeblockBsCalc = DeblockingBsCalc;
  funcs->pfDeblockBsInternal4x4 = DeblockBsInternal4x4_c;
  funcs->pfDeblockBsEdge = DeblockBsEdge_c;
  // SSE2 speeds up just the boundary-strength kernels. The eight edge filters go straight from
  // portable to SSSE3, so a CPU with SSE2 alone keeps the portable filters.
  if (cpu_flags & kCpuSse2) {
    funcs->pfDeblockBsInternal4x4 = DeblockBsInternal4x4_sse2;
    funcs->pfDeblockBsEdge = DeblockBsEdge_sse2;
  }
  if (cpu_flags & kCpuSsse3) {
    funcs->pfDeblockLumaLt4V = DeblockLumaLt4V_ssse3;
    funcs->pfDeblockLumaEq4V = DeblockLumaEq4V_ssse3;
    funcs->pfDeblockLumaLt4H = DeblockLumaNormalVerEdge_ssse3;
    funcs->pfDeblockLumaEq4H = DeblockLumaStrongVerEdge_ssse3;
    funcs->pfDeblockChromaLt4V = DeblockChromaLt4V_ssse3;
    funcs->pfDeblockChromaEq4V = DeblockChromaEq4V_ssse3;
    funcs->pfDeblockChromaLt4H = DeblockChromaLt4H_ssse3;
    funcs->pfDeblockChromaEq4H = DeblockChromaEq4H_ssse3;
  }
  if (cpu_flags & kCpuAvx2) {
    funcs->pfDeblockLumaLt4V = DeblockLumaLt4V_avx2;
    funcs->pfDeblockLumaEq4V = DeblockLumaEq4V_avx2;
    funcs->pfDeblockLumaLt4H = DeblockLumaLt4H_avx2;
    funcs->pfDeblockLumaEq4H = DeblockLumaEq4H_avx2;
    funcs->pfDeblockChromaLt4V = DeblockChromaLt4V_avx2;
    funcs->pfDeblockChromaEq4V = DeblockChromaEq4V_avx2;
    funcs->pfDeblockChromaLt4H = DeblockChromaLt4H_avx2;
    funcs->pfDeblockChromaEq4H = DeblockChromaEq4H_avx2;
  }
  // The whole-macroblock entries are assigned on both outcomes, so a repeated set-up with a
  // smaller CPU word clears them. Null is a valid result here, unlike for the per-edge entries
  // above, which the filter falls back on.
  funcs->pfDeblockChromaMbH = (cpu_flags & kCpuAvx2) ? DeblockChromaMbVerEdges_avx2 : nullptr;
  funcs->pfDeblockLumaMbH = (cpu_flags & kCpuAvx2) ? DeblockLumaMbVerEdges_avx2 : nullptr;
  funcs->pfDeblockLumaInnerH = (cpu_flags & kCpuAvx2) ? DeblockLumaMbInnerVerEdges_avx2 : nullptr;
}

// Takes the address of a single entry instead of the table, so a caller can fill a function
// pointer of this type that lives elsewhere.
void SetupNonZeroFlagFunc(void (**entry)(uint8_t*), uint32_t cpu_flags) {
  *entry = PikeCommon::NonZeroFlags_c;
  if (cpu_flags & PikeCommon::kCpuSse2) *entry = PikeCommon::NonZeroCountFlags_sse2;
}

// Deleting null does nothing, and clearing the entry makes a second call harmless; without the
// reset, the next set-up or release would delete the same object twice.
void ReleaseParamSetStrategy(SPikeFuncPtrList* funcs) {
  delete funcs->pParametersetStrategy;
  funcs->pParametersetStrategy = nullptr;
}

// `ctx->pFuncList` has to point to a table already, and its strategy entry has to be null or a
// live object, since step 15 deletes whatever it finds there. A table with uninitialised memory
// would break on that delete, not just on a stray call later.
int32_t SetupFuncPtrList(SPikeEncoderContext* ctx, const SPikeSvcCodingParam* param,
                         uint32_t cpu_flags) {
  SPikeFuncPtrList* funcs = ctx->pFuncList;
  // 1. Memory clearing.
  funcs->pfClearSize8 = ClearBuffer_c;
  // The two 64-byte entries differ only in what the caller promises about alignment. MMXEXT serves
  // both with one kernel; SSE2 replaces only the Aligned16 one, so a buffer without 16-byte
  // alignment must go through pfClearSize64.
  funcs->pfClearSize64Aligned16 = ClearBuffer_c;
  funcs->pfClearSize64 = ClearBuffer_c;
  if (cpu_flags & PikeCommon::kCpuMmxExt) {
    funcs->pfClearSize8 = PikeCommon::ZeroBytes8_mmx;
    funcs->pfClearSize64Aligned16 = PikeCommon::ZeroBytes64_mmx;
    funcs->pfClearSize64 = PikeCommon::ZeroBytes64_mmx;
  }
  if (cpu_flags & PikeCommon::kCpuSse2) {
    funcs->pfClearSize64Aligned16 = PikeCommon::ZeroBytes64Aligned_sse2;
  }
  // 2. Border expansion.
  PikeCommon::InitExpandPictureFunc(&funcs->sExpandPicFunc, cpu_flags);
  // 3. Intra predictors.
  SetupIntraPredFuncs(funcs, cpu_flags);
  // 4. Motion estimation.
  SetupMotionSearchFuncs(funcs, cpu_flags, param->iUsageType == SCREEN_CONTENT_REAL_TIME);
  // 5. Pixel metrics.
  InitSampleCostFunctions(funcs, cpu_flags);
  // 6. Background decisions; the update keeps every picture's reference QPs either way.
  funcs->pfMdBackgroundCheck = param->bEnableBackgroundDetection ? MdBackgroundCheck : nullptr;
  funcs->pfMdBackgroundUpdate = MdBackgroundUpdate;
  // 7. The scene-change skip is chosen with the screen searches of each frame.
  // 8. MB analysis.
  SetupMbAnalysisFuncs(funcs, cpu_flags);
  // 9. Motion compensation.
  PikeCommon::InitMcFunc(&funcs->sMcFuncs, cpu_flags);
  // 10. Entropy coding: the level and run extraction, then the coder's writers.
  funcs->pfCavlcParamCal = CavlcParamCal_c;
  // The level and run extraction is set whatever iEntropyCodingModeFlag says; the flag matters
  // only to SetupEntropyFuncs below. There is no step between the portable form and SSE4.2.
  if (cpu_flags & PikeCommon::kCpuSse42) funcs->pfCavlcParamCal = PikeCommon::CavlcParamCal_sse42;
  SetupEntropyFuncs(funcs, cpu_flags, param->iEntropyCodingModeFlag);
  // 11, 12. Transforms, quantisation, scans; dequantisation and reconstruction.
  SetupTransformFuncs(funcs, cpu_flags);
  SetupReconstructionFuncs(funcs, cpu_flags);
  // 13. Deblocking filters and the non-zero flag kernel.
  SetupDeblockingFuncs(&funcs->sDeblockingFunc, cpu_flags);
  SetupNonZeroFlagFunc(&funcs->pfNonZeroCountToFlag, cpu_flags);
  // 14. Neighbour motion.
  SetupNeighbourMotionFunc(funcs, param->bEnableBackgroundDetection);
  // 15. The parameter-set id strategy, owned by the table; a strategy of an earlier set-up is
  // released first.
  ReleaseParamSetStrategy(funcs);
  // release() hands the new object over to the raw table entry, so from here on
  // ReleaseParamSetStrategy has to delete it. Storing it without the release above would leak the
  // strategy of an earlier set-up.
  funcs->pParametersetStrategy =
      MakeParamSetStrategy(param->eSpsPpsIdStrategy, param->bSimulcastAVC, param->iSpatialLayerNum)
          .release();
  // On this failure the earlier strategy is already gone and the entry is null, while the steps
  // above have filled their entries and step 16 has not run. The table is then incomplete and must
  // not be used for encoding.
  if (funcs->pParametersetStrategy == nullptr) return 1;
  // 16. The two-block chroma SAD (background decision, skip trial).
  funcs->pfSadChromaPair = PikeCommon::PikeBlockSadPair8x8_c;
  if (cpu_flags & PikeCommon::kCpuSse2)
    funcs->pfSadChromaPair = PikeCommon::PikeSampleSadPair8x8_sse2;
  return ENC_RETURN_SUCCESS;
}

}  // namespace PikeEnc
