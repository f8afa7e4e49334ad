// The flat 8x8 dequantisation scales built into the flat dequantisers: normAdjust8x8 of H.264 by
// qp % 6 for the first four rows of a block (position (i, j) at 8 i + j; rows 4..7 repeat them).
// Shared by the portable tables and the x86 8x8 quantisation files.
#ifndef CODEC_H264_ENCODER_X86_QUANT8X8_FLAT_H_
#define CODEC_H264_ENCODER_X86_QUANT8X8_FLAT_H_

#include <cstdint>

namespace PikeCommon {
namespace quant8x8 {

// The six values of normAdjust8x8 by qp % 6, by position class.
constexpr int16_t kNormAdjust[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26},
                                       {26, 23, 42, 24, 33, 31}, {28, 25, 45, 26, 35, 33},
                                       {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// 0: both coordinates multiples of 4; 1: both odd; 2: both 2 mod 4; 3: one a multiple of 4,
// the other odd; 4: one a multiple of 4, the other 2 mod 4; 5: the rest.
constexpr int PositionClass(int i, int j) {
  if (i % 4 == 0 && j % 4 == 0) return 0;
  if (i % 2 == 1 && j % 2 == 1) return 1;
  if (i % 4 == 2 && j % 4 == 2) return 2;
  if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) return 3;
  if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) return 4;
  return 5;
}

struct FlatScales {
  int16_t row[6][32];
};

constexpr FlatScales MakeFlatScales() {
  FlatScales t{};
  for (int r = 0; r < 6; ++r)
    for (int p = 0; p < 32; ++p) t.row[r][p] = kNormAdjust[r][PositionClass(p >> 3, p & 7)];
  return t;
}

alignas(32) inline constexpr FlatScales kFlat = MakeFlatScales();

// q / 6 by multiplication, exact for 0 <= q <= 130.
constexpr int32_t DivideBy6(int32_t q) { return (q * 43) >> 8; }

}  // namespace quant8x8
}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_QUANT8X8_FLAT_H_
