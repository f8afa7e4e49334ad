// Reference pictures of the spatial layers: each layer's list over its pool of reconstruction
// pictures, the long-term-reference state per layer, and the strategy object through which the
// frame driver picks the picture the next frame reconstructs into. Used on the encoding thread.
// The camera strategy here builds list 0 from the newest usable short-term picture and stores
// each coded reference picture with its borders and half-pel planes; long-term references and
// the screen-content strategies are not part of it yet.
#ifndef CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_
#define CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

namespace PikeEnc {

struct SRefList {
  SPicture* pShortTermList[MAX_REF_PIC_COUNT + 1] = {};  // newest first
  SPicture* pLongRefList[MAX_REF_PIC_COUNT + 1] = {};
  SPicture* pNextRecBuffer = nullptr;
  SPicture* pRef[MAX_REF_PIC_COUNT + 1] = {};  // the pool: iMaxNumRefFrame + 1 pictures
  uint8_t uiShortTermCount = 0;
  uint8_t uiLongRefCount = 0;
};

constexpr int32_t LTR_MARK_STATE_NO_FEEDBACK = 3;

// Long-term-reference state of one spatial layer (64 bytes).
struct SLTRState {
  int32_t uiLtrMarkState;
  int32_t iLtrMarkFbFrameNum;
  int32_t iLtrMarkFbDelay;
  int32_t iLastRecoverFrameNum;
  int32_t iLastCorFrameNumDec;
  int32_t iCurFrameNumInDec;
  int32_t iMarkMode;
  int32_t iLTRMarkSuccessNum;
  int32_t iCurLtrIdx;
  int32_t iLtrIdxByTid[MAX_TEMPORAL_LAYER_NUM];
  int32_t iSceneLtrCounter;
  int32_t iFramesSinceLtrMark;
  bool bMarkCurAsLtr;
  bool bMarkAllowed;
  bool bRecoveryRequested;
};
static_assert(sizeof(SLTRState) == 64, "one 64-byte record per layer");

// The initial (and reset) state.
void ResetLtrState(SLTRState* ltr);

class IPikeReferenceStrategy {
 public:
  virtual ~IPikeReferenceStrategy() = default;
  // Chooses the current layer's next reconstruction picture and makes it the context's.
  virtual void PickNextReconBuffer() = 0;
  virtual void AttachContext(SPikeEncoderContext* ctx) = 0;
  // List 0 of the current layer for a picture of `poc`: an I slice empties the lists (IDR); a P
  // slice takes the newest short-term reference of its temporal layer or a lower one. False when
  // a P slice finds none (the driver then forces an IDR).
  virtual bool BuildRefList(int32_t poc) = 0;
  // Stores the reconstruction just coded as the layer's newest short-term reference: borders
  // expanded and half-pel planes computed unless the frame is in the highest of several temporal
  // layers (no frame predicts from it). False without list or reconstruction.
  virtual bool UpdateRefList() = 0;
};

// Camera video: the next reconstruction picture is the first of the first iNumRefFrame + 1
// pool pictures not used as reference; with all in use, the oldest short-term one is reset.
class CPikeReference_TemporalLayer : public IPikeReferenceStrategy {
 public:
  explicit CPikeReference_TemporalLayer(SPikeEncoderContext* ctx) : ctx_(ctx) {}
  void PickNextReconBuffer() override;
  void AttachContext(SPikeEncoderContext* ctx) override { ctx_ = ctx; }
  bool BuildRefList(int32_t poc) override;
  bool UpdateRefList() override;

 protected:
  SPikeEncoderContext* ctx_;
};

// The reference syntax of every slice of the current layer: the reference count, the list
// modification naming the reference (abs_diff_pic_num_minus1 wrapped by MaxFrameNum) and the
// marking flags.
void PikeUpdateRefSyntax(SPikeEncoderContext* ctx, int32_t poc, int32_t frame_type);

// The strategy for the usage type; every usage gets the camera strategy for now. Null when
// memory runs out.
IPikeReferenceStrategy* MakeReferenceStrategy(SPikeEncoderContext* ctx, int32_t usage_type,
                                              bool lossless_ltr);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_
