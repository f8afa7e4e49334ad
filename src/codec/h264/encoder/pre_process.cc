/*
 * Turns each source picture into one input picture per spatial layer and analyses these for the
 * rest of the encoder. BuildSpatialPictures copies the source, pads or scales it for the top
 * layer, checks for a scene change and then builds each lower layer from the one above.
 * AnalyseSpatialPicture and then AnalyseFrameComplexity read those pictures and fill the arrays of
 * pVaa and the rate control. After coding, UpdateSourceList moves the built picture to its place
 * in the layer's pool, where later frames find it as a comparison reference. The video and screen
 * variants share the pools but differ in how they order them and choose references.
 */
#include "codec/h264/encoder/pre_process.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "codec/h264/common/codec_trace.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_init.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/isvc_encoder.h"
#include "codec/h264/encoder/param_sets.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/rate_control.h"
#include "codec/h264/encoder/reference_strategy.h"
#include "codec/h264/encoder/screen_block_feature.h"
#include "codec/h264/processing/adaptive_quantization.h"
#include "codec/h264/processing/background_detection.h"
#include "codec/h264/processing/complexity_analysis.h"
#include "codec/h264/processing/vp_interface.h"

namespace PikeEnc {
namespace {

// Rounds up to whole macroblocks: 1080 + 15 = 1095, and clearing the low four bits gives 1088. A
// multiple of 16 stays as it is.
int32_t CodedSize(int32_t size) { return (size + 15) & ~15; }

// The image size of a layer (its coded size is iVideoWidth x iVideoHeight, a multiple of 16).
int32_t ActualWidth(const SPikeSvcCodingParam* p, int32_t layer) {
  // An actual size of zero or less counts as unset, and the coded size then stands in for it.
  const int32_t actual = p->sLayerInternals[layer].iActualWidth;
  return actual > 0 ? actual : p->sSpatialLayers[layer].iVideoWidth;
}
int32_t ActualHeight(const SPikeSvcCodingParam* p, int32_t layer) {
  const int32_t actual = p->sLayerInternals[layer].iActualHeight;
  return actual > 0 ? actual : p->sSpatialLayers[layer].iVideoHeight;
}

// Copies pointers and strides only, so the result is valid just as long as the picture keeps its
// buffers.
SVaaPlanes PlanesOf(const SPicture* pic) {
  SVaaPlanes planes;
  for (int32_t i = 0; i < 3; ++i) {
    planes.pData[i] = pic->pData[i];
    planes.iStride[i] = pic->iLineSize[i];
  }
  return planes;
}

// A view for the processing library without a copy of pixels. The rectangle is the caller's choice
// and need not be the picture's own size: the analysis passes the coded size, the scaler the image
// size.
DudoZE::VpPixelMap PixelMapOf(const SPicture* pic, int32_t width, int32_t height) {
  DudoZE::VpPixelMap map;
  for (int32_t i = 0; i < 3; ++i) {
    map.pPixel[i] = pic->pData[i];
    map.iStride[i] = pic->iLineSize[i];
  }
  map.iSizeInBits = 8;
  map.sRect.iRectWidth = width;
  map.sRect.iRectHeight = height;
  map.eFormat = DudoZE::VP_FORMAT_I420;
  return map;
}

// Pads a picture whose image is tw x th (bit 0 cleared) to pw x ph: luma 0 and chroma 128 below
// and right of the image.
void PadPicture(SPicture* pic, int32_t tw, int32_t th, int32_t pw, int32_t ph) {
  // Chroma has half the luma size, so an odd last column or row has no full chroma sample. It is
  // dropped here and padded over.
  tw &= ~1;
  th &= ~1;
  for (int32_t y = th; y < ph; ++y) {
    memset(pic->pData[0] + y * pic->iLineSize[0], 0, tw);
    // One chroma row serves two luma rows, so it is written on the even ones. For a 1080-row image
    // padded to 1088, luma rows 1080 to 1087 and chroma rows 540 to 543 are filled.
    if ((y & 1) == 0) {
      memset(pic->pData[1] + (y / 2) * pic->iLineSize[1], 128, tw / 2);
      memset(pic->pData[2] + (y / 2) * pic->iLineSize[2], 128, tw / 2);
    }
  }
  // An image as wide as the padded size has no right border. Without this return the counts below
  // would be zero or, converted to size_t, huge.
  if (tw >= pw) return;
  // Runs over the full padded height, so the corner below and right of the image is filled too.
  for (int32_t y = 0; y < ph; ++y) {
    memset(pic->pData[0] + y * pic->iLineSize[0] + tw, 0, pw - tw);
    if ((y & 1) == 0) {
      memset(pic->pData[1] + (y / 2) * pic->iLineSize[1] + tw / 2, 128, (pw - tw) / 2);
      memset(pic->pData[2] + (y / 2) * pic->iLineSize[2] + tw / 2, 128, (pw - tw) / 2);
    }
  }
}

// Clears the columns of each plane right of the picture's width (the scaler reads them).
void ClearRightMargins(SPicture* pic) {
  const int32_t rows = PictureLumaRows(pic->iHeightInPixel) - 2 * kPicLumaMargin;
  const int32_t width = pic->iWidthInPixel;
  for (int32_t y = 0; y < rows; ++y) {
    uint8_t* row = pic->pData[0] + y * pic->iLineSize[0];
    // The clear ends kPicLumaMargin bytes before the next row's first pixel, so that row's left
    // margin is untouched. The chroma loop below does the same with its own margin.
    memset(row + width, 0, pic->iLineSize[0] - kPicLumaMargin - width);
  }
  const int32_t chroma_rows = PictureChromaRows(pic->iHeightInPixel) - 2 * kPicChromaMargin;
  for (int32_t plane = 1; plane < 3; ++plane) {
    for (int32_t y = 0; y < chroma_rows; ++y) {
      uint8_t* row = pic->pData[plane] + y * pic->iLineSize[plane];
      memset(row + width / 2, 0, pic->iLineSize[plane] - kPicChromaMargin - width / 2);
    }
  }
}

}  // namespace

// The usage type picks the variant once, for the life of the object. The result is null when the
// allocation fails, because the nothrow form does not throw.
CPikePreProcess* CreatePreProcess(SPikeEncoderContext* ctx) {
  if (ctx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    return new (std::nothrow) CPikePreProcessScreen(ctx);
  }
  return new (std::nothrow) CPikePreProcessVideo(ctx);
}

// Releases the source-sized picture and the library interface. The pool pictures are not released
// here; that is the work of FreePicturePools.
CPikePreProcess::~CPikePreProcess() {
  if (m_pScaledPicture != nullptr) FreePicture(m_pEncCtx->pMemAlign, &m_pScaledPicture);
  if (m_pInterfaceVp != nullptr) PikeDestroyVpInterface(m_pInterfaceVp, kVpInterfaceVersion);
}

// Makes the pool of each layer in use and returns 1 at the first failed allocation. The pictures
// made up to then stay in the pool, where FreePicturePools finds them.
int32_t CPikePreProcess::AllocPicturePools(SPikeEncoderContext* ctx,
                                           const SPikeSvcCodingParam* param) {
  for (int32_t i = 0; i < param->iSpatialLayerNum; ++i) {
    const SSpatialLayerSetting& layer = param->sSpatialLayers[i];
    if (ctx->sLogCtx.pCodecInstance != nullptr) {
      PikeCommon::PikeLog(ctx->sLogCtx.pCodecInstance->log_context(), PikeCommon::kPikeLogWarning,
                          "bEnableMemRed=%d", param->bEnableMemRed);
    }
    // Working entries come first and long-term slots follow. With a highest temporal id of 2 and
    // bEnableMemRed off, base is 2 + 1 + 1 = 4, and two long-term references bring the pool to 6
    // pictures.
    const int32_t base = std::max<int32_t>(param->sLayerInternals[i].iHighestTemporalId, 1) +
                         (param->bEnableMemRed ? 0 : 1) + 1;
    // The pool array holds 17 pictures; a larger count would write past it.
    const int32_t size = std::min(base + param->iLTRRefNum, kMaxSpatialPicPool);
    m_uiPoolSize[i] = static_cast<uint8_t>(size);
    for (int32_t j = 0; j < size; ++j) {
      m_pSpatialPic[i][j] =
          AllocPicture(ctx->pMemAlign, layer.iVideoWidth, layer.iVideoHeight, false, 0, false);
      if (m_pSpatialPic[i][j] == nullptr) return 1;
    }
    // The picture being built sits at entry m_uiCurIndex - 1: entry 0 for screen content, the last
    // working entry for video. For video this is also the index of the first long-term slot, which
    // LtrSourcePicture relies on.
    m_uiCurIndex[i] = static_cast<uint8_t>(IsScreen() ? 1 : base);
  }
  return 0;
}

void CPikePreProcess::FreePicturePools(SPikeEncoderContext* ctx) {
  // Covers every possible layer rather than those in use, so pools are released even if the layer
  // count has dropped since they were made.
  for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
    for (SPicture*& pic : m_pSpatialPic[i]) FreePicture(ctx->pMemAlign, &pic);
    m_uiCurIndex[i] = 0;
  }
}

