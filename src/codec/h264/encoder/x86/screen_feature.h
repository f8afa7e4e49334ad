// x86 members of the screen-content block-feature family: the pixel sum of one 8x8 or 16x16
// block, the features (block sums) of every position of a picture with their histogram, the
// bucket set-up and the location fill of the feature index. Each gives exactly the result of its
// portable version. Frame members take the number of positions (picture size less the block
// size), so every block they sum lies inside the picture.
#ifndef CODEC_H264_ENCODER_X86_SCREEN_FEATURE_H_
#define CODEC_H264_ENCODER_X86_SCREEN_FEATURE_H_

#include <cstdint>

namespace PikeCommon {

// The sum of the block's 64 or 256 pixels; no alignment needs.
int32_t SumOf8x8SingleBlock_sse2(const uint8_t* block, int32_t stride);
int32_t SumOf16x16SingleBlock_sse2(const uint8_t* block, int32_t stride);

// features[y * width + x] = sum of the block at (x, y) for every position; counts[feature] += 1.
// The _sse4 members need a width that is a multiple of 8.
void SumOf8x8BlockOfFrame_sse2(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                               uint16_t* features, uint32_t* counts);
void SumOf16x16BlockOfFrame_sse2(const uint8_t* plane, int32_t width, int32_t height,
                                 int32_t stride, uint16_t* features, uint32_t* counts);
void SumOf8x8BlockOfFrame_sse4(const uint8_t* plane, int32_t width, int32_t height, int32_t stride,
                               uint16_t* features, uint32_t* counts);
void SumOf16x16BlockOfFrame_sse4(const uint8_t* plane, int32_t width, int32_t height,
                                 int32_t stride, uint16_t* features, uint32_t* counts);

// starts[v] = cursors[v] = the first location of value v's bucket, buckets in increasing value
// order, value v taking counts[v] (x, y) pairs. counts, starts and cursors 16-byte aligned.
void InitializeHashforFeature_sse2(const uint32_t* counts, uint16_t* locations, int32_t values,
                                   uint16_t** starts, uint16_t** cursors);
// Writes (4x, 4y) of every position in raster order at cursors[features[y * width + x]] and
// advances that cursor. Width a multiple of 4.
void FillQpelLocationByFeatureValue_sse2(const uint16_t* features, int32_t width, int32_t height,
                                         uint16_t** cursors);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SCREEN_FEATURE_H_
