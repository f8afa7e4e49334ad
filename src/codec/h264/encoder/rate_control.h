// Rate control of the spatial layers: per layer, the bits each frame may spend, the frame QP,
// the QP of every macroblock (corrected per group of MB rows, "GOM", from the bits spent), and
// the accounting that carries surpluses and deficits over a virtual GOP (VGOP) of 8 frames. The
// skip buffer, the two maximum-bitrate windows and the timestamp bucket decide when a frame is
// dropped instead of coded. The mode's hooks are installed in the operation table; the frame
// driver calls them. Picture-level calls run on the frame driver's thread; MB hooks run on the
// thread coding the slice and touch only that slice's state (and the shared per-GOM costs).
#ifndef CODEC_H264_ENCODER_RATE_CONTROL_H_
#define CODEC_H264_ENCODER_RATE_CONTROL_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeEncoderContext;
struct SMB;
struct SSlice;

constexpr int32_t kVGopSize = 8;

// Per temporal layer of a spatial layer.
struct SRCTemporal {
  int32_t iTlMinBits = 0;
  int32_t iTlMaxBits = 0;
  int32_t iWeight = 0;     // share of a GOP's bits per frame, in 1/2000
  int32_t iWeightAlt = 0;  // the alternative weight of the speed presets
  int32_t iGopBitsUsed = 0;
  int64_t iLinearCmplx = 0;  // bits x QStep, smoothed
  int32_t iFrameCount = 0;   // frames that fed the model, up to 255
  int64_t iFrameCmplxMean = 0;
  int32_t iMaxQp = 0;
  int32_t iMinQp = 0;
};

// Rate-control state of one slice, reset at every picture start.
struct SRCSlicing {
  int32_t iGomQp = 0;
  int32_t iGomIdx = 0;
  int32_t iSliceFirstMb = 0;
  int32_t iSliceLastMb = 0;
  int32_t iSliceQpSum = 0;
  int32_t iSliceQpCount = 0;
  int32_t iSliceTargetBits = 0;
  int32_t iMbStartBits = 0;  // bit position before the current MB
  int32_t iSliceBits = 0;
  int32_t iGomBits = 0;
  int32_t iGomTargetBits = 0;
  int32_t iStillMbCount = 0;
  int32_t iStraightMvCount = 0;
  int32_t iDiagonalMvCount = 0;
  int32_t iOtherMbCount = 0;
  int32_t iGomFirstMb = 0;  // first MB of the group the last MB belonged to
  int32_t iGomSize = 0;     // the group size iGomFirstMb was found for; 0: none yet
};

// Per spatial layer; zero-filled by the encoder's memory set-up.
struct SPikeSvcRc {
  int32_t iRcVaryPercentage = 0;
  int32_t iRcVaryPercentageTl = 0;
  int32_t iIdrQp = 0;
  int64_t iLayerBitrateI64 = 0;
  int32_t iLayerBitrate = 0;
  int32_t iTlGopSize = 0;
  double dLayerFrameRateI64 = 0.0;
  int32_t iFrameBitBudget = 0;     // average bits per frame
  int32_t iMaxFrameBitBudget = 0;  // maximum bitrate / frame rate
  double dLayerFrameRate = 0.0;
  int32_t iVGopBitsLeft = 0;
  int64_t iBitsPerMbX100 = 0;  // 64 bits: 100 x a frame target overflows 32 at high rates
  int32_t iTargetBits = 0;
  int32_t iOutOfBitsState = 0;  // 2: the frame started without bits
  int32_t iIntraCmplxCount = 0;
  int64_t iIntraCmplx = 0;
  int32_t iIntraMbCount = 0;
  int64_t iIntraFrameCmplxMean = 0;
  uint8_t uiTidOfVGopPos[kVGopSize] = {};
  int32_t iVGopWeightLeft = 0;
  int32_t iFrameDqBits = 0;  // bits of the last coded frame
  bool bSliceRcOn = false;
  int64_t* pGomCostI64 = nullptr;
  int32_t* pGomCmplxA = nullptr;  // foreground MBs per GOM of the complexity analysis
  int32_t* pGomCmplx = nullptr;   // per-GOM complexity the GOM budget reads
  int32_t bGomQpOn = 0;
  int32_t iAvgQp = 0;
  int32_t iStillMbPercent = 0;
  int32_t iStraightMvPercent = 0;
  int32_t iDiagonalMvPercent = 0;
  int32_t iOtherMbPercent = 0;
  int32_t iFrameQpLow = 0;
  int32_t iFrameQpHigh = 0;
  int32_t iMbCount = 0;
  int32_t iNumMbInEachGom = 0;
  int32_t iGomCount = 0;
  int32_t iSkipFrameNum = 0;
  int32_t iVGopPos = 0;
  int32_t iSkippedInVGop = 0;
  int32_t iGopsPerVGop = 0;
  int32_t iGopCounter = 0;
  int32_t iSkipQpThreshold = 0;
  int32_t iMinQp = 0;
  int32_t iMaxQp = 51;
  int32_t iSkipBufferPercent = 0;
  int32_t iQStep = 0;
  int32_t iQpUpStep = 0;
  int32_t iQpDownStep = 0;
  int32_t iLastQp = 0;
  int32_t iBufferSizeSkip = 0;
  int64_t iBufferFullnessSkip = 0;
  int64_t iMaxBrWindowBits[2] = {};  // window A, window B: bits above the maximum rate
  int32_t iAvgFrameBits = 0;
  bool bMaxBrOverflowB = false;
  bool bMaxBrOverflowA = false;
  int32_t iPadBudget = 0;
  int32_t iPadBalance = 0;
  int32_t iPadBytes = 0;  // filler bytes the driver writes after this frame
  bool bSkipFlag = false;
  int32_t iContinualSkipFrames = 0;
  SRCTemporal* pTemporalOverRc = nullptr;  // tag "pPikeSvcRc->pTemporalOverRc", with the GOM arrays
  int64_t iLastTimeStamp = 0;
  int64_t iPaddingBytesTotal = 0;  // filler bytes written for the layer
};