// Puts the pair of each layer back to its start state. Slot 0 is the previous source, which the
// scene check compares with, and slot 1 the one built for the present frame; UpdateSourceList
// swaps them.
void CPikePreProcess::ResetLastSpatialPictures(SPikeEncoderContext* ctx) {
  for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) {
    // Entry m_uiCurIndex - 2 must exist, hence the lower bound of 2. Screen content picks its
    // references from the pool itself and leaves the pair empty.
    const bool used = i < ctx->pSvcParam->iSpatialLayerNum && !IsScreen() && m_uiCurIndex[i] >= 2;
    m_pLastSpatialPicture[i][0] = used ? m_pSpatialPic[i][m_uiCurIndex[i] - 2] : nullptr;
    m_pLastSpatialPicture[i][1] = nullptr;
  }
}

// Changes the size of a single-layer encoder in place. It returns 1 when the request is refused
// with the live settings untouched, -1 when a step fails after the old memory was released, and 0
// on success.
int32_t CPikePreProcess::ChangeSourceResolution(SPikeEncoderContext* ctx, int32_t width,
                                                int32_t height) {
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  // I420 needs even sizes, so an odd size is cut by one before it is checked or stored.
  const int32_t w = width & ~1;
  const int32_t h = height & ~1;
  // Refused before anything changes: only one layer can change its size in place, the new size
  // must be one the encoder can code, and the buffers are planned anew only for an intra period
  // that is a whole number of GOPs (the period option stores any).
  if (!m_bInitDone || param->iSpatialLayerNum != 1 || w < 16 || h < 16 ||
      static_cast<int64_t>(w) * h > kMaxSourceSamples || param->uiGopSize == 0 ||
      param->uiIntraPeriod % param->uiGopSize != 0) {
    return 1;
  }
  // Coded and actual size part here: a 1280x722 source gives a coded size of 1280x736 and an
  // actual size of 1280x722. Scaling reads the actual size, while the buffers use the coded one.
  auto resize = [w, h](SPikeSvcCodingParam* p) {
    p->iPicWidth = w;
    p->iPicHeight = h;
    p->sSpatialLayers[0].iVideoWidth = CodedSize(w);
    p->sSpatialLayers[0].iVideoHeight = CodedSize(h);
    p->sLayerInternals[0].iActualWidth = w;
    p->sLayerInternals[0].iActualHeight = h;
  };
  // The slice settings are checked against the new size first, on a copy (a fixed slice count
  // may not suit it).
  int32_t max_slices = 1;
  int32_t cache_line = 16;
  uint32_t cpu_flags = 0;
  {
    SPikeSvcCodingParam probe = *param;
    resize(&probe);
    // Whatever this call writes into the settings stays in the copy, so a refusal leaves the live
    // parameters as they were.
    if (GetMultipleThreadIdc(&ctx->sLogCtx, &probe, &max_slices, &cache_line, &cpu_flags) != 0) {
      return 1;
    }
  }
  // The point of no return: the buffers of the old size are gone, so each failure below gives -1
  // instead of 1.
  FreeMemoryForResolutionChange(ctx);
  resize(param);
  SSpatialLayerSetting& layer = param->sSpatialLayers[0];
  // The SPS of the layer takes the new size in MBs, its cropping and the level it needs.
  SSpsRecord* sps = &ctx->pSpsArray[ctx->pDqIdcMap[0].iSpsId];
  InitSpsRecord(sps, &layer, &param->sLayerInternals[0], param->uiIntraPeriod,
                param->iMaxNumRefFrame, sps->uiIdOfSps, param->bEnableFrameCropping,
                param->iRCMode != RC_OFF_MODE, 1, false);

  // The pools and references are made anew at the coded size. The next frame is an IDR that
  // refers to none of them, so their content is not carried over.
  PikeCommon::CMemoryAlign* ma = ctx->pMemAlign;
  // The result replaces the pool entry even when it is null, so no entry is left pointing at a
  // picture that was given up.
  for (int32_t i = 0; i < m_uiPoolSize[0]; ++i) {
    m_pSpatialPic[0][i] = ReallocPicture(ma, m_pSpatialPic[0][i], layer.iVideoWidth,
                                         layer.iVideoHeight, false, 0, false);
    if (m_pSpatialPic[0][i] == nullptr) return -1;
  }
  SRefList* refs = ctx->ppRefPicListExt[0];
  const int32_t feature = IsScreen() ? kFeatureModeScreenTop : 0;
  for (SPicture*& pic : refs->pRef) {
    if (pic == nullptr) continue;
    pic = ReallocPicture(ma, pic, layer.iVideoWidth, layer.iVideoHeight, true, feature,
                         param->iSubPelRefine > 1);
    if (pic == nullptr) return -1;
  }
  // The lists name pictures of the old size that have just been replaced. They are emptied, and
  // reconstruction starts again at the first buffer.
  refs->uiShortTermCount = 0;
  refs->uiLongRefCount = 0;
  std::fill(std::begin(refs->pShortTermList), std::end(refs->pShortTermList), nullptr);
  std::fill(std::begin(refs->pLongRefList), std::end(refs->pLongRefList), nullptr);
  refs->pNextRecBuffer = refs->pRef[0];
  // Has to follow both the new settings and the new pools: it computes the scaled sizes from the
  // actual size and takes pool pointers for the last pictures. Source and layer now have one size,
  // so no separate source-sized picture is made.
  if (ResetSourceSize(ctx, w, h) != 0) return -1;

  // Repeats the check on the live parameters, this time to keep its outcome. The slice and thread
  // counts are stored before the memory is requested again.
  if (GetMultipleThreadIdc(&ctx->sLogCtx, param, &max_slices, &cache_line, &cpu_flags) != 0) {
    return -1;
  }
  ctx->iMaxSliceCount = max_slices;
  ctx->iActiveThreadsNum = param->iMultipleThreadIdc;
  if (RequestMemoryForResolutionChange(ctx) != 0) return -1;
  return PikeRcInitLayers(ctx, param->iRCMode) != 0 ? -1 : 0;
}

// Adopts a new source size and rebuilds what depends on it. A size under 16 sets m_bInputRefused,
// whereas a failed allocation returns the same -1 without the flag.
int32_t CPikePreProcess::ResetSourceSize(SPikeEncoderContext* ctx, int32_t width, int32_t height) {
  SSourceRect& src = ctx->pSvcParam->sSourceRect;
  src.iLeft = src.iTop = 0;
  src.iWidth = width;
  src.iHeight = height;
  if (width < 16 || height < 16) {
    m_bInputRefused = true;
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogError,
                        "Don't support width(%d) or height(%d) which is less than 16 ", width,
                        height);
    return -1;
  }
  // Freed first because PrepareScaledPicture stores a new pointer over this one, or leaves it null
  // when the new source needs no scaling.
  if (m_pScaledPicture != nullptr) FreePicture(ctx->pMemAlign, &m_pScaledPicture);
  // The previous sources were made from another source size, so they are dropped as comparison
  // partners.
  ResetLastSpatialPictures(ctx);
  return PrepareScaledPicture(ctx, width, height);
}

