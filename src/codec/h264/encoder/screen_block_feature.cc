/*
 * Builds and tracks an index from block pixel sums to picture positions, which lets a
 * screen-content search jump straight to places with the same sum as the source block.
 * BuildBlockFeatureIndex drives it: a frame kernel writes one sum per position and counts how
 * often each value occurs, the hash kernel turns the counts into bucket starts, and the fill
 * kernel drops each position into its bucket. The kernels share the count and cursor arrays, so
 * they must run in that order. The create and destroy functions manage the memory, and the counter
 * functions judge after a frame whether searching paid off.
 */
#include "codec/h264/encoder/screen_block_feature.h"

#include <algorithm>

#include "codec/h264/common/memory_align.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/mb_cache.h"
#include "codec/h264/encoder/picture.h"
#include "codec/h264/encoder/slice_segment.h"

namespace PikeEnc {
namespace {

// These tags name a block identically when it is allocated and when it is freed.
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
  // The last fitting column and row are not counted: 1920x1080 with 8x8 blocks gives 1912 x 1072 =
  // 2049664 positions. BuildBlockFeatureIndex subtracts the block size in the same way, so arrays
  // sized from this count match its loops.
  if (block == 0 || width <= block || height <= block) return 0;
  const int64_t n = int64_t{width - block} * (height - block);
  // The bound keeps positions * 4, the byte size of the location array, within 32 bits.
  return n > INT32_MAX / 4 ? 0 : n;
}

// 16 x the quantiser step of QP 0..5; the step doubles every 6 QP.
constexpr uint32_t kQStep16[6] = {10, 11, 13, 14, 16, 18};
// Early-stop cost shift by block type (16x16, 16x8, 8x16, 8x8, 4x4, 8x4, 4x8).
constexpr int32_t kEarlyStopShift[kBlockTypeCount] = {3, 4, 4, 5, 7, 6, 6};

// The largest sums are 64 x 255 = 16320 and 256 x 255 = 65280, so a result fits the uint16_t
// feature arrays.
template <int32_t N>
int32_t SingleBlockSum(const uint8_t* block, int32_t stride) {
  int32_t s = 0;
  for (int32_t y = 0; y < N; ++y, block += stride) {
    for (int32_t x = 0; x < N; ++x) s += block[x];
  }
  return s;
}

// Here width and height count positions, not pixels, so the blocks reach N - 1 pixels further
// right and down. Each sum is computed from scratch.
template <int32_t N>
void BlockOfFrame(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                  uint16_t* features, uint32_t* counts) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int32_t s = SingleBlockSum<N>(plane + static_cast<intptr_t>(y) * stride + x, stride);
      // Features are packed with width entries per row, while the plane is stepped by its own
      // stride.
      features[static_cast<intptr_t>(y) * width + x] = static_cast<uint16_t>(s);
      // The counts only grow here, so leftovers from an earlier picture would shift the buckets
      // built from them.
      ++counts[s];
    }
  }
}

// Clearing the caller's pointer lets a repeated destroy, or one after a partly failed create, skip
// the block.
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
  // A refusal returns before the storage is written, so its earlier contents stay.
  if (positions == 0) return 2;
  storage->bBlock16x16 = block == 16;
  storage->uiModeHigh = static_cast<uint8_t>(feature_mode >> 16);
  storage->iFeatureValueCount = block == 16 ? kFeatureValueCount16x16 : kFeatureValueCount8x8;
  const uint32_t count = static_cast<uint32_t>(storage->iFeatureValueCount);
  storage->pTimesOfFeatureValue =
      static_cast<uint32_t*>(ma->PikeMallocz(count * sizeof(uint32_t), kTimesTag));
  storage->pLocationOfFeature =
      static_cast<uint16_t**>(ma->PikeMallocz(count * sizeof(uint16_t*), kLocationOfFeatureTag));
  // Four bytes per position hold one pair of uint16_t coordinates.
  storage->pLocationPointer = static_cast<uint16_t*>(
      ma->PikeMallocz(static_cast<uint32_t>(positions * 4), kLocationPointerTag));
  // The cursor list is sized for 16x16 features whatever the block size.
  storage->pFeatureValuePointerList = static_cast<uint16_t**>(
      ma->PikeMallocz(kFeatureValueCount16x16 * sizeof(uint16_t*), kCursorTag));
  // Until real thresholds are set, practically any cost lies below this value, so the later search
  // stages stop at once.
  for (uint32_t& cost : storage->uiBlockEarlyStopCost) cost = 0xFFFFFFFFu;
  storage->bFeaturesReady = false;
  storage->pFeatureValues = nullptr;
  // On failure the arrays already obtained stay in the storage, and the caller has to release them
  // through DestroyBlockFeatureStorage.
  const bool complete = storage->pTimesOfFeatureValue && storage->pLocationOfFeature &&
                        storage->pLocationPointer && storage->pFeatureValuePointerList;
  return complete ? 0 : 1;
}

