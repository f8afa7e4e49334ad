// The pre-processing front of the encoder: per spatial layer a pool of source pictures that the
// frame's layers are built into (copied from the caller's picture, scaled to the layer keeping
// the aspect ratio, padded to the coded size), and the analysis record (VAA) that mode decision
// and rate control read. The picture-processing framework is created on the first frame; a
// method it cannot run leaves its result out. Created by the encoder's set-up, one object per
// encoder, video or screen variant by usage. Encoding thread only.
#ifndef CODEC_H264_ENCODER_PRE_PROCESS_H_
#define CODEC_H264_ENCODER_PRE_PROCESS_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/processing/vp_interface.h"

struct SSourcePicture;
namespace DudoZE {
class IDudoZE;
struct VpVaaResult;
}

namespace PikeEnc {

struct SAdaptiveQuantParam {
  void* pMotionTextureUnit = nullptr;  // 8 bytes per MB
  float* pMbtreeQp = nullptr;
  float* pLambdaFactor = nullptr;
  float* pDeltaQp = nullptr;
  int32_t* pMotionTextureIndexToDeltaQp = nullptr;
  float fMeanDeltaQp = 0.0f;  // the frame's average adaptive-quantisation offset
  float fMeanMbtreeQp = 0.0f;  // the frame's average MB-tree offset
};

struct SVaaCalcInfo {
  int32_t (*sad8x8)[4] = nullptr;
  int32_t (*pIntraSad8x8)[4] = nullptr;
  int32_t* intrasad8x8 = nullptr;
  int32_t* pSsd16x16 = nullptr;
  int32_t* pSum16x16 = nullptr;
  int32_t* pSumOfSquare16x16 = nullptr;
  int32_t (*pSumOfDiff8x8)[4] = nullptr;  // background detection
  uint8_t (*pMad8x8)[4] = nullptr;        // background detection
};

// A reference chosen by the screen reference selection: the source-pool picture, its pool index
// and the block-static marks its comparison filled.
struct SScreenRefChoice {
  SPicture* pPicture = nullptr;
  int32_t iPoolIndex = -1;
  uint8_t* pBlockStaticIdc = nullptr;
};

// The planes of a picture the analyses read.
struct SVaaPlanes {
  uint8_t* pData[3] = {};
  int32_t iStride[3] = {};
};

// The analysis record; screen content also keeps block-static marks per reference.
struct SVaaFrameInfo {
  bool bIdrPeriodFlag = false;
  bool bSceneChangeFlag = false;
  int32_t eSceneChangeIdc = 0;  // 2: large change
  // The frame complexity rate control reads: camera and screen analyses keep their own.
  int64_t iFrameComplexity = 0;
  int64_t iFrameComplexityScreen = 0;
  SAdaptiveQuantParam sAdaptiveQuantParam;
  int8_t* pVaaBackgroundMbFlag = nullptr;
  // The source pictures background detection compared, reference first, current second (no
  // planes when it did not run). A background skip copies its MB from the first into the
  // second: the next frame, analysed against this one, then sees what the skip left in the
  // reconstruction, so slow changes add up until the MB is coded again.
  SVaaPlanes sBackgroundPictures[2];
  SVaaCalcInfo sVaaCalcInfo;
  uint8_t* pVaaBlockStaticIdc[MAX_REF_PIC_COUNT] = {};  // screen content
  DudoZE::VpScrollInfo sScrollDetectInfo;               // screen content: the frame's scroll
  // Screen reference selection: the cheapest reference, the cheapest scene long-term reference
  // (when there was a candidate), the chosen picture's frame number, and whether it ran.
  SScreenRefChoice sScreenRef;
  SScreenRefChoice sScreenSceneLtr;
  int32_t iScreenRefFrameNum = -1;
  bool bScreenRefSelected = false;
};

constexpr int32_t kMaxSpatialPicPool = 17;

// The hysteresis of the screen reference choice: a candidate wins against the current best when
// it keeps the long-term key and is below the upper bound, or is clearly cheaper, or about as
// cheap with a lower tie-break value. A winner moves the bounds to 0.8 and 1.1 times its cost.
struct SScreenRefHysteresis {
  int64_t lo = 2147483647;
  int64_t hi = 2147483647;
  int32_t tie = 2147483647;
  bool Offer(int64_t cost, bool same_key, int32_t tie_break);
};

// Changed 8x8 blocks at or below which the screen reference search stops (1% of the blocks).
int64_t ScreenSceneBlockThreshold(int32_t width, int32_t height);

// Version of the picture-processing interface the encoder asks for (the object form).
constexpr int32_t kVpInterfaceVersion = 0x8101;
// Largest picture the front copies, in samples.
constexpr int64_t kMaxSourceSamples = 9437184;

class CPikePreProcess {
 public:
  explicit CPikePreProcess(SPikeEncoderContext* ctx) : m_pEncCtx(ctx) {}
  virtual ~CPikePreProcess();
  CPikePreProcess(const CPikePreProcess&) = delete;
  CPikePreProcess& operator=(const CPikePreProcess&) = delete;