int32_t CPikePreProcess::PrepareScaledPicture(SPikeEncoderContext* ctx, int32_t width,
                                              int32_t height) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  for (int32_t i = 0; i < param->iSpatialLayerNum; ++i) {
    const int64_t w = ActualWidth(param, i);
    const int64_t h = ActualHeight(param, i);
    // Fits the source into the layer with its aspect ratio kept. For 1280x720 into 640x480, 480 *
    // 1280 = 614400 exceeds 640 * 720 = 460800, so the width limits: 640 wide and 640 * 720 / 1280
    // = 360 high. The other 120 rows become padding.
    int64_t sw = h * width / height;
    int64_t sh = h;
    if (h * width > w * height) {
      sw = w;
      sh = w * height / width;
    }
    m_iScaledWidth[i] = static_cast<int32_t>(std::max<int64_t>(sw, 4));
    m_iScaledHeight[i] = static_cast<int32_t>(std::max<int64_t>(sh, 4));
  }
  const int32_t top = param->iSpatialLayerNum - 1;
  // A source that exceeds the top layer in either direction needs a place of its own to be scaled
  // from. In the other case it is copied straight into the pool picture and m_pScaledPicture stays
  // null, which BuildSpatialPictures takes as its sign.
  if (ActualWidth(param, top) < width || ActualHeight(param, top) < height) {
    m_pScaledPicture = AllocPicture(ctx->pMemAlign, width, height, false, 0, false);
    if (m_pScaledPicture == nullptr) return -1;
    // CopySourceToPicture writes no column past the source width, so clearing the margins once at
    // allocation is enough.
    ClearRightMargins(m_pScaledPicture);
  }
  return 0;
}

// Brings src to the target size in dst and pads the result to the coded size. Equal sizes without
// forced_copy leave dst alone and pad src in place, so the caller must then go on with src.
void CPikePreProcess::ScaleAndPadPicture(SPicture* src, SPicture* dst, int32_t src_w, int32_t src_h,
                                         int32_t target_w, int32_t target_h, int32_t padded_w,
                                         int32_t padded_h, bool forced_copy) {
  SPicture* target = dst;
  if (src_w == target_w && src_h == target_h) {
    if (!forced_copy) {
      target = src;
    } else {
      // Row by row, since the two pictures may have different strides.
      for (int32_t y = 0; y < target_h; ++y) {
        memcpy(dst->pData[0] + y * dst->iLineSize[0], src->pData[0] + y * src->iLineSize[0],
               target_w);
      }
      for (int32_t plane = 1; plane < 3; ++plane) {
        for (int32_t y = 0; y < target_h / 2; ++y) {
          memcpy(dst->pData[plane] + y * dst->iLineSize[plane],
                 src->pData[plane] + y * src->iLineSize[plane], target_w / 2);
        }
      }
    }
  } else if (m_pInterfaceVp != nullptr) {
    DudoZE::VpPixelMap from = PixelMapOf(src, src_w, src_h);
    DudoZE::VpPixelMap to = PixelMapOf(dst, target_w, target_h);
    m_pInterfaceVp->Process(DudoZE::VP_METHOD_DOWNSAMPLE, &from, &to);
  }
  PadPicture(target, target_w, target_h, padded_w, padded_h);
}

// Copies the caller's picture into dst, cropped to even sizes. Every check comes before the first
// write, so a refused picture leaves dst unchanged.
int32_t CPikePreProcess::CopySourceToPicture(SPikeEncoderContext* ctx, const SSourcePicture* pic,
                                             SPicture* dst) {
  const SSourceRect& src = ctx->pSvcParam->sSourceRect;
  if (pic->iColorFormat != videoFormatI420) return -1;
  // The smaller of picture and source rectangle, so neither the announced picture size nor the
  // rectangle can be exceeded by the row count or row length.
  const int32_t w = std::min(pic->iPicWidth, src.iWidth) & ~1;
  const int32_t h = std::min(pic->iPicHeight, src.iHeight) & ~1;
  // Refused rather than skipped: a skipped copy would code the previous picture as this one.
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > kMaxSourceSamples) return -1;
  // A stride shorter than the row would make rows overlap. The test also turns away negative
  // strides.
  if (pic->iStride[0] < w || pic->iStride[1] < w / 2 || pic->iStride[2] < w / 2) return -1;
  if (src.iLeft < 0 || src.iTop < 0 || src.iLeft >= w || src.iTop >= h) return -1;
  // The padding at the end fills up to the rectangle's size, so that size is bounded here along
  // with the copied one, and the next check makes sure that a row of it fits the stride of dst.
  if (static_cast<int64_t>(src.iWidth) * src.iHeight > kMaxSourceSamples) return -1;
  if (dst->iLineSize[0] < src.iWidth) return -1;
  for (int32_t i = 0; i < 3; ++i) {
    if (pic->pData[i] == nullptr) return -1;
  }
  // Widened to 64 bits because row times stride can pass the 32-bit range with a large stride from
  // the caller.
  const uint8_t* y_in =
      pic->pData[0] + static_cast<int64_t>(src.iTop) * pic->iStride[0] + src.iLeft;
  for (int32_t y = 0; y < h; ++y) {
    memcpy(dst->pData[0] + y * dst->iLineSize[0], y_in + static_cast<int64_t>(y) * pic->iStride[0],
           w);
  }
  for (int32_t plane = 1; plane < 3; ++plane) {
    // The crop offset is halved for chroma, which has half the columns and half the rows of luma.
    const uint8_t* in = pic->pData[plane] +
                        static_cast<int64_t>(src.iTop / 2) * pic->iStride[plane] + src.iLeft / 2;
    for (int32_t y = 0; y < h / 2; ++y) {
      memcpy(dst->pData[plane] + y * dst->iLineSize[plane],
             in + static_cast<int64_t>(y) * pic->iStride[plane], w / 2);
    }
  }
  // Fills the rest when the picture is smaller than the rectangle. BuildSpatialPictures first sets
  // the rectangle to the picture's even size, so on that path nothing is left to pad.
  PadPicture(dst, w, h, src.iWidth, src.iHeight);
  return 0;
}

