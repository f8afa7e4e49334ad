// Screen-content decisions that use pre-processing's comparison with the chosen screen reference:
// the scroll hint of the motion searches and the skip of MBs found unchanged in place or at the
// scrolled place. They run on the thread that codes the slice and only read the analysis record.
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

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SCREEN_MODE_DECISION_H_
