// AVX 8x8 inverse transforms: the SSE2 body with VEX encoding (three-operand forms, no copies).
#include <immintrin.h>

#include "codec/h264/encoder/x86/transform8x8.h"
#include "codec/h264/encoder/x86/vec16_ops128.inc"

// After the operations its templates call.
#include "codec/h264/encoder/x86/transform8x8_body.inc"

namespace PikeCommon {

void Add8x8Idct8_avx(uint8_t* rec, const int16_t* coefs) { Idct8x8Add(rec, coefs); }

void Add16x16Idct8_avx(uint8_t* rec, const int16_t* coefs) { Idct16x16Add(rec, coefs); }

}  // namespace PikeCommon
