#include "codec/h264/encoder/picture.h"

#include <cstring>
#include <new>

#include "codec/h264/common/memory_align.h"

namespace PikeEnc {
namespace {

constexpr char kPicTag[] = "pPic";
constexpr char kBufferTag[] = "pPic->pBuffer";
constexpr char kSubPelTag[] = "pPic->pSubPelBuf";
constexpr char kRefMbTypeTag[] = "pPic->uiRefMbType";
constexpr char kRefMbQpTag[] = "pPic->pRefMbQp";
constexpr char kMvListTag[] = "pPic->sMvList";
constexpr char kSkipSadTag[] = "pPic->pMbSkipSad";

template <typename T>
void FreeBlock(PikeCommon::CMemoryAlign* ma, T*& block, const char* tag) {
  if (block != nullptr) ma->PikeFree(block, tag);
  block = nullptr;
}

// Fills the planes and arrays of a cleared record; false on the first failed allocation.
bool AllocBuffers(PikeCommon::CMemoryAlign* ma, SPicture* pic, int32_t w, int32_t h,
                  bool need_mb_info, bool sub_pel) {
  const int32_t luma_stride = PictureLumaStride(w);
  const int32_t luma_rows = PictureLumaRows(h);
  const int32_t chroma_stride = PictureChromaStride(w);
  const int32_t chroma_rows = PictureChromaRows(h);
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
  pic->iWidthInPixel = w;
  pic->iHeightInPixel = h;
  pic->iFrameNum = -1;
  pic->iMarkFrameNum = -1;
  pic->bIsLongRef = false;
  pic->uiRecieveConfirmed = 0;
  return true;
}

}  // namespace

int32_t PictureLumaStride(int32_t w) { return ((((w + 79) & ~15) + 31) & ~31); }
int32_t PictureLumaRows(int32_t h) { return (h + 79) & ~15; }
int32_t PictureChromaStride(int32_t w) { return (((w + 79) >> 4) * 8 + 15) & ~15; }
int32_t PictureChromaRows(int32_t h) { return ((h + 79) >> 4) * 8; }

SPicture* AllocPicture(PikeCommon::CMemoryAlign* ma, int32_t width, int32_t height,
                       bool need_mb_info, int32_t feature_storage_kind, bool sub_pel) {
  SPicture* pic = static_cast<SPicture*>(ma->PikeMallocz(sizeof(SPicture), kPicTag));
  if (pic == nullptr) return nullptr;
  new (pic) SPicture();
  return ReallocPicture(ma, pic, width, height, need_mb_info, feature_storage_kind, sub_pel);
}

SPicture* ReallocPicture(PikeCommon::CMemoryAlign* ma, SPicture* pic, int32_t width, int32_t height,
                         bool need_mb_info, int32_t feature_storage_kind, bool sub_pel) {
  if (pic == nullptr) return nullptr;
  FreePictureBuffers(ma, pic);
  *pic = SPicture();
  // Sizes outside the encoder's range would overflow the plane arithmetic.
  const bool valid = width > 0 && height > 0 && width <= 16384 && height <= 16384;
  if (!valid || feature_storage_kind != 0 ||
      !AllocBuffers(ma, pic, width, height, need_mb_info, sub_pel)) {
    FreePicture(ma, &pic);
    return nullptr;
  }
  return pic;
}

void FreePictureBuffers(PikeCommon::CMemoryAlign* ma, SPicture* pic) {
  if (pic == nullptr) return;
  FreeBlock(ma, pic->pBuffer, kBufferTag);
  FreeBlock(ma, pic->pSubPelBuf, kSubPelTag);
  FreeBlock(ma, pic->uiRefMbType, kRefMbTypeTag);
  FreeBlock(ma, pic->pRefMbQp, kRefMbQpTag);
  FreeBlock(ma, pic->sMvList, kMvListTag);
  FreeBlock(ma, pic->pMbSkipSad, kSkipSadTag);
}

void FreePicture(PikeCommon::CMemoryAlign* ma, SPicture** pic) {
  if (pic == nullptr || *pic == nullptr) return;
  FreePictureBuffers(ma, *pic);
  ma->PikeFree(*pic, kPicTag);
  *pic = nullptr;
}

}  // namespace PikeEnc
