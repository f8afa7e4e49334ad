// Screen-content decisions that use pre-processing's comparison with the chosen screen reference:
// the scroll hint of the motion searches and the skip of MBs found unchanged in place or at the
// scrolled place, and the partition decision with 8x8 merging. They run on the thread that codes
// the slice and only read the analysis record.
#ifndef CODEC_H264_ENCODER_SCREEN_MODE_DECISION_H_
#define CODEC_H264_ENCODER_SCREEN_MODE_DECISION_H_

#include "codec/h264/encoder/function_table.h"

namespace PikeEnc {

// The detected scroll (whole pixels) as the extra search point of the 16x16 and 8x8 records.
void MdSetScrollMv(SVaaFrameInfo* vaa, SModeDecision* md);

// Reads the MB's four 8x8 static types; codes an MB whose blocks are all unchanged in place, or
// all unchanged at the scrolled place, at that vector (not at QP below 15 with bSccOpt). True
// when the MB was decided and coded.
bool MdSceneChangeSkip(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache, SMB* mb);

// Slot pfMdInterRefine of screen content at low complexity: where pre-processing's 8x8 SADs
// differ by quadrant (or the MB copies from the current picture), P 8x8 when cheaper than
// `best_cost`, with the sub-8x8 choice; four 8x8 blocks are then merged by equal MVs.
void MdChoosePartitionsOnScreen(SPikeEncoderContext* ctx, SModeDecision* md, SMbCache* cache,
                                SMB* mb, int32_t best_cost);
// P 8x16 when the two columns of 8x8 blocks each share one MV, P 16x8 when the two rows do; an
// MB with one MV, or with neither pattern, stays P 8x8.
void MdMerge8x8Partitions(SMbCache* cache, SModeDecision* md, SMB* mb, SSlice* slice);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SCREEN_MODE_DECISION_H_