// Builds the input of every layer for one frame and lists those to be coded in sSpatialIndexMap.
// It returns how many were listed, which may be fewer than the layers built, or -1 on failure;
// m_bInputRefused then tells refused input from other failures.
int32_t CPikePreProcess::BuildSpatialPictures(SPikeEncoderContext* ctx, const SSourcePicture* pic) {
  SPikeSvcCodingParam* param = ctx->pSvcParam;
  m_bInputRefused = false;
  const int32_t width = pic->iPicWidth & ~1;
  const int32_t height = pic->iPicHeight & ~1;
  if (!m_bInitDone) {
    if (m_pInterfaceVp != nullptr) {
      PikeDestroyVpInterface(m_pInterfaceVp, kVpInterfaceVersion);
      m_pInterfaceVp = nullptr;
      return -1;
    }
    void* vp = nullptr;
    if (PikeCreateVpInterface(&vp, kVpInterfaceVersion) != 0) return -1;
    m_pInterfaceVp = static_cast<DudoZE::IDudoZE*>(vp);
    // m_bInitDone is set only after this succeeds, so a failed first frame leaves the object
    // uninitialised for the next call.
    if (ResetSourceSize(ctx, width, height) != 0) return -1;
    iAvailableRefNum = param->iNumRefFrame;
    m_bInitDone = true;
  } else if (width != param->sSourceRect.iWidth || height != param->sSourceRect.iHeight) {
    if (ResetSourceSize(ctx, width, height) != 0) return -1;
  }
  if (m_pInterfaceVp == nullptr) return -1;

  // Analysis run ahead by the scene check belongs to one frame. A leftover flag could match the
  // same pool pointers after their pixels have been replaced.
  m_bVaaAhead = false;
  SVaaFrameInfo* vaa = ctx->pVaa;
  vaa->bSceneChangeFlag = false;
  vaa->bIdrPeriodFlag = false;
  const int32_t top = param->iSpatialLayerNum - 1;
  SLayerParamInternal& top_state = param->sLayerInternals[top];
  if (param->uiIntraPeriod != 0) {
    // The index counts from zero, so with a period of 30 the flag rises at index 29. A period of 0
    // means no periodic IDR.
    vaa->bIdrPeriodFlag = static_cast<uint32_t>(top_state.iCodingIndex) + 1 >= param->uiIntraPeriod;
    if (vaa->bIdrPeriodFlag) {
      PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogDebug,
                          "pSvcParam->uiIntraPeriod=%d, pCtx->pVaa->bIdrPeriodFlag=%d",
                          param->uiIntraPeriod, 1);
    }
  }

  SPicture* current = GetCurrentPicture(top);
  SPicture* copy_target = m_pScaledPicture != nullptr ? m_pScaledPicture : current;
  if (CopySourceToPicture(ctx, pic, copy_target) != 0) {
    m_bInputRefused = true;
    return -1;
  }
  if (param->bEnableDenoise) {
    // Works in place on the encoder's copy, so the caller's picture is not altered, and before
    // scaling, so that all layers are built from the denoised picture.
    DudoZE::VpPixelMap source = PixelMapOf(copy_target, width, height);
    m_pInterfaceVp->Process(DudoZE::VP_METHOD_DENOISE, &source, nullptr);
  }
  const int32_t padded_w = CodedSize(param->sSpatialLayers[top].iVideoWidth);
  const int32_t padded_h = CodedSize(param->sSpatialLayers[top].iVideoHeight);
  if (m_pScaledPicture != nullptr) {
    // The scaled picture exists only if the source exceeds the top layer, and the fitted size
    // never does. The sizes therefore differ here, and the result lands in current even without a
    // forced copy.
    ScaleAndPadPicture(m_pScaledPicture, current, width, height, m_iScaledWidth[top],
                       m_iScaledHeight[top], padded_w, padded_h, false);
  } else {
    // Source and destination are the same picture of equal size, so this call does nothing but pad
    // it to the coded size.
    ScaleAndPadPicture(current, current, width, height, width, height, padded_w, padded_h, false);
  }

  if (IsScreen()) {
    // The scroll and the reference choice describe one frame only.
    vaa->sScrollDetectInfo = DudoZE::VpScrollInfo();
    vaa->bScreenRefSelected = false;
  }
  // A frame already due as a periodic IDR needs no check. Screen content runs it on each other
  // frame, since it also chooses the reference there.
  if (param->bEnableSceneChangeDetect && !vaa->bIdrPeriodFlag) {
    if (IsScreen()) {
      vaa->eSceneChangeIdc = top_state.bEncCurFrmAsIdrFlag ? DudoZE::VP_SCENE_LARGE_CHANGE
                                                           : SceneChangeDetect(current, nullptr);
      vaa->bSceneChangeFlag = vaa->eSceneChangeIdc == DudoZE::VP_SCENE_LARGE_CHANGE;
    } else if (!top_state.bEncCurFrmAsIdrFlag &&
               (top_state.iCodingIndex & (param->uiGopSize - 1)) == 0) {
      SPicture* reference = m_pLastSpatialPicture[top][0];
      if (const SPicture* ltr = LtrReferenceForRecovery(ctx, top, 0)) {  // GOP start: level 0
        // A frame that recovers from loss will predict from a long-term reference, so the
        // comparison uses the source of that picture. When its source was not kept, the previous
        // picture is used.
        if (SPicture* source = LtrSourcePicture(top, ltr->iLongTermPicNum)) reference = source;
      }
      vaa->bSceneChangeFlag =
          SceneChangeDetect(current, reference) == DudoZE::VP_SCENE_LARGE_CHANGE;
    }
  }

  // A layer may run at a lower frame rate than the others. The table then marks the positions in
  // the GOP at which it has no frame.
  auto codes_frame = [param](int32_t layer) {
    const SLayerParamInternal& state = param->sLayerInternals[layer];
    return state.uiCodingIdx2TemporalId[state.iCodingIndex & (param->uiGopSize - 1)] !=
           kNoFrameAtCodingIdx;
  };
  int32_t coded = 0;
  for (int32_t i = 0; i <= top; ++i) coded += codes_frame(i) ? 1 : 0;
  // Layers are built from the top down but listed from the lowest up, so the map is filled from
  // its end. With three layers of which layer 1 skips, coded is 2: layer 2 takes entry 1 and layer
  // 0 entry 0.
  int32_t entry = coded - 1;
  if (codes_frame(top)) {
    ctx->sSpatialIndexMap[entry].pSrc = current;
    ctx->sSpatialIndexMap[entry].iDid = top;
    --entry;
  }
  // Set even if the top layer codes no frame now, because the loop below scales the next layer
  // from it.
  m_pLastSpatialPicture[top][1] = current;
  for (int32_t l = top - 1; l >= 0; --l) {
    SPicture* lower = GetCurrentPicture(l);
    const SSpatialLayerSetting& layer = param->sSpatialLayers[l];
    // Scales from the layer just built instead of the full source. The copy is forced because two
    // layers of equal size still need a picture each; padding in place would leave lower without
    // content.
    ScaleAndPadPicture(m_pLastSpatialPicture[l + 1][1], lower, m_iScaledWidth[l + 1],
                       m_iScaledHeight[l + 1], m_iScaledWidth[l], m_iScaledHeight[l],
                       CodedSize(layer.iVideoWidth), CodedSize(layer.iVideoHeight), true);
    if (codes_frame(l)) {
      ctx->sSpatialIndexMap[entry].pSrc = lower;
      ctx->sSpatialIndexMap[entry].iDid = l;
      --entry;
    }
    m_pLastSpatialPicture[l][1] = lower;
  }
  return coded;
}

// Files the picture just built once it has been coded, so that BuildSpatialPictures has a free one
// next time. It returns 0, or 1 when the level or pool layout is outside the range handled here.
int32_t CPikePreProcess::UpdateSourceList(SPikeEncoderContext* ctx, int32_t temporal,
                                          int32_t layer) {
  if (IsScreen()) {
    KeepScreenSources(ctx, temporal, layer);
    return 0;
  }
  std::swap(m_pLastSpatialPicture[layer][0], m_pLastSpatialPicture[layer][1]);
  const int32_t cur = m_uiCurIndex[layer];
  // Such a level has no reference entry of its own. With cur at 3, level 2 is the very entry being
  // built, so the picture stays there and the next frame overwrites it.
  if (temporal >= cur - 1 && ctx->pSvcParam->sLayerInternals[layer].iDecompositionStages != 0) {
    return 0;
  }
  if (temporal > 3 || cur >= 6) {
    // Also undoes the swap above, putting the pair back to its start state.
    ResetLastSpatialPictures(ctx);
    return 1;
  }
  // The source of a new long-term reference (the previous picture of this level) moves into
  // the long-term slot of its index; the slot's old picture is built over next.
  if (ctx->bTidPicIsLtr[layer][temporal]) {
    ctx->bTidPicIsLtr[layer][temporal] = false;
    // Done before the regular swap, while entry `temporal` still holds the previous picture. With
    // cur 4, level 0 and index 1, entries 0 and 5 swap, then 0 and 3: the old source rests in 5,
    // the new one in 0, and the picture from 5 is built over next.
    const int32_t slot = cur + ctx->pLtr[layer].iLtrIdxByTid[temporal];
    // The slot can lie past the end when AllocPicturePools cut the pool to its limit. The source
    // is then not kept, and LtrSourcePicture answers null for that index.
    if (slot < m_uiPoolSize[layer]) {
      std::swap(m_pSpatialPic[layer][temporal], m_pSpatialPic[layer][slot]);
    }
  }
  // The picture just built keeps its place as level `temporal`'s reference; the one it
  // replaces is built next.
  std::swap(m_pSpatialPic[layer][temporal], m_pSpatialPic[layer][cur - 1]);
  return 0;
}

// Finds the source picture behind a long-term reference, or null for screen content, a negative
// index or a slot outside the pool. Callers fall back to their usual reference on null.
SPicture* CPikePreProcess::LtrSourcePicture(int32_t layer, int32_t index) const {
  const int32_t i = m_uiCurIndex[layer] + index;
  return !IsScreen() && index >= 0 && i < m_uiPoolSize[layer] ? m_pSpatialPic[layer][i] : nullptr;
}

namespace {

// The library's view of the encoder's analysis arrays.
DudoZE::VpVaaResult VaaResultOf(SVaaFrameInfo* vaa) {
  const SVaaCalcInfo& info = vaa->sVaaCalcInfo;
  DudoZE::VpVaaResult r;
  r.sad8x8 = reinterpret_cast<int32_t*>(info.sad8x8);
  r.pSsd16x16 = info.pSsd16x16;
  r.pSum16x16 = info.pSum16x16;
  r.pSumOfSquare16x16 = info.pSumOfSquare16x16;
  r.pSumOfDiff8x8 = reinterpret_cast<int32_t*>(info.pSumOfDiff8x8);
  r.pMad8x8 = reinterpret_cast<uint8_t*>(info.pMad8x8);
  r.pLambdaFactor = vaa->sAdaptiveQuantParam.pLambdaFactor;
  r.pDeltaQp = vaa->sAdaptiveQuantParam.pDeltaQp;
  r.pIntraSad8x8 = reinterpret_cast<int32_t*>(info.pIntraSad8x8);
  r.intrasad8x8 = info.intrasad8x8;
  r.pMbtreeQp = vaa->sAdaptiveQuantParam.pMbtreeQp;
  return r;
}

// Pool entry of the analysis reference by decomposition stages and GOP position.
constexpr uint8_t kAnalysisReference[4][8] = {{0, 0, 0, 0, 0, 0, 0, 0},
                                              {0, 0, 0, 0, 0, 0, 0, 0},
                                              {0, 0, 0, 1, 0, 0, 0, 0},
                                              {0, 0, 0, 2, 0, 1, 1, 2}};

}  // namespace