  // Allocates every layer's pool. 0, or 1 when a picture cannot be allocated (the pictures
  // made so far stay for FreePicturePools).
  int32_t AllocPicturePools(SPikeEncoderContext* ctx, const SPikeSvcCodingParam* param);
  void FreePicturePools(SPikeEncoderContext* ctx);

  // Builds the frame's picture of every spatial layer from `pic` and fills the context's
  // coded-layer list. The number of layers that code this frame, or -1 (no interface, an input
  // below 16x16, a failed allocation, or an input the front cannot copy).
  int32_t BuildSpatialPictures(SPikeEncoderContext* ctx, const SSourcePicture* pic);
  // Camera video: the variance analysis of layer `did`'s picture against its reference, then
  // background detection (P slices) and adaptive quantisation as the parameters ask; a failed
  // analysis leaves its results out. Screen content: the 8x8 SADs of P frames against the
  // chosen screen reference.
  void AnalyseSpatialPicture(SPikeEncoderContext* ctx, int32_t did);
  // With rate control on, before layer `did` is coded: the frame complexity (and per-GOM
  // complexities) of the current picture into the VAA record and the layer's rate-control
  // record. Camera video reads the variance analysis; screen content measures the pictures
  // against the first list-0 reference.
  void AnalyseFrameComplexity(SPikeEncoderContext* ctx, int32_t did);
  // Rotates the layer's pool after it was coded at temporal level `temporal`: 0, or 1 when the
  // last-picture pairs were rebuilt.
  int32_t UpdateSourceList(SPikeEncoderContext* ctx, int32_t temporal, int32_t layer);
  // Changes the source and single-layer size to W x H without a new context: the pools and the
  // reference pictures are re-made at the new coded size with their content scaled, the
  // size-dependent memory and rate control are rebuilt. 0; 1 when refused before anything
  // changed (before the first frame, several layers, a size below 16x16 or too large); -1 when
  // a rebuild failed and the context is no longer usable.
  int32_t ChangeSourceResolution(SPikeEncoderContext* ctx, int32_t width, int32_t height);
  // Takes W x H as the source size and re-derives the scaled sizes. 0 or -1.
  int32_t ResetSourceSize(SPikeEncoderContext* ctx, int32_t width, int32_t height);

  virtual SPicture* GetCurrentPicture(int32_t layer) const = 0;
  // The scene-change decision of the current picture against the reference (2: large change).
  virtual int32_t SceneChangeDetect(SPicture* current, SPicture* reference) = 0;

  // The last BuildSpatialPictures failed because the input could not be copied.
  bool input_refused() const { return m_bInputRefused; }
  uint8_t pool_size(int32_t layer) const { return m_uiPoolSize[layer]; }
  SPicture* spatial_picture(int32_t layer, int32_t i) const { return m_pSpatialPic[layer][i]; }
  int32_t scaled_width(int32_t layer) const { return m_iScaledWidth[layer]; }
  int32_t scaled_height(int32_t layer) const { return m_iScaledHeight[layer]; }
  SPicture* scaled_picture() const { return m_pScaledPicture; }
  // The last AnalyseSpatialPicture took the analysis of the scene-change check.
  bool vaa_reused() const { return m_bVaaReused; }
  SPicture* last_spatial_picture(int32_t layer, int32_t i) const {
    return m_pLastSpatialPicture[layer][i];
  }
  // Camera video: the source picture kept for long-term frame index `index` (the pool entries
  // after the temporal levels' ones), or null when the pool has none for it.
  SPicture* LtrSourcePicture(int32_t layer, int32_t index) const;

 protected:
  virtual bool IsScreen() const = 0;
  int32_t PrepareScaledPicture(SPikeEncoderContext* ctx, int32_t width, int32_t height);
  // Copies the input into `dst`, padded to the source size; -1 when it cannot be copied.
  int32_t CopySourceToPicture(SPikeEncoderContext* ctx, const SSourcePicture* pic, SPicture* dst);
  void ScaleAndPadPicture(SPicture* src, SPicture* dst, int32_t src_w, int32_t src_h,
                          int32_t target_w, int32_t target_h, int32_t padded_w, int32_t padded_h,
                          bool forced_copy);
  void ResetLastSpatialPictures(SPikeEncoderContext* ctx);
  // The four 8x8 SADs of every MB of layer `did`'s picture against the screen reference's
  // source; all zero without one.
  void ScreenSad8x8(SPikeEncoderContext* ctx, int32_t did);
  // After a screen layer was coded at temporal level `temporal`: keeps the source pool in step.
  virtual void KeepScreenSources(SPikeEncoderContext*, int32_t /*temporal*/, int32_t /*layer*/) {}

  // A variance analysis call of camera video: the pictures, the coded size and the switches.
  struct SVaaCall {
    SPicture* pCurrent = nullptr;
    SPicture* pReference = nullptr;
    int32_t iWidth = 0;
    int32_t iHeight = 0;
    int32_t iCalcVariance = 0;
    int32_t iCalcBackground = 0;
    bool Same(const SVaaCall& o) const;
  };
  // The call AnalyseSpatialPicture makes for layer `did` at temporal level `temporal` in a slice
  // of type `slice_type`; false when it makes none.
  bool VaaCallOf(const SPikeEncoderContext* ctx, int32_t did, int32_t temporal, int32_t slice_type,
                 SVaaCall* call) const;
  // Makes `call` into `result` (the record's arrays); false when the analysis failed.
  bool RunVaa(const SVaaCall& call, DudoZE::VpVaaResult* result);

