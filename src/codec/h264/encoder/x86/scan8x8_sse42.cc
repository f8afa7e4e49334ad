// SSE4.2-level last non-zero of 16 and 64 coefficients. The leading-zero count is taken with a
// bit scan, right on every processor of this level (see scan8x8.h).
#include <nmmintrin.h>

#include "codec/h264/encoder/x86/scan8x8.h"
#include "codec/h264/encoder/x86/scan8x8_body.inc"

namespace PikeCommon {

int32_t CoeffLast16_sse2_lzcnt(const int16_t* levels) {
  return HighestSetBit(NonZeroMask16(levels));
}

int32_t CoeffLast64_sse2_lzcnt(const int16_t* levels) {
  return HighestSetBit(NonZeroMask64(levels));
}

}  // namespace PikeCommon