// Fills the four 8x8 SADs of each macroblock for screen content, against the reference that
// SceneChangeDetect chose. It does the job that the library's analysis does for video.
void CPikePreProcess::ScreenSad8x8(SPikeEncoderContext* ctx, int32_t did) {
  SVaaFrameInfo* vaa = ctx->pVaa;
  int32_t(*sads)[4] = vaa != nullptr ? vaa->sVaaCalcInfo.sad8x8 : nullptr;
  if (sads == nullptr) return;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t mb_w = CodedSize(param->sSpatialLayers[did].iVideoWidth) / 16;
  const int32_t mb_h = CodedSize(param->sSpatialLayers[did].iVideoHeight) / 16;
  const SPicture* cur = GetCurrentPicture(did);
  const SPicture* ref = vaa->bScreenRefSelected ? vaa->sScreenRef.pPicture : nullptr;
  if (ctx->eSliceType != P_SLICE || cur == nullptr || ref == nullptr) {
    memset(sads, 0, sizeof(*sads) * mb_w * mb_h);  // equal SADs: P 16x16 only
    return;
  }
  const int32_t cs = cur->iLineSize[0];
  const int32_t rs = ref->iLineSize[0];
  for (int32_t y = 0; y < mb_h; ++y) {
    for (int32_t x = 0; x < mb_w; ++x) {
      uint32_t out[4];
      // 16 * (y * stride + x) is the top left pixel of macroblock (x, y). Each picture needs its
      // own stride.
      ctx->pFuncList->pfSad8x8Quads(cur->pData[0] + 16 * (y * cs + x), cs,
                                    ref->pData[0] + 16 * (y * rs + x), rs, out);
      for (int32_t q = 0; q < 4; ++q) sads[y * mb_w + x][q] = static_cast<int32_t>(out[q]);
    }
  }
}

// Compares every input that decides the outcome of an analysis. Pictures are compared by pointer,
// not content, so a match means something only within one frame.
bool CPikePreProcess::SVaaCall::Same(const SVaaCall& o) const {
  return pCurrent == o.pCurrent && pReference == o.pReference && iWidth == o.iWidth &&
         iHeight == o.iHeight && iCalcVariance == o.iCalcVariance &&
         iCalcBackground == o.iCalcBackground;
}

// Works out what the analysis of a layer would compare, without running it. The scene check and
// AnalyseSpatialPicture both ask here, and so their answers can be matched. False means there is
// nothing to analyse or no picture to do it with.
bool CPikePreProcess::VaaCallOf(const SPikeEncoderContext* ctx, int32_t did, int32_t temporal,
                                int32_t slice_type, SVaaCall* call) const {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const bool aq = param->bEnableAdaptiveQuant;
  const bool background = param->bEnableBackgroundDetection;
  if (IsScreen() || m_pInterfaceVp == nullptr || (!aq && !background && param->bSkipVaaAnalysis)) {
    return false;
  }
  const SLayerParamInternal& state = param->sLayerInternals[did];
  // Clamped because it picks a row of a table that has four; the mask by 7 does the same for the
  // columns.
  const int32_t stages = std::clamp(state.iDecompositionStages, 0, 3);
  const int32_t r = kAnalysisReference[stages][state.iCodingIndex & (param->uiGopSize - 1) & 7];
  call->pCurrent = GetCurrentPicture(did);
  call->pReference = m_pSpatialPic[did][r];
  // A frame answering a recovery request is analysed against its long-term reference's source.
  if (const SPicture* ltr = LtrReferenceForRecovery(ctx, did, temporal)) {
    if (SPicture* source = LtrSourcePicture(did, ltr->iLongTermPicNum)) call->pReference = source;
  }
  call->iWidth = CodedSize(param->sSpatialLayers[did].iVideoWidth);
  call->iHeight = CodedSize(param->sSpatialLayers[did].iVideoHeight);
  // Rate control reads the variance of I frames for their complexity.
  call->iCalcVariance = aq || (param->iRCMode >= RC_BITRATE_MODE && slice_type == I_SLICE);
  call->iCalcBackground = background && slice_type == P_SLICE ? 1 : 0;
  return call->pCurrent != nullptr && call->pReference != nullptr;
}

// Set hands over the options and the result arrays, and Process then fills those arrays, so the
// order matters. True means that both steps succeeded.
bool CPikePreProcess::RunVaa(const SVaaCall& call, DudoZE::VpVaaResult* result) {
  DudoZE::VpPixelMap cur = PixelMapOf(call.pCurrent, call.iWidth, call.iHeight);
  DudoZE::VpPixelMap ref = PixelMapOf(call.pReference, call.iWidth, call.iHeight);
  DudoZE::VpVaaParam vaa_param;
  vaa_param.iCalcVariance = call.iCalcVariance;
  vaa_param.iCalcBackground = call.iCalcBackground;
  vaa_param.pResult = result;
  return m_pInterfaceVp->Set(DudoZE::VP_METHOD_VAA, &vaa_param) == 0 &&
         m_pInterfaceVp->Process(DudoZE::VP_METHOD_VAA, &cur, &ref) == 0;
}

// Runs the analysis that belongs to one layer's frame: the block sums first, then background
// detection and adaptive quantization, which both read those sums. The slice type and temporal
// level in the context must be settled beforehand.
void CPikePreProcess::AnalyseSpatialPicture(SPikeEncoderContext* ctx, int32_t did) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const bool aq = param->bEnableAdaptiveQuant;
  const bool background = param->bEnableBackgroundDetection;
  const bool ahead = m_bVaaAhead;
  // The result arrays are shared by all layers, so results computed ahead hold for the first call
  // only. Analysing another layer overwrites them.
  m_bVaaAhead = false;
  m_bVaaReused = false;
  if (ctx->pVaa != nullptr) {
    // Cleared first so that a frame without background detection does not find the planes of an
    // earlier one.
    ctx->pVaa->sBackgroundPictures[0] = {};
    ctx->pVaa->sBackgroundPictures[1] = {};
  }
  if (IsScreen()) {
    ScreenSad8x8(ctx, did);
    return;
  }
  SVaaCall call;
  if (!VaaCallOf(ctx, did, ctx->uiTemporalId, ctx->eSliceType, &call)) return;
  SPicture* current = call.pCurrent;
  SPicture* reference = call.pReference;
  const int32_t w = call.iWidth;
  const int32_t h = call.iHeight;
  DudoZE::VpPixelMap cur = PixelMapOf(current, w, h);
  DudoZE::VpPixelMap ref = PixelMapOf(reference, w, h);
  SVaaFrameInfo* vaa = ctx->pVaa;
  const bool background_needed = call.iCalcBackground != 0;
  DudoZE::VpVaaResult result = VaaResultOf(vaa);
  m_bVaaReused = ahead && call.Same(m_sVaaAhead);
  if (!m_bVaaReused && !RunVaa(call, &result)) return;
  if (background_needed) {
    vaa->sBackgroundPictures[0] = PlanesOf(reference);
    vaa->sBackgroundPictures[1] = PlanesOf(current);
    DudoZE::VpBackgroundParam bg;
    bg.pBackgroundMbFlag = vaa->pVaaBackgroundMbFlag;
    bg.pCalcRes = &result;
    m_pInterfaceVp->Set(DudoZE::VP_METHOD_BACKGROUND_DETECTION, &bg);
    m_pInterfaceVp->Process(DudoZE::VP_METHOD_BACKGROUND_DETECTION, &cur, &ref);
  } else if (background && vaa->pVaaBackgroundMbFlag != nullptr) {
    // Marks from an earlier P frame must not survive, because AnalyseFrameComplexity hands the
    // same array to the library.
    memset(vaa->pVaaBackgroundMbFlag, 0, static_cast<size_t>(w / 16) * (h / 16));
  }
  if (aq) {
    DudoZE::VpAdaptiveQuantParam aq_param;
    aq_param.pCalcResult = &result;
    aq_param.pMotionTextureUnit =
        static_cast<DudoZE::VpMotionTextureUnit*>(vaa->sAdaptiveQuantParam.pMotionTextureUnit);
    m_pInterfaceVp->Set(DudoZE::VP_METHOD_ADAPTIVE_QUANT, &aq_param);
    if (m_pInterfaceVp->Process(DudoZE::VP_METHOD_ADAPTIVE_QUANT, &cur, &ref) == 0 &&
        m_pInterfaceVp->Get(DudoZE::VP_METHOD_ADAPTIVE_QUANT, &aq_param) == 0) {
      // Taken over only if the run succeeded; the per-block values went into pVaa directly through
      // the result pointers.
      vaa->sAdaptiveQuantParam.fMeanDeltaQp = aq_param.fMeanDeltaQp;
    }
  }
}