int32_t DestroyBlockFeatureStorage(PikeCommon::CMemoryAlign* ma,
                                   SScreenBlockFeatureStorage* storage) {
  if (ma == nullptr || storage == nullptr) return 4;
  // pFeatureValues is not freed here because it points to the layer's buffer, which
  // DestroyFeatureSearchPreparation releases.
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
  // Two bytes per position, one uint16_t sum each.
  record->pFeatureOfBlock = static_cast<uint16_t*>(
      ma->PikeMallocz(static_cast<uint32_t>(positions * 2), kFeatureOfBlockTag));
  if (record->pFeatureOfBlock == nullptr) return 1;
  record->uiModeHigh = static_cast<uint8_t>(feature_mode >> 16);
  record->bFeatureSearchOn = true;
  // Starting at 2 lets the search run before any gain has been measured; two frames below the
  // limit bring the counter to 0.
  record->iFeatureSearchCounter = 2;
  return 0;
}

int32_t DestroyFeatureSearchPreparation(PikeCommon::CMemoryAlign* ma, uint16_t** buffer) {
  if (ma == nullptr || buffer == nullptr || *buffer == nullptr) return 4;
  Free(ma, *buffer, kFeatureOfBlockTag);
  return 0;
}

int32_t SumOf8x8SingleBlock_c(const uint8_t* block, int32_t stride) {
  return SingleBlockSum<8>(block, stride);
}

int32_t SumOf16x16SingleBlock_c(const uint8_t* block, int32_t stride) {
  return SingleBlockSum<16>(block, stride);
}

void SumOf8x8BlockOfFrame_c(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                            uint16_t* features, uint32_t* counts) {
  BlockOfFrame<8>(plane, width, height, stride, features, counts);
}

void SumOf16x16BlockOfFrame_c(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                              uint16_t* features, uint32_t* counts) {
  BlockOfFrame<16>(plane, width, height, stride, features, counts);
}

// Lays the buckets end to end by a running sum, two uint16_t per position. Counts {2, 0, 1} give
// starts at offsets 0, 4 and 4. An empty value shares its start with the next one, so a reader
// must take the bucket's length from the counts.
void InitializeHashforFeature_c(const uint32_t* counts, uint16_t* locations, int32_t values,
                                uint16_t** starts, uint16_t** cursors) {
  uint16_t* p = locations;
  for (int32_t v = 0; v < values; ++v) {
    starts[v] = cursors[v] = p;
    p += 2 * static_cast<size_t>(counts[v]);
  }
}

// Walks the picture in raster order, so each bucket is sorted by row, then column. The features
// must be the ones the counts were made from, or a cursor would run into the next bucket.
// Afterwards each cursor stands at its bucket's end, while the separate starts array still marks
// the beginning.
void FillQpelLocationByFeatureValue_c(const uint16_t* features, int32_t width, int32_t height,
                                      uint16_t** cursors) {
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint16_t*& cursor = cursors[features[static_cast<intptr_t>(y) * width + x]];
      // Coordinates are stored in quarter pixels: position (3, 5) becomes (12, 20). A uint16_t
      // holds them up to pixel 16383.
      cursor[0] = static_cast<uint16_t>(4 * x);
      cursor[1] = static_cast<uint16_t>(4 * y);
      cursor += 2;
    }
  }
}

void SetBlockSearchThresholds(const SPicture* picture, SScreenBlockFeatureStorage* storage) {
  // Clamping keeps the table index and the shift below within range for any stored QP.
  const int32_t qp = std::clamp(picture->iFrameAverageQp, 0, 51);
  const uint32_t step = kQStep16[qp % 6] << (qp / 6);
  const uint32_t base = 30 * step + 4800;
  for (int32_t i = 0; i < kBlockTypeCount; ++i) {
    // The shifts follow block area, so each type gets the same allowance per pixel. At QP 26 the
    // step is 13 << 4 = 208 and the base 30 * 208 + 4800 = 11040, which gives 345 for 8x8 and 86
    // for 4x4.
    storage->uiBlockEarlyStopCost[i] = base >> kEarlyStopShift[i];
  }
}

