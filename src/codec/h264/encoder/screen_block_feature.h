// Block-feature records of screen-content coding: the per-picture storage that maps every
// feature value (the pixel sum of the 8x8 or 16x16 block at a position) to its positions, and
// the per-layer search preparation with the layer's feature buffer; the portable kernels that
// build the index, the early-stop costs of the screen searches and the per-frame usefulness
// counter. Records are created and destroyed with their pictures and layers. A storage is built
// by the frame driver before the slices are coded and only read by slice threads.
#ifndef CODEC_H264_ENCODER_SCREEN_BLOCK_FEATURE_H_
#define CODEC_H264_ENCODER_SCREEN_BLOCK_FEATURE_H_

#include <cstdint>

namespace PikeCommon {
class CMemoryAlign;
}

namespace PikeEnc {

struct SDqLayer;
struct SPicture;
struct SPikeFuncPtrList;

// Kernel types of the block-feature entries of the operation table (stored as PGenericFunc).
typedef int32_t (*PSumOfSingleBlockFunc)(const uint8_t* block, int32_t stride);
typedef void (*PSumOfBlockOfFrameFunc)(const uint8_t* plane, int32_t width, int32_t height,
                                       int32_t stride, uint16_t* features, uint32_t* counts);
typedef void (*PInitializeHashforFeatureFunc)(const uint32_t* counts, uint16_t* locations,
                                              int32_t values, uint16_t** starts,
                                              uint16_t** cursors);
typedef void (*PFillQpelLocationFunc)(const uint16_t* features, int32_t width, int32_t height,
                                      uint16_t** cursors);

// Feature-mode word bits: 8x8 features (else 16x16); refused together with kFeatureModeBit10.
constexpr int32_t kFeatureMode8x8 = 0x4;
constexpr int32_t kFeatureModeBit10 = 0x400;
constexpr int32_t kFeatureValueCount8x8 = 16321;    // 0..64 x 255
constexpr int32_t kFeatureValueCount16x16 = 65281;  // 0..256 x 255
constexpr int32_t kBlockTypeCount = 7;

struct SScreenBlockFeatureStorage {
  uint16_t* pFeatureValues = nullptr;  // the layer's buffer, not owned; null until built
  int32_t bBlock16x16 = 0;
  uint8_t uiModeHigh = 0;
  uint32_t* pTimesOfFeatureValue = nullptr;
  uint16_t** pLocationOfFeature = nullptr;
  uint16_t* pLocationPointer = nullptr;  // (x * 4, y * 4) pairs grouped by feature value
  int32_t iFeatureValueCount = 0;
  uint32_t uiBlockEarlyStopCost[kBlockTypeCount] = {};
  bool bFeaturesReady = false;
  uint16_t** pFeatureValuePointerList = nullptr;
};

struct SFeatureSearchPreparation {
  SScreenBlockFeatureStorage* pRefFeatureStorage = nullptr;  // not owned
  uint16_t* pFeatureOfBlock = nullptr;
  uint8_t uiModeHigh = 0;
  bool bFeatureSearchOn = false;
  int32_t iFeatureSearchCounter = 0;
  // Follows the previous frame's motion statistics (diagonal motion seen); kept per encoder so
  // that encoders in one process do not steer each other.
  bool bMotionLatch = false;
  // Consecutive single-slice frames coded with intra block copy while the counter stood at 0; at
  // 100 the search gets another chance. Per encoder, like the latch.
  int32_t iIdleSliceCount = 0;
};

// 0; 1 when an allocation fails (what was obtained stays for the destroy call); 2 for a refused
// mode word or a picture not larger than the block.
int32_t CreateBlockFeatureStorage(PikeCommon::CMemoryAlign* ma, int32_t width, int32_t height,
                                  int32_t feature_mode, SScreenBlockFeatureStorage* storage);
// 0, or 4 when the allocator or the storage is missing.
int32_t DestroyBlockFeatureStorage(PikeCommon::CMemoryAlign* ma,
                                   SScreenBlockFeatureStorage* storage);
// 0, 1 when the allocation fails, or 2 as for the storage.
int32_t CreateFeatureSearchPreparation(PikeCommon::CMemoryAlign* ma, int32_t width, int32_t height,
                                       int32_t feature_mode, SFeatureSearchPreparation* record);
// Frees the feature buffer and clears *buffer. 0, or 4 when the allocator or the buffer is
// missing.
int32_t DestroyFeatureSearchPreparation(PikeCommon::CMemoryAlign* ma, uint16_t** buffer);

// Portable kernels. The frame members take the number of positions (picture size less the
// block size) and add every feature to the caller-cleared counts.
int32_t SumOf8x8SingleBlock_c(const uint8_t* block, int32_t stride);
int32_t SumOf16x16SingleBlock_c(const uint8_t* block, int32_t stride);
void SumOf8x8BlockOfFrame_c(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                            uint16_t* features, uint32_t* counts);
void SumOf16x16BlockOfFrame_c(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                              uint16_t* features, uint32_t* counts);
void InitializeHashforFeature_c(const uint32_t* counts, uint16_t* locations, int32_t values,
                                uint16_t** starts, uint16_t** cursors);
void FillQpelLocationByFeatureValue_c(const uint16_t* features, int32_t width, int32_t height,
                                      uint16_t** cursors);

// The seven early-stop costs from the picture's average QP (16x16 at QP 26: 1380), or all
// 0xFFFFFFFF (no cross or feature stage runs).
void SetBlockSearchThresholds(const SPicture* picture, SScreenBlockFeatureStorage* storage);
void DisableBlockSearchThresholds(SScreenBlockFeatureStorage* storage);
// Computes the picture's features into `buffer` and fills the storage's buckets; the storage is
// ready afterwards unless the buffer, an array, a kernel or the luma plane is missing.
void BuildBlockFeatureIndex(const SPikeFuncPtrList* funcs, const SPicture* picture,
                            uint16_t* buffer, SScreenBlockFeatureStorage* storage);
// After the frame's slices: lowers the layer's usefulness counter (not below 0) when the average
// gain per MB was below `limit`, else raises it up to 5 (a higher value stays). Returns that
// average.
uint32_t AdjustFeatureSearchCounter(SDqLayer* layer, uint32_t limit);
// The frame-update entries: limit 3, and 101 for coding with intra block copy.
void UpdateFeatureSearchCounter(SDqLayer* layer);
void UpdateFeatureSearchCounterIbc(SDqLayer* layer);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SCREEN_BLOCK_FEATURE_H_