// The output timestamp of a frame: the input's when it is later than the previous output's
// (and not 0 after the first frame), else the previous one plus one frame interval.
int64_t RcNextTimestamp(int64_t input_ts, int64_t last_ts, float frame_rate);

// Installs the mode's hooks and initialises every spatial layer's record for the layer sizes;
// a layer that already has its temporal block (re-initialised after a size change) keeps its
// temporal records. 0, or 1 when a layer's block cannot be allocated (its pointers stay null).
int32_t PikeRcInitLayers(SPikeEncoderContext* ctx, int32_t rc_mode);
// Installs the ten rate-control hooks of a mode (-1 off, 0 quality, 1 bitrate, 2 buffer-based,
// 3 timestamp, 4 bitrate with post-encode check; others as 0). The records are kept.
void PikeRcSetModeTable(SPikeEncoderContext* ctx, int32_t rc_mode);
// Frees every layer's temporal block and clears its pointers.
void PikeRcFreeLayers(SPikeEncoderContext* ctx);
// Temporal weights, temporal-layer QP bounds and the VGOP layout of the current layer
// (ctx->uiDependencyId); after a change of iTLWIdx or of the QP bounds.
void RcSetTemporalWeights(SPikeEncoderContext* ctx);
// After a layer is coded: the running average of frame bits and the "[Rc]Layer" debug line.
void RcLogFrame(SPikeEncoderContext* ctx, int64_t timestamp, int32_t frame_bytes);
// The slice's MB range and bit budget for the frame.
void RcInitSliceBudget(SSlice* slice, int64_t bits_per_mb_x100);

// Frame skipping. True when the frame at `timestamp` is to be dropped: over the access unit's
// `layer_count` layers of ctx->sSpatialIndexMap, or, in simulcast, over layer `did` alone.
bool RcJudgeFrameSkip(SPikeEncoderContext* ctx, int64_t timestamp, int32_t layer_count,
                      int32_t did);
// Skip buffer and maximum-bitrate windows after a coded frame of the current layer.
void RcSkipBufferUpdate(SPikeEncoderContext* ctx);
// Timestamp mode: the current layer's frame target from the bucket's room.
void RcTimestampTargetBits(SPikeEncoderContext* ctx);

// The hooks by mode (installed by PikeRcSetModeTable; exposed for the frame driver's direct
// calls and for tests).
void RcPictureInitGom(SPikeEncoderContext* ctx, int64_t timestamp);
void RcPictureInitDisable(SPikeEncoderContext* ctx, int64_t timestamp);
void RcPictureInitBufferBased(SPikeEncoderContext* ctx, int64_t timestamp);
void RcPictureInfoUpdateGom(SPikeEncoderContext* ctx, int32_t frame_bytes);
void RcPictureInfoUpdateTimestamp(SPikeEncoderContext* ctx, int32_t frame_bytes);
void RcMbInitGom(SPikeEncoderContext* ctx, SMB* mb, SSlice* slice);
void RcMbInitDisable(SPikeEncoderContext* ctx, SMB* mb, SSlice* slice);
void RcMbInfoUpdateGom(SPikeEncoderContext* ctx, SMB* mb, int32_t cost, SSlice* slice);
void RcVGopRestart(SPikeEncoderContext* ctx);
void PikeRcFrameDelayJudgeTimeStamp(SPikeEncoderContext* ctx, int64_t timestamp, int32_t did);
void RcMaxBitrateSkipCheck(SPikeEncoderContext* ctx, int64_t timestamp, int32_t did);
void RcSkippedFrameUpdate(SPikeEncoderContext* ctx, int32_t did);
void RcMaxBitrateWindowUpdate(SPikeEncoderContext* ctx, int32_t layer_count, int64_t timestamp);
bool RcPostEncodeSkipCheck(SPikeEncoderContext* ctx, int32_t did, int64_t timestamp);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_RATE_CONTROL_H_
