// Block distortion measures beyond the common layer's SAD and SSD: SATD (sum of absolute 4x4
// Hadamard-transformed differences, each 4x4 rounded on its own) by block size, and SA8D (8x8
// Hadamard) for 16x16 blocks. InitSampleCostFunctions installs them with the SAD, SSD and
// multi-reference SAD families into the operation table. Costs are unsigned 32-bit sums;
// arguments are (source, stride, prediction, stride).
#ifndef CODEC_H264_ENCODER_SAMPLE_COST_H_
#define CODEC_H264_ENCODER_SAMPLE_COST_H_

#include <cstdint>

namespace PikeEnc {

struct SPikeFuncPtrList;

uint32_t SatdBlock4x4(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride);
uint32_t SatdBlock8x4(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride);
uint32_t SatdBlock4x8(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride);
uint32_t SatdBlock8x8(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride);
uint32_t SatdBlock16x8(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                       int32_t pred_stride);
uint32_t SatdBlock8x16(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                       int32_t pred_stride);
uint32_t SatdBlock16x16(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                        int32_t pred_stride);
// Raw sum of the 64 transformed differences, unscaled.
uint32_t Sa8dBlock8x8(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                      int32_t pred_stride);
// (sum of the four quadrants' Sa8dBlock8x8 + 2) >> 2.
uint32_t Sa8dBlock16x16(const uint8_t* src, int32_t src_stride, const uint8_t* pred,
                        int32_t pred_stride);
// SATD of `src` against the rounded average (a + b + 1) >> 1 of two blocks, by width and height
// (up to 16x16): the portable form of the pfSatdAvg entries.
uint32_t SatdAvgBlock(const uint8_t* src, int32_t src_stride, const uint8_t* first,
                      int32_t first_stride, const uint8_t* second, int32_t second_stride,
                      int32_t width, int32_t height);

// The 4x4 SSDs of `src` against `first` and against `second` (parts in the order of
// PikeBlockSsdParts16x16_c and PikeBlockSsdParts8x8_c): the portable pfSsdPair4x4Of entries.
void SsdPairParts16x16_c(const uint8_t* src, int32_t src_stride, const uint8_t* first,
                         int32_t first_stride, const uint8_t* second, int32_t second_stride,
                         uint32_t* first_out, uint32_t* second_out);
void SsdPairParts8x8_c(const uint8_t* src, int32_t src_stride, const uint8_t* first,
                       int32_t first_stride, const uint8_t* second, int32_t second_stride,
                       uint32_t* first_out, uint32_t* second_out);

// SatdBlock16x16 of `src` against four blocks of one stride, and SatdAvgBlock (16x16) against
// four pairs of blocks: the portable pfSatdFour16x16 and pfSatdAvgFour16x16 entries.
void SatdFour16x16_c(const uint8_t* src, int32_t src_stride, const uint8_t* const refs[4],
                     int32_t ref_stride, uint32_t costs[4]);
void SatdAvgFour16x16_c(const uint8_t* src, int32_t src_stride, const uint8_t* const first[4],
                        const int32_t first_stride[4], const uint8_t* const second[4],
                        const int32_t second_stride[4], uint32_t costs[4]);

void InitSampleCostFunctions(SPikeFuncPtrList* funcs, uint32_t cpu_flags);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_SAMPLE_COST_H_
