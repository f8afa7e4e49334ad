/*
 * Builds, rebuilds and frees padded picture records, and fills the half-pel planes of reference
 * pictures. AllocPicture makes an empty record and hands it to ReallocPicture, which drops old
 * buffers, resets the fields and allocates anew. Each block is stored in the record as soon as it
 * exists, so when a later allocation fails FreePicture can release the partial set; null pointers
 * mark what was not allocated. ExpandRefPicSubPel runs later and needs the luma plane and its
 * margin filled first.
 */
#include "codec/h264/encoder/picture.h"

#include <cstring>
#include <new>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/screen_block_feature.h"

namespace PikeEnc {
namespace {

constexpr char kPicTag[] = "pPic";
constexpr char kBufferTag[] = "pPic->pBuffer";
constexpr char kSubPelTag[] = "pPic->pSubPelBuf";
constexpr char kRefMbTypeTag[] = "pPic->uiRefMbType";
constexpr char kRefMbQpTag[] = "pPic->pRefMbQp";
constexpr char kMvListTag[] = "pPic->sMvList";
constexpr char kSkipSadTag[] = "pPic->pMbSkipSad";
constexpr char kFeatureStorageTag[] = "pScreenBlockFeatureStorage";

// Takes the pointer by reference and clears it, so freeing the same record's buffers twice does
// nothing the second time.
template <typename T>
void FreeBlock(PikeCommon::CMemoryAlign* ma, T*& block, const char* tag) {
  if (block != nullptr) ma->PikeFree(block, tag);
  block = nullptr;
}

// Fills the planes and arrays of a cleared record; false on the first failed allocation.
bool AllocBuffers(PikeCommon::CMemoryAlign* ma, SPicture* pic, int32_t w, int32_t h,
                  bool need_mb_info, int32_t feature_kind, bool sub_pel) {
  const int32_t luma_stride = PictureLumaStride(w);
  const int32_t luma_rows = PictureLumaRows(h);
  const int32_t chroma_stride = PictureChromaStride(w);
  const int32_t chroma_rows = PictureChromaRows(h);
  // A 40 x 24 picture gets 128 x 96 luma and two 64 x 48 chroma planes: 12288 + 2 x 3072 = 18432
  // bytes.
  const uint32_t luma_size = static_cast<uint32_t>(luma_stride) * luma_rows;
  const uint32_t chroma_size = static_cast<uint32_t>(chroma_stride) * chroma_rows;
  const uint32_t total = luma_size + 2 * chroma_size;
  pic->pBuffer = static_cast<uint8_t*>(ma->PikeMalloc(total, kBufferTag));
  if (pic->pBuffer == nullptr) return false;
  memset(pic->pBuffer, 128, total);
  pic->iLineSize[0] = luma_stride;
  pic->iLineSize[1] = pic->iLineSize[2] = chroma_stride;
  pic->pData[0] = pic->pBuffer + kPicLumaMargin * luma_stride + kPicLumaMargin;
  for (int32_t i = 1; i < 3; ++i) {
    pic->pData[i] = pic->pBuffer + luma_size + (i - 1) * chroma_size +
                    kPicChromaMargin * chroma_stride + kPicChromaMargin;
  }
  pic->pHalfPelPlanes[0] = pic->pData[0];
  if (sub_pel) {
    pic->pSubPelBuf = static_cast<uint8_t*>(ma->PikeMallocz(3 * luma_size, kSubPelTag));
    if (pic->pSubPelBuf == nullptr) return false;
    // These planes use the luma stride and margin, so one sample offset fits all four.
    for (int32_t i = 0; i < 3; ++i) {
      pic->pHalfPelPlanes[i + 1] =
          pic->pSubPelBuf + i * luma_size + kPicLumaMargin * luma_stride + kPicLumaMargin;
    }
  }
  if (need_mb_info) {
    const uint32_t mbs = static_cast<uint32_t>(((w + 15) >> 4) * ((h + 15) >> 4));
    pic->uiRefMbType = static_cast<uint32_t*>(ma->PikeMallocz(mbs * 4, kRefMbTypeTag));
    pic->pRefMbQp = static_cast<int8_t*>(ma->PikeMallocz(mbs, kRefMbQpTag));
    pic->sMvList = static_cast<SMVUnitXY*>(ma->PikeMallocz(mbs * 4, kMvListTag));
    pic->pMbSkipSad = static_cast<int32_t*>(ma->PikeMallocz(mbs * 4, kSkipSadTag));
    if (!pic->uiRefMbType || !pic->pRefMbQp || !pic->sMvList || !pic->pMbSkipSad) return false;
  }
  if (feature_kind != 0) {
    void* block = ma->PikeMallocz(sizeof(SScreenBlockFeatureStorage), kFeatureStorageTag);
    if (block == nullptr) return false;
    // The raw block needs its constructor run, and it goes into the record before it is filled so
    // that a failure below still gets it destroyed.
    pic->pScreenBlockFeatureStorage = new (block) SScreenBlockFeatureStorage();
    if (CreateBlockFeatureStorage(ma, w, h, feature_kind, pic->pScreenBlockFeatureStorage) != 0) {
      return false;
    }
  }
  pic->iWidthInPixel = w;
  pic->iHeightInPixel = h;
  pic->iFrameNum = -1;
  pic->iMarkFrameNum = -1;
  pic->bIsLongRef = false;
  pic->uiRecieveConfirmed = 0;
  return true;
}

// Copies each computed row's end samples over the row's margin, then the first and last computed
// rows over the margin rows. `first` is the computed area's top-left sample.
void ReplicateHalfPelMargin(uint8_t* first, int32_t stride, int32_t width, int32_t height,
                            int32_t left, int32_t right, int32_t rows) {
  // Sides come first, so that the rows copied up and down already carry them and the corners get
  // the corner sample. The copies span a full stride, which requires left + width + right ==
  // stride.
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = first + y * stride;
    memset(row - left, row[0], left);
    memset(row + width, row[width - 1], right);
  }
  uint8_t* top = first - left;
  uint8_t* bottom = top + (height - 1) * stride;
  for (int32_t i = 1; i <= rows; ++i) {
    memcpy(top - i * stride, top, stride);
    memcpy(bottom + i * stride, bottom, stride);
  }
}

}  // namespace