// Gives the rate control a complexity for the frame and for each group of macroblocks. For video
// it reads the sums left by AnalyseSpatialPicture, so that must have run for the same layer and
// frame.
void CPikePreProcess::AnalyseFrameComplexity(SPikeEncoderContext* ctx, int32_t did) {
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  SPikeSvcRc& rc = ctx->pPikeSvcRc[did];
  SVaaFrameInfo* vaa = ctx->pVaa;
  if (m_pInterfaceVp == nullptr || rc.pGomCmplx == nullptr || vaa == nullptr) return;
  const int32_t w = CodedSize(param->sSpatialLayers[did].iVideoWidth);
  const int32_t h = CodedSize(param->sSpatialLayers[did].iVideoHeight);
  const bool intra = ctx->eSliceType == I_SLICE;
  SPicture* current = GetCurrentPicture(did);
  SPicture* reference = !intra && ctx->iNumRef0 > 0 ? ctx->pRefList0[0] : nullptr;
  // A negative count would turn into a huge size in memset, hence the floor of zero.
  const size_t gom_bytes = sizeof(int32_t) * std::max(rc.iGomCount, 0);
  if (IsScreen()) {
    memset(rc.pGomCmplx, 0, gom_bytes);
    memset(rc.pGomCmplxA, 0, gom_bytes);
    if (current == nullptr || (!intra && reference == nullptr)) return;
    DudoZE::VpComplexityScreenParam screen;
    // Converts macroblocks per group into rows: at a width of 1280 a row has 80, so a group of 160
    // is 2 rows. The inner floor avoids a division by zero and the outer one keeps at least one
    // row.
    screen.iGomRowsNum = std::max(1, rc.iNumMbInEachGom / std::max(1, w >> 4));
    screen.pGomComplexity = rc.pGomCmplx;
    screen.iIdrFlag = intra ? 1 : 0;
    screen.sScrollResult = vaa->sScrollDetectInfo;
    DudoZE::VpPixelMap cur = PixelMapOf(current, w, h);
    DudoZE::VpPixelMap ref = PixelMapOf(intra ? current : reference, w, h);
    if (m_pInterfaceVp->Set(DudoZE::VP_METHOD_COMPLEXITY_ANALYSIS_SCREEN, &screen) == 0 &&
        m_pInterfaceVp->Process(DudoZE::VP_METHOD_COMPLEXITY_ANALYSIS_SCREEN, &cur, &ref) == 0 &&
        m_pInterfaceVp->Get(DudoZE::VP_METHOD_COMPLEXITY_ANALYSIS_SCREEN, &screen) == 0) {
      vaa->iFrameComplexityScreen = screen.iFrameComplexity;
    }
    return;
  }
  // Without the analysis there are no sums to read, so the group arrays are left as they are.
  if (param->bSkipVaaAnalysis || current == nullptr) return;
  // Groups by SAD against the reference for P frames, by variance for I frames.
  int32_t mode;
  if (param->iRCMode == RC_QUALITY_MODE && !intra) {
    mode = DudoZE::VP_COMPLEXITY_GROUP_SAD;
  } else if (param->iRCMode == RC_BITRATE_MODE || param->iRCMode == RC_TIMESTAMP_MODE) {
    mode = intra ? DudoZE::VP_COMPLEXITY_GROUP_VARIANCE : DudoZE::VP_COMPLEXITY_GROUP_SAD;
  } else {
    return;
  }
  memset(rc.pGomCmplx, 0, gom_bytes);
  memset(rc.pGomCmplxA, 0, gom_bytes);
  DudoZE::VpVaaResult result = VaaResultOf(vaa);
  DudoZE::VpComplexityParam complexity;
  complexity.iComplexityAnalysisMode = mode;
  // Background marks have a meaning for P frames only, where the picture was compared with
  // another.
  complexity.iCalcBgd = !intra && param->bEnableBackgroundDetection ? 1 : 0;
  complexity.iMbNumInGom = rc.iNumMbInEachGom;
  complexity.pGomComplexity = rc.pGomCmplx;
  complexity.pGomForegroundBlockNum = rc.pGomCmplxA;
  complexity.pBackgroundMbFlag = vaa->pVaaBackgroundMbFlag;
  complexity.uiRefMbType = reference != nullptr ? reference->uiRefMbType : nullptr;
  complexity.pCalcResult = &result;
  DudoZE::VpPixelMap cur = PixelMapOf(current, w, h);
  if (m_pInterfaceVp->Set(DudoZE::VP_METHOD_COMPLEXITY_ANALYSIS, &complexity) == 0 &&
      m_pInterfaceVp->Process(DudoZE::VP_METHOD_COMPLEXITY_ANALYSIS, &cur, &cur) == 0 &&
      m_pInterfaceVp->Get(DudoZE::VP_METHOD_COMPLEXITY_ANALYSIS, &complexity) == 0) {
    vaa->iFrameComplexity = complexity.iFrameComplexity;
  }
}

// Compares the top layer's picture with an earlier source and returns the library's verdict. A
// missing picture or a failed step gives 0.
int32_t CPikePreProcessVideo::SceneChangeDetect(SPicture* current, SPicture* reference) {
  if (m_pInterfaceVp == nullptr || current == nullptr || reference == nullptr) return 0;
  SPikeEncoderContext* ctx = m_pEncCtx;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const int32_t top = param->iSpatialLayerNum - 1;
  const int32_t w = param->sSpatialLayers[top].iVideoWidth;
  const int32_t h = param->sSpatialLayers[top].iVideoHeight;
  // When the top layer's P analysis compares the same pair (one stride for both, as the check
  // reads them), it runs now and the check counts its SADs: one pass over the two pictures.
  DudoZE::VpSceneChangeResult given;
  SVaaCall call;
  // Asks for level 0 because video is checked at GOP starts. With a single temporal level, pool
  // entry 0 is the previous picture and the pairs match; otherwise the check goes on without the
  // SADs.
  if (VaaCallOf(ctx, top, 0, P_SLICE, &call) && call.pCurrent == current &&
      call.pReference == reference && current->iLineSize[0] == reference->iLineSize[0]) {
    DudoZE::VpVaaResult result = VaaResultOf(ctx->pVaa);
    if (RunVaa(call, &result)) {
      m_sVaaAhead = call;
      m_bVaaAhead = true;
      given.pSad8x8 = result.sad8x8;
      // The SADs are stored per macroblock of the coded width, so the check needs this row length
      // to find a block: 1280 / 16 = 80.
      given.iSadMbWidth = call.iWidth / 16;
    }
  }
  DudoZE::VpPixelMap cur = PixelMapOf(current, w, h);
  DudoZE::VpPixelMap ref = PixelMapOf(reference, w, h);
  if (m_pInterfaceVp->Set(DudoZE::VP_METHOD_SCENE_CHANGE_VIDEO, &given) != 0 ||
      m_pInterfaceVp->Process(DudoZE::VP_METHOD_SCENE_CHANGE_VIDEO, &cur, &ref) != 0) {
    return 0;
  }
  DudoZE::VpSceneChangeResult result;
  m_pInterfaceVp->Get(DudoZE::VP_METHOD_SCENE_CHANGE_VIDEO, &result);
  return result.eSceneChangeIdc;
}

namespace {

// Clears a picture's reference attributes (it no longer stands for a reference).
void ResetReferenceAttributes(SPicture* pic) {
  pic->iPoc = -1;
  pic->iFrameNum = -1;
  pic->uiSpatialId = 0xFF;
  pic->uiRecieveConfirmed = 2;
  pic->uiTemporalId = 0xFF;
  pic->iMarkFrameNum = -1;
  pic->iLongTermPicNum = -1;
  // This flag alone takes the picture out of the candidate search in both modes; the other fields
  // keep old numbers from matching by chance.
  pic->bUsedAsRef = false;
  pic->bIsLongRef = false;
}

}  // namespace

