#include "codec/h264/encoder/screen_block_feature.h"

#include "codec/h264/common/memory_align.h"

namespace PikeEnc {
namespace {

constexpr char kTimesTag[] = "pScreenBlockFeatureStorage->pTimesOfFeatureValue";
constexpr char kLocationOfFeatureTag[] = "pScreenBlockFeatureStorage->pLocationOfFeature";
constexpr char kLocationPointerTag[] = "pScreenBlockFeatureStorage->pLocationPointer";
constexpr char kCursorTag[] = "pScreenBlockFeatureStorage->pFeatureValuePointerList";
constexpr char kFeatureOfBlockTag[] = "pFeatureOfBlock";

// The block size of a mode word, or 0 when the word is refused.
int32_t BlockSize(int32_t feature_mode) {
  if ((feature_mode & kFeatureMode8x8) && (feature_mode & kFeatureModeBit10)) return 0;
  return (feature_mode & kFeatureMode8x8) ? 8 : 16;
}

// Positions whose block lies inside a w x h picture; 0 when none (or too many to count).
int64_t Positions(int32_t width, int32_t height, int32_t block) {
  if (block == 0 || width <= block || height <= block) return 0;
  const int64_t n = int64_t{width - block} * (height - block);
  return n > INT32_MAX / 4 ? 0 : n;
}

template <typename T>
void Free(PikeCommon::CMemoryAlign* ma, T*& block, const char* tag) {
  if (block != nullptr) ma->PikeFree(block, tag);
  block = nullptr;
}

}  // namespace

int32_t CreateBlockFeatureStorage(PikeCommon::CMemoryAlign* ma, int32_t width, int32_t height,
                                  int32_t feature_mode, SScreenBlockFeatureStorage* storage) {
  const int32_t block = BlockSize(feature_mode);
  const int64_t positions = Positions(width, height, block);
  if (positions == 0) return 2;
  storage->bBlock16x16 = block == 16;
  storage->uiModeHigh = static_cast<uint8_t>(feature_mode >> 16);
  storage->iFeatureValueCount = block == 16 ? kFeatureValueCount16x16 : kFeatureValueCount8x8;
  const uint32_t count = static_cast<uint32_t>(storage->iFeatureValueCount);
  storage->pTimesOfFeatureValue =
      static_cast<uint32_t*>(ma->PikeMallocz(count * sizeof(uint32_t), kTimesTag));
  storage->pLocationOfFeature =
      static_cast<uint16_t**>(ma->PikeMallocz(count * sizeof(uint16_t*), kLocationOfFeatureTag));
  storage->pLocationPointer = static_cast<uint16_t*>(
      ma->PikeMallocz(static_cast<uint32_t>(positions * 4), kLocationPointerTag));
  // The cursor list is sized for 16x16 features whatever the block size.
  storage->pFeatureValuePointerList = static_cast<uint16_t**>(
      ma->PikeMallocz(kFeatureValueCount16x16 * sizeof(uint16_t*), kCursorTag));
  for (uint32_t& cost : storage->uiBlockEarlyStopCost) cost = 0xFFFFFFFFu;
  storage->bFeaturesReady = false;
  storage->pFeatureValues = nullptr;
  const bool complete = storage->pTimesOfFeatureValue && storage->pLocationOfFeature &&
                        storage->pLocationPointer && storage->pFeatureValuePointerList;
  return complete ? 0 : 1;
}

int32_t DestroyBlockFeatureStorage(PikeCommon::CMemoryAlign* ma,
                                   SScreenBlockFeatureStorage* storage) {
  if (ma == nullptr || storage == nullptr) return 4;
  Free(ma, storage->pTimesOfFeatureValue, kTimesTag);
  Free(ma, storage->pLocationOfFeature, kLocationOfFeatureTag);
  Free(ma, storage->pLocationPointer, kLocationPointerTag);
  Free(ma, storage->pFeatureValuePointerList, kCursorTag);
  return 0;
}

int32_t CreateFeatureSearchPreparation(PikeCommon::CMemoryAlign* ma, int32_t width, int32_t height,
                                       int32_t feature_mode, SFeatureSearchPreparation* record) {
  const int64_t positions = Positions(width, height, BlockSize(feature_mode));
  if (positions == 0) return 2;
  record->pFeatureOfBlock = static_cast<uint16_t*>(
      ma->PikeMallocz(static_cast<uint32_t>(positions * 2), kFeatureOfBlockTag));
  if (record->pFeatureOfBlock == nullptr) return 1;
  record->uiModeHigh = static_cast<uint8_t>(feature_mode >> 16);
  record->bFeatureSearchOn = true;
  record->iFeatureSearchCounter = 2;
  return 0;
}

int32_t DestroyFeatureSearchPreparation(PikeCommon::CMemoryAlign* ma, uint16_t** buffer) {
  if (ma == nullptr || buffer == nullptr || *buffer == nullptr) return 4;
  Free(ma, *buffer, kFeatureOfBlockTag);
  return 0;
}

}  // namespace PikeEnc