  // The analysis that the scene-change check of this frame ran as the top layer's P analysis
  // (it counts that analysis's SADs): AnalyseSpatialPicture takes its outputs when it makes the
  // same call. Every BuildSpatialPictures and AnalyseSpatialPicture clears it, so no other
  // analysis can have overwritten the arrays in between.
  SVaaCall m_sVaaAhead;
  bool m_bVaaAhead = false;
  bool m_bVaaReused = false;

  DudoZE::IDudoZE* m_pInterfaceVp = nullptr;
  SPikeEncoderContext* m_pEncCtx;
  uint8_t m_uiCurIndex[MAX_SPATIAL_LAYER_NUM] = {};
  SPicture* m_pScaledPicture = nullptr;
  int32_t m_iScaledWidth[MAX_SPATIAL_LAYER_NUM] = {};
  int32_t m_iScaledHeight[MAX_SPATIAL_LAYER_NUM] = {};
  SPicture* m_pLastSpatialPicture[MAX_SPATIAL_LAYER_NUM][2] = {};
  bool m_bInitDone = false;
  uint8_t m_uiPoolSize[MAX_SPATIAL_LAYER_NUM] = {};
  SPicture* m_pSpatialPic[MAX_SPATIAL_LAYER_NUM][kMaxSpatialPicPool] = {};
  int32_t iAvailableRefNum = 0;
  bool m_bInputRefused = false;
};

class CPikePreProcessVideo : public CPikePreProcess {
 public:
  using CPikePreProcess::CPikePreProcess;
  SPicture* GetCurrentPicture(int32_t layer) const override {
    return m_pSpatialPic[layer][m_uiCurIndex[layer] - 1];
  }
  int32_t SceneChangeDetect(SPicture* current, SPicture* reference) override;

 protected:
  bool IsScreen() const override { return false; }
};

// Screen content (one spatial layer): pool entry 0 is the picture being built, entries 1 ..
// iAvailableRefNum the source pictures of usable references, each carrying the reference
// attributes of its reconstruction. Before each frame every candidate is compared with the new
// picture; the cheapest (with a hysteresis) becomes the screen reference.
class CPikePreProcessScreen : public CPikePreProcess {
 public:
  struct SCandidate {
    SPicture* pPicture;
    int32_t iPoolIndex;
  };

  using CPikePreProcess::CPikePreProcess;
  SPicture* GetCurrentPicture(int32_t layer) const override { return m_pSpatialPic[layer][0]; }
  // Chooses the screen reference (and scene long-term reference) into the VAA record, with the
  // scroll found against the first candidate. 2 when the frame must be coded without a screen
  // reference (nothing to compare, no candidate, or no comparison succeeded), else 0.
  int32_t SceneChangeDetect(SPicture* current, SPicture*) override;
  // Long-term candidates of temporal level `tid` into list (at most kMaxSpatialPicPool); the one
  // whose long-term key is `key` first. Returns the count; `scene` gets the scene long-term ones.
  int32_t CollectLtrCandidates(int32_t tid, int32_t key, SCandidate* list, int32_t* scene) const;
  // The chosen reference (or scene long-term reference) of rank 0 and its long-term key; -1 and
  // null without one.
  int32_t GetScreenRefPicture(int32_t rank, bool long_term, SPicture** out) const;
  // The screen scene-change comparison of `pic` against `ref` into `blocks`; its result.
  int32_t CompareScreenPictures(uint8_t* blocks, SPicture* ref, SPicture* pic);
  // Resets every pool reference that `refs` (16 entries) does not keep as a long-term reference,
  // then makes pool entry 1 + position the picture to build next.
  void ReleaseUnusedScreenRefs(int32_t layer, int32_t position, SPicture* const* refs);
  // Rotates the pool after `coded` (pool entry 0) was coded.
  void UpdateScreenSourceList(const SPicture* coded, int32_t layer, int32_t position);
  int32_t available_refs() const { return iAvailableRefNum; }
  // Prepares reference `ref` for the screen searches of the current layer (its block-feature
  // index) and keeps its frame number as the one prepared last (-1 before any).
  void PrepareScreenReference(SPikeEncoderContext* ctx, SPicture* ref);
  int32_t prepared_ref_frame_num() const { return m_iPreparedRefFrameNum; }

 protected:
  bool IsScreen() const override { return true; }
  void KeepScreenSources(SPikeEncoderContext* ctx, int32_t temporal, int32_t layer) override;

 private:
  int32_t m_iPreparedRefFrameNum = -1;
};

// A new front for the context's usage (screen content or camera video), or null.
CPikePreProcess* CreatePreProcess(SPikeEncoderContext* ctx);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_PRE_PROCESS_H_