// Tells whether a candidate replaces the best so far. A winner of cost 1000 sets lo to 800 and hi
// to 1100: one with the wanted long-term index then wins below 1100, another needs less than 800,
// or up to 1100 with a lower average QP. A loser changes nothing.
bool SScreenRefHysteresis::Offer(int64_t cost, bool same_key, int32_t tie_break) {
  const bool wins = same_key ? cost < hi : (cost < lo || (cost <= hi && tie_break < tie));
  if (wins) {
    lo = static_cast<int64_t>(0.8 * static_cast<double>(cost));
    hi = static_cast<int64_t>(1.1 * static_cast<double>(cost));
    tie = tie_break;
  }
  return wins;
}

// One percent of the 8x8 blocks of the picture. SceneChangeDetect stops its search when no more
// blocks than this have moved.
int64_t ScreenSceneBlockThreshold(int32_t width, int32_t height) {
  // The block count first: 0.01f x 240 rounds down in single precision, so 1920x1080 would give
  // 323 blocks instead of 324.
  const float blocks = static_cast<float>(int64_t{width / 8} * (height / 8));
  return static_cast<int64_t>(0.01f * blocks);
}

// Chooses the reference for a screen frame; the second argument is not used. Success returns
// VP_SCENE_SIMILAR and stores the choice in pVaa. Wherever no reference can be chosen it reports a
// large change, which the caller treats as a new scene.
int32_t CPikePreProcessScreen::SceneChangeDetect(SPicture* current, SPicture*) {
  SPikeEncoderContext* ctx = m_pEncCtx;
  if (current == nullptr || ctx == nullptr || ctx->pVaa == nullptr || m_pInterfaceVp == nullptr ||
      ctx->pSvcParam->iSpatialLayerNum != 1) {
    return DudoZE::VP_SCENE_LARGE_CHANGE;
  }
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  const SLayerParamInternal& state = param->sLayerInternals[0];
  const int32_t tid = state.uiCodingIdx2TemporalId[state.iCodingIndex & (param->uiGopSize - 1)];
  if (tid == kNoFrameAtCodingIdx || tid >= MAX_TEMPORAL_LAYER_NUM) {
    return DudoZE::VP_SCENE_LARGE_CHANGE;
  }
  // The long-term index now assigned to this temporal level. Candidates that carry it get the
  // easier terms in Offer.
  const int32_t key = ctx->pLtr != nullptr ? ctx->pLtr[0].iLtrIdxByTid[tid] : -1;
  SVaaFrameInfo* vaa = ctx->pVaa;

  SCandidate list[kMaxSpatialPicPool];
  int32_t count = 0;
  int32_t scene = 0;
  if (param->bEnableLongTermReference && param->bIsLosslessLink && !param->bEncInitiativeLTR) {
    count = CollectLtrCandidates(tid, key, list, &scene);
  } else {
    // Every index is bounded by the pool: the available count may exceed what it holds.
    for (int32_t j = std::min<int32_t>(iAvailableRefNum, m_uiPoolSize[0] - 1); j >= 1; --j) {
      SPicture* pic = m_pSpatialPic[0][j];
      // Entry 0 is the picture being built, so the search ends at 1. A candidate of a higher
      // temporal level is left out, since a lower level must not depend on it.
      if (pic != nullptr && pic->bUsedAsRef && pic->uiTemporalId <= tid) list[count++] = {pic, j};
    }
  }
  if (count == 0) {
    PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogError,
                        "SceneChangeDetect() iAvailableRefNum=0 but not I.");
    return DudoZE::VP_SCENE_LARGE_CHANGE;
  }
  const int32_t width = current->iWidthInPixel;
  const int32_t height = current->iHeightInPixel;
  const int64_t threshold = ScreenSceneBlockThreshold(width, height);
  SScreenRefHysteresis best;
  SScreenRefHysteresis best_scene;
  SScreenRefChoice chosen;
  SScreenRefChoice chosen_scene;
  for (int32_t i = 0; i < count; ++i) {
    SPicture* candidate = list[i].pPicture;
    DudoZE::VpPixelMap cur = PixelMapOf(current, width, height);
    DudoZE::VpPixelMap ref = PixelMapOf(candidate, width, height);
    // The scroll is measured once, against the first candidate, and used for all of them.
    // CollectLtrCandidates puts the one with the matching index first.
    if (i == 0) {
      DudoZE::VpScrollInfo scroll;
      vaa->sScrollDetectInfo = scroll;
      if (m_pInterfaceVp->Set(DudoZE::VP_METHOD_SCROLL_DETECTION, &scroll) == 0 &&
          m_pInterfaceVp->Process(DudoZE::VP_METHOD_SCROLL_DETECTION, &cur, &ref) == 0 &&
          m_pInterfaceVp->Get(DudoZE::VP_METHOD_SCROLL_DETECTION, &scroll) == 0) {
        vaa->sScrollDetectInfo = scroll;
      }
    }
    // Each candidate has its own block map, so the marks of the chosen one are not overwritten by
    // later comparisons. Candidates beyond the number of maps are skipped.
    uint8_t* blocks = i < MAX_REF_PIC_COUNT ? vaa->pVaaBlockStaticIdc[i] : nullptr;
    DudoZE::VpSceneChangeResult result;
    result.pStaticBlockIdc = blocks;
    result.sScrollResult = vaa->sScrollDetectInfo;  // marks blocks found at the scrolled place
    if (blocks == nullptr ||
        m_pInterfaceVp->Set(DudoZE::VP_METHOD_SCENE_CHANGE_SCREEN, &result) != 0 ||
        m_pInterfaceVp->Process(DudoZE::VP_METHOD_SCENE_CHANGE_SCREEN, &cur, &ref) != 0 ||
        m_pInterfaceVp->Get(DudoZE::VP_METHOD_SCENE_CHANGE_SCREEN, &result) != 0) {
      continue;  // a failed comparison skips the candidate
    }
    const bool same_key = candidate->iLongTermPicNum == key;
    if (best.Offer(result.iFrameComplexity, same_key, candidate->iFrameAverageQp)) {
      chosen = {candidate, list[i].iPoolIndex, blocks};
    }
    // A second contest among scene pictures alone, with its own bounds, so the best of them is
    // known even when another candidate wins overall.
    if (candidate->bIsSceneLTR &&
        best_scene.Offer(result.iFrameComplexity, same_key, candidate->iFrameAverageQp)) {
      chosen_scene = {candidate, list[i].iPoolIndex, blocks};
    }
    // The picture has hardly changed from this candidate, so comparing more would cost time for
    // little gain. At 1920x1080 the limit is 324 blocks.
    if (result.iMotionBlockNum <= threshold) break;
  }
  // Without one successful comparison there is no reference to choose.
  if (chosen.pPicture == nullptr) return DudoZE::VP_SCENE_LARGE_CHANGE;
  PikeCommon::PikeLog(LogOf(&ctx->sLogCtx), PikeCommon::kPikeLogDebug,
                      "iVaaFrameSceneChangeIdc = %d,codingIdx = %d", 0, state.iCodingIndex);
  vaa->sScreenRef = chosen;
  if (scene > 0) vaa->sScreenSceneLtr = chosen_scene;
  vaa->iScreenRefFrameNum = chosen.pPicture->iFrameNum;
  // Set last, after the choice is complete: ScreenSad8x8 trusts sScreenRef only when this flag is
  // up.
  vaa->bScreenRefSelected = true;
  return DudoZE::VP_SCENE_SIMILAR;
}

// Lists the long-term sources that a frame of level tid may use, with the one whose index equals
// key in front. The count of scene pictures among them goes to scene.
int32_t CPikePreProcessScreen::CollectLtrCandidates(int32_t tid, int32_t key, SCandidate* list,
                                                    int32_t* scene) const {
  *scene = 0;
  if (iAvailableRefNum <= 0) return 0;
  // Entry 0 is kept for the candidate with the matching key.
  list[0] = {nullptr, -1};
  // Up to 16 pool entries can follow the reserved one, which just fits the 17 places of the
  // caller's list.
  int32_t count = 1;
  for (int32_t i = std::min<int32_t>(iAvailableRefNum, m_uiPoolSize[0] - 1); i >= 1; --i) {
    SPicture* pic = m_pSpatialPic[0][i];
    if (pic == nullptr || !pic->bUsedAsRef || !pic->bIsLongRef) continue;
    // Scene pictures are allowed at any level. Others must be of a lower level than the frame,
    // except that level 0 may refer to level 0.
    if (!(pic->bIsSceneLTR || pic->uiTemporalId < tid || (pic->uiTemporalId == 0 && tid == 0))) {
      continue;
    }
    if (pic->iLongTermPicNum == key) {
      list[0] = {pic, i};
    } else {
      list[count++] = {pic, i};
    }
    *scene += pic->bIsSceneLTR ? 1 : 0;
  }
  if (list[0].pPicture == nullptr) {
    // No candidate had the key, so the others move down over the reserved place. With no
    // candidates at all, nothing is copied and the count becomes 0.
    std::copy(list + 1, list + count, list);
    --count;
  }
  return count;
}