void DisableBlockSearchThresholds(SScreenBlockFeatureStorage* storage) {
  for (uint32_t& cost : storage->uiBlockEarlyStopCost) cost = 0xFFFFFFFFu;
}

void BuildBlockFeatureIndex(const SPikeFuncPtrList* funcs, const SPicture* picture,
                            uint16_t* buffer, SScreenBlockFeatureStorage* storage) {
  storage->pFeatureValues = buffer;
  const int32_t block = storage->bBlock16x16 ? 16 : 8;
  const auto frame_sum = reinterpret_cast<PSumOfBlockOfFrameFunc>(
      storage->bBlock16x16 ? funcs->pfSumOf16x16BlockOfFrame : funcs->pfSumOf8x8BlockOfFrame);
  const auto hash =
      reinterpret_cast<PInitializeHashforFeatureFunc>(funcs->pfInitializeHashforFeature);
  const auto fill =
      reinterpret_cast<PFillQpelLocationFunc>(funcs->pfFillQpelLocationByFeatureValue);
  // These are position counts and must not exceed those the storage and buffer were allocated for.
  const int32_t width = picture->iWidthInPixel - block;
  const int32_t height = picture->iHeightInPixel - block;
  if (buffer == nullptr || storage->pTimesOfFeatureValue == nullptr ||
      storage->pLocationOfFeature == nullptr || storage->pLocationPointer == nullptr ||
      storage->pFeatureValuePointerList == nullptr || picture->pData[0] == nullptr ||
      frame_sum == nullptr || hash == nullptr || fill == nullptr || width <= 0 || height <= 0) {
    // A failed build leaves the index marked unusable and the early-stop costs as they were.
    storage->bFeaturesReady = false;
    return;
  }
  // Must precede the frame kernel, which adds to the counts without clearing them.
  std::fill_n(storage->pTimesOfFeatureValue, storage->iFeatureValueCount, 0u);
  frame_sum(picture->pData[0], width, height, picture->iLineSize[0], buffer,
            storage->pTimesOfFeatureValue);
  hash(storage->pTimesOfFeatureValue, storage->pLocationPointer, storage->iFeatureValueCount,
       storage->pLocationOfFeature, storage->pFeatureValuePointerList);
  fill(buffer, width, height, storage->pFeatureValuePointerList);
  // Set only after all three kernels have run, since SetupScreenBlockSearch skips the build when
  // it sees this flag.
  storage->bFeaturesReady = true;
  SetBlockSearchThresholds(picture, storage);
}

// Sums the slices' gains, so it must run after they have finished coding. With 80 x 45 = 3600
// macroblocks and a limit of 3, a total of 10800 averages 3 and raises the counter, while 10799
// rounds down to 2 and lowers it.
uint32_t AdjustFeatureSearchCounter(SDqLayer* layer, uint32_t limit) {
  int64_t gain = 0;
  const int32_t slices = GetCurrentSliceNum(layer);
  for (int32_t i = 0; i < slices; ++i) gain += layer->ppSliceInLayer[i]->uiFeatureGainSum;
  const int64_t mbs = std::max<int64_t>(1, int64_t{layer->iMbWidth} * layer->iMbHeight);
  const uint32_t average = static_cast<uint32_t>(static_cast<uint64_t>(gain) / mbs);
  SFeatureSearchPreparation* record = layer->pFeatureSearchPreparation;
  // Without a record there is no counter to move, but the average is still returned.
  if (record == nullptr) return average;
  if (average < limit) {
    if (record->iFeatureSearchCounter > 0) --record->iFeatureSearchCounter;
  } else if (record->iFeatureSearchCounter <= 4) {
    ++record->iFeatureSearchCounter;
  }
  return average;
}

// The two wrappers fix the limit and drop the average so that they fit the frame-update slot of
// the function table.
void UpdateFeatureSearchCounter(SDqLayer* layer) { AdjustFeatureSearchCounter(layer, 3); }

void UpdateFeatureSearchCounterIbc(SDqLayer* layer) { AdjustFeatureSearchCounter(layer, 101); }

}  // namespace PikeEnc
