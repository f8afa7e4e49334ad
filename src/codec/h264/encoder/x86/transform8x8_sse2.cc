// SSE2 8x8 transforms: one 8x8 block in eight registers, one row each.
#include <emmintrin.h>

#include "codec/h264/encoder/x86/transform8x8.h"
#include "codec/h264/encoder/x86/vec16_ops128.inc"

// After the operations its templates call.
#include "codec/h264/encoder/x86/transform8x8_body.inc"

namespace PikeCommon {

void Sub16x16Dct8_sse2(int16_t* coefs, const uint8_t* src, const uint8_t* rec) {
  for (int k = 0; k < 4; ++k) {
    Dct8x8(coefs + 64 * k, src + (k & 1) * 8 + (k >> 1) * 8 * kSourceStride,
           rec + (k & 1) * 8 + (k >> 1) * 8 * kReconStride);
  }
}

void Add8x8Idct8_sse2(uint8_t* rec, const int16_t* coefs) { Idct8x8Add(rec, coefs); }

void Add16x16Idct8_sse2(uint8_t* rec, const int16_t* coefs) { Idct16x16Add(rec, coefs); }

}  // namespace PikeCommon
