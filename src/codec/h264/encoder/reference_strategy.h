// Reference pictures of the spatial layers: each layer's list over its pool of reconstruction
// pictures, the long-term-reference state per layer, and the strategy object through which the
// frame driver picks the picture the next frame reconstructs into. Used on the encoding thread.
// The camera strategy builds list 0 from the newest usable short-term picture (or, answering a
// receiver's recovery request, from a confirmed long-term picture), stores each coded reference
// picture with its borders and half-pel planes, and runs the long-term-reference cycle: marking
// (memory management operations in the slice headers), receiver feedback and recovery. The
// screen strategy predicts from the reference the screen pre-processing chose.
#ifndef CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_
#define CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"

struct SLTRRecoverRequest;
struct SLTRMarkingFeedback;

namespace PikeEnc {

struct SRefList {
  SPicture* pShortTermList[MAX_REF_PIC_COUNT + 1] = {};  // newest first
  SPicture* pLongRefList[MAX_REF_PIC_COUNT + 1] = {};
  SPicture* pNextRecBuffer = nullptr;
  SPicture* pRef[MAX_REF_PIC_COUNT + 1] = {};  // the pool: iMaxNumRefFrame + 1 pictures
  uint8_t uiShortTermCount = 0;
  uint8_t uiLongRefCount = 0;
  // Frame number the decoder holds as long-term under each long-term frame index (-1 none),
  // whether or not this encoder still keeps that picture.
  int32_t iLtrFrameNumInDec[2] = {-1, -1};
};

constexpr int32_t LTR_MARK_STATE_NO_FEEDBACK = 3;
constexpr int32_t LTR_MARK_STATE_SUCCESS = 4;  // feedback types of the receiver, kept as the state
constexpr int32_t LTR_MARK_STATE_FAILED = 5;
constexpr int32_t LTR_RECOVERY_REQUEST = 1;
constexpr int32_t LTR_MAX_MARK_SUCCESS_NUM = 7;
constexpr int32_t LTR_INDEX_COUNT = 2;  // long-term frame indices 0 and 1 alternate

// uiRecieveConfirmed of a picture.
constexpr uint8_t RECIEVE_UNKNOWN = 0;
constexpr uint8_t RECIEVE_SUCCESS = 1;
constexpr uint8_t RECIEVE_RESET = 2;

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
  // Before the list is built: whether the current frame marks a long-term reference, and the
  // memory management operations of every slice header of the layer.
  virtual void DecideMarking() = 0;
  // List 0 of the current layer for a picture of `poc`: an I slice empties the lists (IDR); a P
  // slice takes the newest short-term reference of its temporal layer or a lower one. False when
  // a P slice finds none (the driver then forces an IDR).
  virtual bool BuildRefList(int32_t poc) = 0;
  // Stores the reconstruction just coded as the layer's newest short-term reference: borders
  // expanded and half-pel planes computed unless the frame is in the highest of several temporal
  // layers (no frame predicts from it); then the long-term marking, the receiver's feedback and
  // the validity of the long-term pictures. False without list or reconstruction.
  virtual bool UpdateRefList() = 0;
  // After list 0 of a P frame was built: prepares what the frame's searches need of its
  // references. Nothing for camera video.
  virtual void AfterListBuilt() {}
};

// Camera video: the next reconstruction picture is the first of the first iNumRefFrame + 1
// pool pictures not used as reference; with all in use, the oldest short-term one is reset.
class CPikeReference_TemporalLayer : public IPikeReferenceStrategy {
 public:
  explicit CPikeReference_TemporalLayer(SPikeEncoderContext* ctx) : ctx_(ctx) {}
  void PickNextReconBuffer() override;
  void AttachContext(SPikeEncoderContext* ctx) override { ctx_ = ctx; }
  void DecideMarking() override;
  bool BuildRefList(int32_t poc) override;
  bool UpdateRefList() override;

 protected:
  SPikeEncoderContext* ctx_;

 private:
  void MarkShortTermAsLtr(SRefList* list, SLTRState* ltr);
  void HandleMarkingFeedback(SRefList* list, SLTRState* ltr);
  void CheckLongTermValidity(SRefList* list, SLTRState* ltr);
};

// Screen content: list 0 is the reference the screen pre-processing chose for the frame (the
// cheapest of its candidates) when that picture is still a usable short-term reference, else the
// camera choice. A recovery from a long-term picture goes first.
class CPikeReference_Screen : public CPikeReference_TemporalLayer {
 public:
  using CPikeReference_TemporalLayer::CPikeReference_TemporalLayer;
  bool BuildRefList(int32_t poc) override;
  // Has the screen pre-processing prepare each reference of the list (the reconstruction picture
  // excepted with the screen optimisation) that is not the one it prepared last.
  void AfterListBuilt() override;
};

// Screen content over a lossless link with long-term references: every reference picture is a
// long-term one, held in the slot of its long-term frame index (below iNumRefFrame - 1). Each
// frame marks itself into a free slot, or over the oldest picture when all are taken (memory
// management operations 4 and 6), and predicts from the long-term picture the screen
// pre-processing chose (else the newest one of its temporal layer or a lower one).
class CPikeReference_LosslessWithLtr : public CPikeReference_Screen {
 public:
  using CPikeReference_Screen::CPikeReference_Screen;
  void DecideMarking() override;
  bool BuildRefList(int32_t poc) override;
  bool UpdateRefList() override;
};

// The confirmed long-term picture that a frame of `temporal_id` in layer `did` predicts from
// alone (answering a recovery request, or marking in initiative mode), else null.
SPicture* LtrReferenceForRecovery(const SPikeEncoderContext* ctx, int32_t did, int32_t temporal_id);

// A receiver's long-term-reference recovery request (type 1). Requests of another type, of a
// layer that is not running or with frame numbers outside the frame-number range are logged and
// ignored. Otherwise a request that long-term references cannot answer asks for an IDR when the
// receiver allows one; a valid one makes the layer's next temporal-layer-0 frame predict from its
// confirmed long-term picture. Returns 0 for a layer outside the running ones, else 1.
int32_t FilterLTRRecoveryRequest(SPikeEncoderContext* ctx, const SLTRRecoverRequest* request);

// A receiver's answer to a long-term marking: type 4 confirmed, 5 failed. Kept for the layer's
// next temporal-layer-0 frame when it names the current IDR period; feedback of another type, of
// a layer that is not running or naming a frame number outside the range is logged and ignored.
void ApplyLtrMarkingFeedback(SPikeEncoderContext* ctx, const SLTRMarkingFeedback* feedback);

// The reference syntax of every slice of the current layer: the reference count, the list
// modification naming the reference (abs_diff_pic_num_minus1 wrapped by MaxFrameNum) and the
// marking flags.
void PikeUpdateRefSyntax(SPikeEncoderContext* ctx, int32_t poc, int32_t frame_type);

// The strategy for the usage type: camera video gets the camera strategy, screen content the
// screen one, or the lossless long-term one with `lossless_ltr` (unless the encoder marks long-term
// references on its own initiative). Null when memory runs out.
IPikeReferenceStrategy* MakeReferenceStrategy(SPikeEncoderContext* ctx, int32_t usage_type,
                                              bool lossless_ltr);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_REFERENCE_STRATEGY_H_
