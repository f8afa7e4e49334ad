// x86 members of the screen-content line search: byte transposes of one block and of a column of
// blocks (so that vertical offsets become horizontal ones), and the SAD of a block at eight
// horizontally consecutive reference positions plus a cost per position. No member allocates;
// strides are signed byte distances and no member has an alignment requirement.
#ifndef CODEC_H264_ENCODER_X86_SCREEN_LINE_SEARCH_H_
#define CODEC_H264_ENCODER_X86_SCREEN_LINE_SEARCH_H_

#include <cstdint>

namespace PikeCommon {

// dst[x][y] = src[y][x] over one N x N block.
void TransposeBlock16x16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                              int32_t src_stride);
void TransposeBlock8x8_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                           int32_t src_stride);
// The `count` N x N blocks stacked from src (rows kN .. kN + N - 1) into dst columns
// kN .. kN + N - 1. Reads only those rows.
void TransposeBlockColumn16_sse2(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                                 int32_t src_stride, int32_t count);
void TransposeBlockColumn8_mmx(uint8_t* dst, int32_t dst_stride, const uint8_t* src,
                               int32_t src_stride, int32_t count);

// min over j = 0..7 of costs[j] + SAD(block, N x N at ref + j); stores the lowest j reaching it.
// The 16x16 member reads 24 bytes of each reference row and is exact; the 8x8 member reads 16
// bytes of each block and reference row and saturates its sums at 65535 (exact below that).
uint32_t SadEightPositions16x16_sse41(const uint8_t* block, int32_t block_stride,
                                      const uint8_t* ref, int32_t ref_stride, const uint16_t* costs,
                                      int32_t* best_index);
uint32_t SadEightPositions8x8_sse41(const uint8_t* block, int32_t block_stride, const uint8_t* ref,
                                    int32_t ref_stride, const uint16_t* costs, int32_t* best_index);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SCREEN_LINE_SEARCH_H_
