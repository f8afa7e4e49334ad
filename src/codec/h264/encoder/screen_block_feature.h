// Block-feature records of screen-content coding: the per-picture storage that maps every
// feature value (the pixel sum of the 8x8 or 16x16 block at a position) to its positions, and
// the per-layer search preparation with the layer's feature buffer. Here they are created and
// destroyed with their pictures and layers; the index is built by the screen block search.
// Encoding thread only.
#ifndef CODEC_H264_ENCODER_SCREEN_BLOCK_FEATURE_H_
#define CODEC_H264_ENCODER_SCREEN_BLOCK_FEATURE_H_

#include <cstdint>

namespace PikeCommon {
class CMemoryAlign;
}

namespace PikeEnc {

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

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SCREEN_BLOCK_FEATURE_H_