// 79 is two 32-sample margins plus 15 to round up to a macroblock; the stride then rounds up to
// 32. Width 40 gives 112, then 128.
int32_t PictureLumaStride(int32_t w) { return ((((w + 79) & ~15) + 31) & ~31); }
int32_t PictureLumaRows(int32_t h) { return (h + 79) & ~15; }
// Chroma takes 8 samples per macroblock, margins included, rounded up to 16, which makes it half
// the luma stride: width 40 gives 7 x 8 = 56, then 64.
int32_t PictureChromaStride(int32_t w) { return (((w + 79) >> 4) * 8 + 15) & ~15; }
int32_t PictureChromaRows(int32_t h) { return ((h + 79) >> 4) * 8; }

SPicture* AllocPicture(PikeCommon::CMemoryAlign* ma, int32_t width, int32_t height,
                       bool need_mb_info, int32_t feature_storage_kind, bool sub_pel) {
  SPicture* pic = static_cast<SPicture*>(ma->PikeMallocz(sizeof(SPicture), kPicTag));
  if (pic == nullptr) return nullptr;
  // Gives the record null buffer pointers, which ReallocPicture relies on when it first frees the
  // old buffers.
  new (pic) SPicture();
  return ReallocPicture(ma, pic, width, height, need_mb_info, feature_storage_kind, sub_pel);
}

SPicture* ReallocPicture(PikeCommon::CMemoryAlign* ma, SPicture* pic, int32_t width, int32_t height,
                         bool need_mb_info, int32_t feature_storage_kind, bool sub_pel) {
  if (pic == nullptr) return nullptr;
  // Must come before the reset, which would lose the old pointers.
  FreePictureBuffers(ma, pic);
  *pic = SPicture();
  // Sizes outside the encoder's range would overflow the plane arithmetic.
  const bool valid = width > 0 && height > 0 && width <= 16384 && height <= 16384;
  if (!valid ||
      !AllocBuffers(ma, pic, width, height, need_mb_info, feature_storage_kind, sub_pel)) {
    // Clears only the local copy of the pointer, so a caller must replace its own with the
    // returned null.
    FreePicture(ma, &pic);
    return nullptr;
  }
  return pic;
}

// pData and pHalfPelPlanes still point into the freed blocks afterwards; the record must be
// rebuilt or freed before further use.
void FreePictureBuffers(PikeCommon::CMemoryAlign* ma, SPicture* pic) {
  if (pic == nullptr) return;
  FreeBlock(ma, pic->pBuffer, kBufferTag);
  FreeBlock(ma, pic->pSubPelBuf, kSubPelTag);
  FreeBlock(ma, pic->uiRefMbType, kRefMbTypeTag);
  FreeBlock(ma, pic->pRefMbQp, kRefMbQpTag);
  FreeBlock(ma, pic->sMvList, kMvListTag);
  FreeBlock(ma, pic->pMbSkipSad, kSkipSadTag);
  if (pic->pScreenBlockFeatureStorage != nullptr) {
    DestroyBlockFeatureStorage(ma, pic->pScreenBlockFeatureStorage);
    FreeBlock(ma, pic->pScreenBlockFeatureStorage, kFeatureStorageTag);
  }
}

void FreePicture(PikeCommon::CMemoryAlign* ma, SPicture** pic) {
  if (pic == nullptr || *pic == nullptr) return;
  FreePictureBuffers(ma, *pic);
  ma->PikeFree(*pic, kPicTag);
  *pic = nullptr;
}

void ExpandRefPicSubPel(SPikeEncoderContext* ctx, SPicture* pic) {
  if (pic == nullptr || pic->pSubPelBuf == nullptr || ctx->pScratchBuf == nullptr) return;
  constexpr int32_t kAround = 8;  // computed samples beyond the picture on every side
  const int32_t stride = pic->iLineSize[0];
  // For 40 x 24 the computed area is 48 + 16 = 64 by 32 + 16 = 48 samples.
  const int32_t width = ((pic->iWidthInPixel + 15) & ~15) + 2 * kAround;
  const int32_t height = ((pic->iHeightInPixel + 15) & ~15) + 2 * kAround;
  const int32_t offset = kAround * stride + kAround;
  uint8_t* planes[3];
  for (int32_t i = 0; i < 3; ++i) planes[i] = pic->pHalfPelPlanes[i + 1] - offset;
  ctx->pFuncList->sMcFuncs.FramePlaneFilter(planes[0], planes[1], planes[2], pic->pData[0] - offset,
                                            stride, width, height,
                                            reinterpret_cast<int16_t*>(ctx->pScratchBuf));
  const int32_t left = kPicLumaMargin - kAround;
  // At width 40 the stride of 128 leaves 128 - 24 - 64 = 40 on the right, more than the 24 on the
  // left because of the stride's rounding.
  const int32_t right = stride - left - width;
  for (uint8_t* plane : planes) {
    ReplicateHalfPelMargin(plane, stride, width, height, left, right, kPicLumaMargin - kAround);
  }
}

}  // namespace PikeEnc
