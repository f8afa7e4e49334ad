#include "codec/h264/common/intra_pred.h"

#include <cstring>

namespace PikeCommon {
namespace {

inline uint8_t Clip(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

void Vertical(int size, uint8_t* prediction, const uint8_t* block, int32_t pitch) {
  const uint8_t* top = block - pitch;
  for (int y = 0; y < size; ++y) memcpy(prediction + y * size, top, size);
}

// Plane prediction of a size x size block (16 or 8): `scale` and `shift` give b and c from the
// gradients H and V, as (scale * H + 2^(shift - 1)) >> shift.
void Plane(int size, int32_t scale, int32_t shift, uint8_t* prediction, const uint8_t* block,
           int32_t pitch) {
  const int half = size / 2;
  const uint8_t* top = block - pitch;
  const uint8_t* left = block - 1;
  int32_t h = 0;
  int32_t v = 0;
  for (int i = 0; i < half; ++i) {
    // Index half - 2 - i reaches -1, the corner, which is top[-1] and left[-pitch] alike.
    h += (i + 1) * (top[half + i] - top[half - 2 - i]);
    v += (i + 1) * (left[(half + i) * pitch] - left[(half - 2 - i) * pitch]);
  }
  const int32_t b = (scale * h + (1 << (shift - 1))) >> shift;
  const int32_t c = (scale * v + (1 << (shift - 1))) >> shift;
  const int32_t a = 16 * (top[size - 1] + left[(size - 1) * pitch]);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      prediction[y * size + x] = Clip((a + b * (x - (half - 1)) + c * (y - (half - 1)) + 16) >> 5);
    }
  }
}

}  // namespace

void PikeIntraPredV16x16_c(uint8_t* prediction, const uint8_t* block, int32_t pitch) {
  Vertical(16, prediction, block, pitch);
}

void PikeIntraPredH16x16_c(uint8_t* prediction, const uint8_t* block, int32_t pitch) {
  for (int y = 0; y < 16; ++y) memset(prediction + y * 16, block[y * pitch - 1], 16);
}

void PikeIntraPredPlane16x16_c(uint8_t* prediction, const uint8_t* block, int32_t pitch) {
  Plane(16, 5, 6, prediction, block, pitch);
}

void PikeIntraPredV8x8_c(uint8_t* prediction, const uint8_t* block, int32_t pitch) {
  Vertical(8, prediction, block, pitch);
}

void PikeIntraPredPlane8x8_c(uint8_t* prediction, const uint8_t* block, int32_t pitch) {
  Plane(8, 17, 5, prediction, block, pitch);
}

}  // namespace PikeCommon
