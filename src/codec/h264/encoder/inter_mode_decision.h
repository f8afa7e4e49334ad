// Mode decision of base-layer macroblocks in P slices: the MB's reference pointers and search
// windows, the P-skip test, the 16x16 and partition motion searches, the intra check, the
// sub-pel refinement and motion compensation of the chosen partitions, the transform size, the
// coding of the MB and its conversion to P-skip. Runs on the thread that codes the slice; the
// record and the MB cache belong to the slice.
#ifndef CODEC_H264_ENCODER_INTER_MODE_DECISION_H_
#define CODEC_H264_ENCODER_INTER_MODE_DECISION_H_

#include <cstdint>

#include "codec/h264/encoder/mode_decision.h"

namespace PikeEnc {

struct SSlice;
struct SPicture;

// Motion-search record indices of SModeDecision::sMe.
constexpr int32_t kMe16x16 = 0;
constexpr int32_t kMe16x8 = 1;  // two
constexpr int32_t kMe8x16 = 3;  // two
constexpr int32_t kMe8x8 = 5;   // four
// Per 8x8 quadrant q, from kMeSub + 8 q: four 4x4, two 8x4, two 4x8.
constexpr int32_t kMeSub = 9;

// The P-skip vector keeps the MB's block from 29 pixels before the picture to 12 pixels past
// 16 x its size in MBs (both directions), where the reference's margin still holds it.
bool SkipMvInRange(int32_t mb_x, int32_t mb_y, SMVUnitXY mv, int32_t mb_width, int32_t mb_height);

// Makes `ref` the picture the MB is searched against: the MB cache's reference and its pointers
// at the MB (half-pel planes only for another picture that has them).
void MdUseReference(const SPikeEncoderContext* ctx, SMbCache* cache, const SMB* mb, SPicture* ref);
// Reference pointers, co-located data and search windows of a P-slice MB.
void MdInitInterMb(SPikeEncoderContext* ctx, SMbCache* cache, SMB* mb, int32_t first_mb);
// The complete decision and coding of a P-slice MB (slot pfMdMacroblock of the base layer).
void MdDecideInterMb(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb);
// Clears the decision record and marks the MB 16x16 with 8x8 sub-partitions before a decision.
void MdStartInterDecision(SModeDecision* md, SMB* mb);
// True when the MB is coded as P-skip (always when `forced`); builds the skip prediction.
bool MdTrySkip(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache, bool forced);
// Codes the MB as P-skip from the prediction the skip test built.
void MdCodeAsSkip(SPikeEncoderContext* ctx, SMbCache* cache, SMB* mb);
// The decision after the 16x16 search (or a passed skip test, `skip`): intra check, partitions,
// forced skip, then the coding of the MB.
void MdDecideAfterMotion(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                         bool skip);
// Costs of the best motion of the 16x16 block and of the partitions.
int32_t MdSearch16x16(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb);
int32_t MdSearch16x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache);
int32_t MdSearch8x16(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache);
int32_t MdSearch8x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache);
int32_t MdSearchSub4x4(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, int32_t q);
int32_t MdSearchSub8x4(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, int32_t q);
int32_t MdSearchSub4x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, int32_t q);
// The sub-8x8 choice of each quadrant of a P 8x8 MB (4x4 when 1.1 x its cost is below the 8x8
// cost, then 8x4 and 4x8 on <=); returns the sum of the quadrants' costs.
int32_t MdChooseSub8x8(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb);
// The two camera variants of slot pfMdInterRefine.
void MdChoosePartitions(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                        int32_t best_cost);
void MdChoosePartitionsByMask(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb,
                              int32_t best_cost);
// Slot pfMdIntraInInterMb: true when intra 16x16 (or 4x4) beats the inter cost; codes it.
bool MdTryIntraInInterMb(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache);
// The intra checks of the intra-first order (bMdIntraFirst): before motion, intra wins at once
// when 0.9 x the best cost is above its 16x16 cost (`c16` is left for the second check); after
// the partition decision intra wins unless the inter cost is strictly lower. True when intra won
// and the MB is coded.
bool MdTryIntraBeforeInter(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                           int32_t* c16);
bool MdTryIntraAfterInter(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                          int32_t c16);
// Quarter-pel refinement, motion compensation and write-back of the chosen partitions.
void MdRefineInterMb(SPikeEncoderContext* ctx, SSlice* slice, SModeDecision* md, SMB* mb,
                     SMbCache* cache);
// Codes the MB at the whole-pixel-aligned quarter-pel vector `mv`: as P-skip when `qp_flag` is
// set and `mv` is the skip vector, else as P 16x16 with its residual.
void MdCodeWithGivenMv(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb, SMbCache* cache,
                       bool qp_flag, SMVUnitXY mv);
// The MB's type and, for P-skip, its skip SAD into the current picture's arrays.
void MdStoreMbTypeAndSkipSad(SPicture* current, const SMbCache* cache, const SMB* mb,
                             const SModeDecision* md);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_INTER_MODE_DECISION_H_
