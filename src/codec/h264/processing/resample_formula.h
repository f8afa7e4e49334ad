// The per-sample rules of the down-sampler's general kernels, shared by the portable and the
// vector members so that every member gives the same samples.
#ifndef CODEC_H264_PROCESSING_RESAMPLE_FORMULA_H_
#define CODEC_H264_PROCESSING_RESAMPLE_FORMULA_H_

#include <algorithm>
#include <cstdint>

namespace DudoZE {

// Steps: the single-precision ratio times the scale, rounded in double.
inline int32_t ResampleStep(int32_t from, int32_t to, float scale) {
  const float product = static_cast<float>(from) / static_cast<float>(to) * scale;
  return static_cast<int32_t>(0.5 + static_cast<double>(product));
}

// Luma: Q16 horizontal weight fx, Q15 vertical weight fy, 32-bit products.
inline uint8_t LumaBilinear(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t fx,
                            uint32_t fy) {
  const uint32_t fx1 = 0xFFFF - fx;
  const uint32_t fy1 = 0x7FFF - fy;
  const uint32_t v = ((fx1 * fy1) >> 16) * a + ((fx * fy1) >> 16) * b + ((fx1 * fy) >> 16) * c +
                     ((fx * fy) >> 16) * d;
  const uint32_t t = (v >> 14) + 1;
  return static_cast<uint8_t>(t >= 510 ? 255 : t >> 1);
}

// Chroma: Q15 weights both ways, exact 64-bit products.
inline uint8_t ChromaBilinear(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t fx,
                              uint64_t fy) {
  const uint64_t fx1 = 0x7FFF - fx;
  const uint64_t fy1 = 0x7FFF - fy;
  const uint64_t v = fy1 * (fx1 * a + fx * b) + fy * (fx1 * c + fx * d);
  return static_cast<uint8_t>(std::min<uint64_t>((v + (uint64_t{1} << 29)) >> 30, 255));
}

// The general kernels' driver. `kLuma` selects the rule (Q16 or Q15 columns); `groups(out,
// first_x_pos, top, bottom, fy, count)` may compute the first `count` interpolated samples of a
// row in steps of `group_width` (count is a multiple of it; each step's samples x and x + 1 plus
// two more bytes lie inside both rows, and so do `reach` bytes from the step's first column); the
// rest of the row, the last column and the last row follow the rule sample by sample. Positions are
// clamped to the source: when enlarging, the right and lower neighbours would lie up to two samples
// past its last column and row.
template <bool kLuma, typename Groups>
void ResampleBilinear(uint8_t* dst, int32_t dst_stride, int32_t dw, int32_t dh, const uint8_t* src,
                      int32_t src_stride, int32_t sw, int32_t sh, int32_t group_width,
                      int32_t reach, Groups groups) {
  if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
  const int32_t x_bits = kLuma ? 16 : 15;
  const int64_t xs = ResampleStep(sw, dw, static_cast<float>(1 << x_bits));
  const int64_t ys = ResampleStep(sh, dh, 32768.0f);
  const int64_t x_origin = int64_t{1} << (x_bits - 1);
  const int64_t x_mask = (int64_t{1} << x_bits) - 1;
  auto column = [&](int64_t j) {
    return static_cast<int32_t>(std::min<int64_t>((x_origin + j * xs) >> x_bits, sw - 1));
  };
  auto at = [src, src_stride](int32_t y, int32_t x) {
    return src[static_cast<intptr_t>(y) * src_stride + x];
  };
  int32_t grouped = 0;
  while (group_width > 0 && grouped + group_width <= dw - 1 &&
         ((x_origin + (grouped + group_width - 1) * xs) >> x_bits) + 3 < sw &&
         ((x_origin + grouped * xs) >> x_bits) + reach <= sw) {
    grouped += group_width;
  }
  for (int32_t i = 0; i < dh; ++i) {
    uint8_t* out = dst + static_cast<intptr_t>(i) * dst_stride;
    const int64_t ypos = 16384 + i * ys;
    const int32_t y = dh == 1 ? 0 : static_cast<int32_t>(std::min<int64_t>(ypos >> 15, sh - 1));
    if (i == dh - 1) {
      for (int32_t j = 0; j < dw; ++j) out[j] = at(y, column(j));
      break;
    }
    const uint32_t fy = static_cast<uint32_t>(ypos & 0x7FFF);
    const int32_t y1 = std::min(y + 1, sh - 1);
    int32_t j = 0;
    if (grouped > 0 && y1 == y + 1) {
      const uint8_t* top = src + static_cast<intptr_t>(y) * src_stride;
      groups(out, xs, x_origin, top, top + src_stride, fy, grouped);
      j = grouped;
    }
    for (; j < dw - 1; ++j) {
      const int64_t xpos = x_origin + j * xs;
      const int32_t x = static_cast<int32_t>(std::min<int64_t>(xpos >> x_bits, sw - 1));
      const int32_t x1 = std::min(x + 1, sw - 1);
      const uint32_t fx = static_cast<uint32_t>(xpos & x_mask);
      out[j] = kLuma ? LumaBilinear(at(y, x), at(y, x1), at(y1, x), at(y1, x1), fx, fy)
                     : ChromaBilinear(at(y, x), at(y, x1), at(y1, x), at(y1, x1), fx, fy);
    }
    out[dw - 1] = at(y, column(dw - 1));
  }
}

}  // namespace DudoZE

#endif  // CODEC_H264_PROCESSING_RESAMPLE_FORMULA_H_
