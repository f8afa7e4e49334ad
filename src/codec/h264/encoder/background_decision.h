// The background decisions of P-slice MBs: an MB that pre-processing marked as background and
// whose chroma barely changed is coded at MV (0, 0) before any search, as P-skip when that is
// the skip vector; after every coded MB the current picture records the QP that produced its
// pixels. Runs on the thread that codes the slice; writes only the MB's own entries.
#ifndef CODEC_H264_ENCODER_BACKGROUND_DECISION_H_
#define CODEC_H264_ENCODER_BACKGROUND_DECISION_H_

#include <cstdint>

namespace PikeEnc {

struct SDqLayer;
struct SMB;
struct SMbCache;
struct SModeDecision;
struct SPicture;
struct SPikeEncoderContext;
struct SSlice;

// Slot pfMdBackgroundCheck with background detection: true when the MB was decided and coded.
// `all_skipped` is cleared when the left, top or top-right MB is a background MB.
bool MdBackgroundCheck(SPikeEncoderContext* ctx, SModeDecision* md, SSlice* slice, SMB* mb,
                       SMbCache* cache, bool* all_skipped);
// Codes a background MB at MV (0, 0) with no search: as a background skip with `skip` (the P-skip
// vector is (0, 0)), whose area is also copied between the analysis pictures, else as P 16x16.
void MdApplyBackgroundDecision(SPikeEncoderContext* ctx, SModeDecision* md, SMB* mb,
                               SMbCache* cache, SSlice* slice, bool skip);
// Slot pfMdBackgroundUpdate: the MB's reference QP (the reference's when the MB copied it
// unchanged at MV (0, 0), else its own QP); a background skip becomes a plain P-skip. `ref` is
// the picture the MB was predicted from (null for intra-only slices).
void MdBackgroundUpdate(SDqLayer* layer, SMB* mb, bool mv_is_zero, int32_t slice_type,
                        const SPicture* ref);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_BACKGROUND_DECISION_H_
