// x86 members of the CABAC trellis quantiser (SSE2 and SSSE3, six block kinds each). A kernel
// re-chooses the levels of one quantised block so that weighted squared error plus lambda times
// the CABAC bits of the levels is smallest, following the eight context situations of the
// coeff_abs_level_minus1 contexts as trellis nodes. They are pure functions of their arguments
// and of the constant tables of trellis_tables.h, equal to the encoder's portable trellis for
// every input that keeps the contract below, and read only the elements they use.
//
// Arguments, in order: dequantisation multipliers by block position (the DC kinds read element
// 0 only); the scan table (block position of each scan index); lambda (not negative); the scan
// index of the last non-zero level; the unquantised coefficients (block order); the quantised
// levels (scan order); `out`, on entry the quantised levels in block order, on exit the chosen
// levels with the signs of the entry values; the significance and last-significance context
// states by context increment; the coeff_abs_level_minus1 states 0..7 packed in a 64-bit word
// (byte k holds context k) and states 8 and 9 in a 16-bit word (8 in the low byte); then the
// kind's own arguments (below). State bytes are those of trellis_tables.h. Result: 1 when a
// non-zero level remains, else 0; the 4x4 kinds then clear all 16 values of `out`, the others
// leave it as it came.
//
// Contract: last >= first and levels[last] != 0; a non-zero level has the sign of its
// coefficient and `out` holds the levels in block order; |reconstruction - |coefficient|| below
// 65536; the state arrays cover every increment used; levels below 65536.
#ifndef CODEC_H264_ENCODER_X86_TRELLIS_H_
#define CODEC_H264_ENCODER_X86_TRELLIS_H_

#include <cstdint>

namespace PikeCommon {

// Entries of the encoder's trellis table, in this order.
enum ETrellisKind : int32_t {
  kTrellis4x4 = 0,          // param: first scan index (0, or 1 for a block without its DC)
  kTrellis8x8 = 1,          // param: context table (0 frame, 1 field)
  kTrellisPsy4x4 = 2,       // as 4x4, plus the source's coefficients and the strength
  kTrellisPsy8x8 = 3,       // as 8x8, plus the source's coefficients and the strength
  kTrellisDc = 4,           // param: last position of the block
  kTrellisChroma422Dc = 5,  // no param; eight values
  kTrellisKindCount = 6,
};

typedef int32_t (*PTrellisFunc)(const int32_t* dequant, const uint8_t* scan, int32_t lambda,
                                int32_t last, const int16_t* coefs, const int16_t* levels,
                                int16_t* out, const uint8_t* sig_states, const uint8_t* last_states,
                                uint64_t level_states, uint16_t level_states_hi, int32_t param);
typedef int32_t (*PTrellisPsyFunc)(const int32_t* dequant, const uint8_t* scan, int32_t lambda,
                                   int32_t last, const int16_t* coefs, const int16_t* levels,
                                   int16_t* out, const uint8_t* sig_states,
                                   const uint8_t* last_states, uint64_t level_states,
                                   uint16_t level_states_hi, int32_t param, const int16_t* source,
                                   int32_t strength);
typedef int32_t (*PTrellisChroma422DcFunc)(const int32_t* dequant, const uint8_t* scan,
                                           int32_t lambda, int32_t last, const int16_t* coefs,
                                           const int16_t* levels, int16_t* out,
                                           const uint8_t* sig_states, const uint8_t* last_states,
                                           uint64_t level_states, uint16_t level_states_hi);

#define MORVO_TRELLIS_MEMBERS(isa)                                                                 \
  int32_t TrellisRdoq4x4_##isa(const int32_t*, const uint8_t*, int32_t, int32_t, const int16_t*,   \
                               const int16_t*, int16_t*, const uint8_t*, const uint8_t*, uint64_t, \
                               uint16_t, int32_t);                                                 \
  int32_t TrellisRdoq8x8_##isa(const int32_t*, const uint8_t*, int32_t, int32_t, const int16_t*,   \
                               const int16_t*, int16_t*, const uint8_t*, const uint8_t*, uint64_t, \
                               uint16_t, int32_t);                                                 \
  int32_t TrellisRdoqPsy4x4_##isa(                                                                 \
      const int32_t*, const uint8_t*, int32_t, int32_t, const int16_t*, const int16_t*, int16_t*,  \
      const uint8_t*, const uint8_t*, uint64_t, uint16_t, int32_t, const int16_t*, int32_t);       \
  int32_t TrellisRdoqPsy8x8_##isa(                                                                 \
      const int32_t*, const uint8_t*, int32_t, int32_t, const int16_t*, const int16_t*, int16_t*,  \
      const uint8_t*, const uint8_t*, uint64_t, uint16_t, int32_t, const int16_t*, int32_t);       \
  int32_t TrellisRdoqDc_##isa(const int32_t*, const uint8_t*, int32_t, int32_t, const int16_t*,    \
                              const int16_t*, int16_t*, const uint8_t*, const uint8_t*, uint64_t,  \
                              uint16_t, int32_t);                                                  \
  int32_t TrellisRdoqChroma422Dc_##isa(const int32_t*, const uint8_t*, int32_t, int32_t,           \
                                       const int16_t*, const int16_t*, int16_t*, const uint8_t*,   \
                                       const uint8_t*, uint64_t, uint16_t);

MORVO_TRELLIS_MEMBERS(sse2)
MORVO_TRELLIS_MEMBERS(ssse3)

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_TRELLIS_H_