// Returns the chosen source and its long-term index. A source that is not long-term also yields
// -1, so callers have to test the picture for null. Ask before UpdateSourceList runs: it moves
// pool entries, and the stored index would name another picture.
int32_t CPikePreProcessScreen::GetScreenRefPicture(int32_t rank, bool long_term,
                                                   SPicture** out) const {
  *out = nullptr;
  const SVaaFrameInfo* vaa = m_pEncCtx->pVaa;
  if (vaa == nullptr || rank != 0) return -1;
  const int32_t index = long_term ? vaa->sScreenSceneLtr.iPoolIndex : vaa->sScreenRef.iPoolIndex;
  if (index < 0 || index >= m_uiPoolSize[0] || m_pSpatialPic[0][index] == nullptr) return -1;
  *out = m_pSpatialPic[0][index];
  return (*out)->iLongTermPicNum;
}

// Marks the static blocks between two given pictures in blocks. The comparison's other findings
// are not passed on, and the return value is the library's status.
int32_t CPikePreProcessScreen::CompareScreenPictures(uint8_t* blocks, SPicture* ref,
                                                     SPicture* pic) {
  if (m_pInterfaceVp == nullptr || ref == nullptr || pic == nullptr) {
    return DudoZE::VP_RET_INVALID_PARAM;
  }
  DudoZE::VpSceneChangeResult result;
  result.pStaticBlockIdc = blocks;
  DudoZE::VpPixelMap cur = PixelMapOf(pic, pic->iWidthInPixel, pic->iHeightInPixel);
  DudoZE::VpPixelMap reference = PixelMapOf(ref, ref->iWidthInPixel, ref->iHeightInPixel);
  m_pInterfaceVp->Set(DudoZE::VP_METHOD_SCENE_CHANGE_SCREEN, &result);
  const int32_t ret =
      m_pInterfaceVp->Process(DudoZE::VP_METHOD_SCENE_CHANGE_SCREEN, &cur, &reference);
  if (ret == 0) m_pInterfaceVp->Get(DudoZE::VP_METHOD_SCENE_CHANGE_SCREEN, &result);
  return ret;
}

// Keeps the pool in step with the long-term list: entry 1 + i belongs to slot i. Sources whose
// slot no longer holds a long-term reference are released before the coded picture moves in.
void CPikePreProcessScreen::ReleaseUnusedScreenRefs(int32_t layer, int32_t position,
                                                    SPicture* const* refs) {
  const int32_t last = m_uiPoolSize[layer] - 1;
  for (int32_t i = 0; i < 16 && 1 + i <= last; ++i) {
    SPicture* pic = m_pSpatialPic[layer][1 + i];
    const bool kept = refs[i] != nullptr && refs[i]->bUsedAsRef && refs[i]->bIsLongRef;
    if (pic != nullptr && !kept) ResetReferenceAttributes(pic);
  }
  if (position >= 0 && 1 + position <= last) {
    // The coded source goes to its slot and the slot's old picture comes to entry 0. For position
    // 2 that is a swap of entries 0 and 3.
    std::swap(m_pSpatialPic[layer][0], m_pSpatialPic[layer][1 + position]);
  }
  // Any slot may be filled, so the whole pool is searched from now on and bUsedAsRef sorts out the
  // empty ones.
  iAvailableRefNum = last;
  // Entry 0 is built over next, so it must not carry the marks of the reference it was. If no swap
  // took place, this drops the coded picture.
  if (m_pSpatialPic[layer][0] != nullptr) ResetReferenceAttributes(m_pSpatialPic[layer][0]);
}

// Records which reference was prepared, even when no index is built for lack of a record or
// storage. The index goes into the storage of the reference itself.
void CPikePreProcessScreen::PrepareScreenReference(SPikeEncoderContext* ctx, SPicture* ref) {
  m_iPreparedRefFrameNum = ref->iFrameNum;
  const SFeatureSearchPreparation* record =
      ctx->pCurDq != nullptr ? ctx->pCurDq->pFeatureSearchPreparation : nullptr;
  if (record == nullptr || ref->pScreenBlockFeatureStorage == nullptr) return;
  BuildBlockFeatureIndex(ctx->pFuncList, ref, record->pFeatureOfBlock,
                         ref->pScreenBlockFeatureStorage);
}

// Orders the pool without lossless long-term references. A picture that is not a reference stays
// at entry 0 and is built over, with the other entries untouched.
void CPikePreProcessScreen::UpdateScreenSourceList(const SPicture* coded, int32_t layer,
                                                   int32_t position) {
  SPicture** pool = m_pSpatialPic[layer];
  const int32_t last = m_uiPoolSize[layer] - 1;
  if (coded->bUsedAsRef || coded->bIsLongRef) {
    if (coded->iPictureType == P_SLICE && coded->uiTemporalId > 0) {
      // The inner maximum keeps the upper bound from falling below the lower one, as std::clamp
      // requires. With a one-picture pool the loop below then does nothing.
      const int32_t p = std::clamp(position, 1, std::max(last, 1));
      // Rotates entries 0 to p. For p = 2, the order A B C becomes C A B: the coded source A is
      // now the newest reference and C, the oldest, is built over next.
      for (int32_t i = p; i >= 1 && i <= last; --i) std::swap(pool[i], pool[i - 1]);
      iAvailableRefNum = std::min(p, last);
    } else if (last >= 1) {
      std::swap(pool[0], pool[1]);
      for (int32_t i = 2; i <= std::min(4, last); ++i) {
        if (pool[i] != nullptr) ResetReferenceAttributes(pool[i]);
      }
      iAvailableRefNum = 1;
    }
  }
  if (pool[0] != nullptr) ResetReferenceAttributes(pool[0]);
}

// Runs after coding, because the frame numbers and the average QP come from the finished
// reconstruction. SceneChangeDetect later judges the source by these values without needing the
// reconstruction.
void CPikePreProcessScreen::KeepScreenSources(SPikeEncoderContext* ctx, int32_t temporal,
                                              int32_t layer) {
  // The source picture takes the reference attributes of its reconstruction.
  SPicture* coded = GetCurrentPicture(layer);
  const SPicture* recon = ctx->pReconPic;
  if (coded == nullptr || recon == nullptr) return;
  coded->iPictureType = ctx->eSliceType;
  coded->iFrameNum = recon->iFrameNum;
  coded->iMarkFrameNum = recon->iMarkFrameNum;
  coded->iLongTermPicNum = recon->iLongTermPicNum;
  // A frame whose NAL unit is not a reference is not offered as a candidate either, which keeps
  // source and reconstruction in agreement.
  coded->bUsedAsRef = ctx->eNalRefIdc != 0;
  coded->bIsLongRef = recon->bIsLongRef;
  coded->bIsSceneLTR = recon->bIsSceneLTR;
  coded->uiTemporalId = static_cast<uint8_t>(temporal);
  coded->uiSpatialId = static_cast<uint8_t>(layer);
  coded->iFrameAverageQp = recon->iFrameAverageQp;
  const SPikeSvcCodingParam* param = ctx->pSvcParam;
  // With lossless long-term references pool entry 1 + i keeps the source of long-term slot i.
  const SRefList* list = ctx->ppRefPicListExt[layer];
  if (param->bEnableLongTermReference && param->bIsLosslessLink && !param->bEncInitiativeLTR &&
      coded->bIsLongRef && list != nullptr) {
    ReleaseUnusedScreenRefs(layer, coded->iLongTermPicNum, list->pLongRefList);
    return;
  }
  // The temporal level serves as the position, so a frame of level 2 rotates the first three
  // entries. This path also takes frames that are not long-term in the lossless mode.
  UpdateScreenSourceList(coded, layer, temporal);
}

}  // namespace PikeEnc
