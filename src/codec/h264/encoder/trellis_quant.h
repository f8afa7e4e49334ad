// CABAC trellis quantisation. TrellisQuantCabac quantises a luma 4x4 or 8x8 block, or a luma or
// chroma DC block, then re-chooses its levels by the trellis search of the function table (the x86 kernels, or
// the portable trellis below on any processor), pricing bits in the slice's CABAC context states.
//
// The portable trellis members (*_c) are written straight from the search's rules, node by node;
// they are the oracle of the x86 kernels and are installed when the CPU word reports no SSE2, so
// the stream never depends on the processor. Arguments and contract: codec/h264/encoder/x86/
// trellis.h.
#ifndef CODEC_H264_ENCODER_TRELLIS_QUANT_H_
#define CODEC_H264_ENCODER_TRELLIS_QUANT_H_

#include <cstdint>

#include "codec/h264/encoder/transform_quant.h"
#include "codec/h264/encoder/x86/trellis.h"

namespace PikeEnc {

struct SPikeFuncPtrList;

MORVO_TRELLIS_MEMBERS(c)

// Rate weight of the trellis by QP: 46 at QP 0, 233 at 7, 2959 at 18, 37581 at 29, 477255 at 40
// and 6060769 at 51; between two of these QPs a and b the value grows geometrically,
// round(lambda(a) x (lambda(b) / lambda(a))^((qp - a) / (b - a))), about 26 percent a step.
extern const int32_t g_kiTrellisLambda[kQpCount];

// The trellis's reconstruction multiplier (8 fractional bits) of a quantisation multiplier mf
// (level = |coefficient| x mf >> 16): round(2^24 / mf).
int32_t TrellisDequantMultiplier(int32_t mf);

// Block categories that the trellis serves (their CABAC residual categories).
constexpr int32_t kTrellisCategoryLumaDc = 0;
constexpr int32_t kTrellisCategoryLuma4x4 = 2;
constexpr int32_t kTrellisCategoryChromaDc = 3;
constexpr int32_t kTrellisCategoryLuma8x8 = 5;
constexpr int32_t kTrellisErrBadCategory = -1;

// Fills the six trellis entries of the function table (ETrellisKind order): the portable members,
// replaced by the SSE2 members with SSE2 and by the SSSE3 members with SSSE3.
void SetupTrellisFuncs(void (**entries)(), uint32_t cpu_flags);

// Quantises `coefs` in place at `qp`, then lets the trellis re-choose the levels against
// `cabac_states` (one byte per CABAC context, 2 x pStateIdx + valMPS, indexed by context index).
// `coefs` holds 16 values of a 4x4 block in raster order or 64 of an 8x8 block in the 8x8
// kernels' order (quantised with the inter rounding), or the 16 Hadamard-transformed luma DC
// values of an intra 16x16 MB in raster order or the 4 of a chroma DC block; DC blocks are
// quantised as the DC quantisers do (half the multiplier of position 0, twice its rounding) with
// the intra rounding, and searched whole, also when only their first value is left. Returns 1 when a level remains, 0 when the block is empty (all its
// values cleared), kTrellisErrBadCategory for another category or QP outside 0..51 (coefs
// untouched).
int32_t TrellisQuantCabac(const SPikeFuncPtrList* funcs, const uint8_t* cabac_states,
                          int16_t* coefs, int32_t qp, int32_t category);

}  // namespace PikeEnc

#endif  // CODEC_H264_ENCODER_TRELLIS_QUANT_H_
