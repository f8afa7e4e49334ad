// x86 members of the in-loop deblocking family (the H.264 luma and chroma edge filters). Each
// gives exactly the portable kernel's samples for every input and touches only the samples the
// portable kernel may change or must read; no alignment is required. pix points at q0 of the
// first line; the "V" kernels filter a horizontal edge (rows p.. above, q.. below), the chroma
// "H" kernels a vertical edge (columns at pix - 2 .. pix + 1). Only the low byte of alpha and
// beta is used.
#ifndef CODEC_H264_ENCODER_X86_DEBLOCKING_X86_H_
#define CODEC_H264_ENCODER_X86_DEBLOCKING_X86_H_

#include <cstdint>

namespace PikeCommon {

// Luma, 16 positions: tc0[k] for positions 4k .. 4k + 3, negative = not filtered.
void DeblockLumaLt4V_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                           const int8_t* tc0);
void DeblockLumaEq4V_ssse3(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta);
void DeblockLumaLt4V_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                          const int8_t* tc0);
void DeblockLumaEq4V_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta);
// Luma, a vertical edge (columns pix - 4 .. pix + 3 of 16 rows), transposed in registers. The
// strong filter writes each row's 8 bytes back whole, the unfiltered ones with their own values;
// the normal filter the 4 bytes p1 .. q1 of each row.
void DeblockLumaLt4H_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                          const int8_t* tc0);
void DeblockLumaEq4H_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta);

// Chroma, 8 positions of both planes: tc[k] for positions 2k and 2k + 1, 0 or below = not
// filtered.
void DeblockChromaLt4V_ssse3(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
                             const int8_t* tc);
void DeblockChromaEq4V_ssse3(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta);
void DeblockChromaLt4H_ssse3(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
                             const int8_t* tc);
void DeblockChromaEq4H_ssse3(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta);
void DeblockChromaLt4V_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
                            const int8_t* tc);
void DeblockChromaEq4V_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta);
void DeblockChromaLt4H_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta,
                            const int8_t* tc);
void DeblockChromaEq4H_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha, int32_t beta);

// Luma, the four vertical edges of an MB in three transpositions, as DeblockLumaMbVerEdges_c.
// Reads columns -4 .. 15 of the 16 rows; writes each row's 16 bytes from column -2 back whole
// (from column -4 with the strong edge 0, as the strong kernel does).
void DeblockLumaMbVerEdges_avx2(uint8_t* pix, int32_t stride, const uint8_t* alpha,
                                const uint8_t* beta, const int8_t* tc, bool strong_edge0);

// Luma, the three inner vertical edges of an MB in two transpositions, as
// DeblockLumaMbInnerVerEdges_c. Reads and writes back the MB's 16 columns of its 16 rows.
void DeblockLumaMbInnerVerEdges_avx2(uint8_t* pix, int32_t stride, int32_t alpha, int32_t beta,
                                     const int8_t* tc);

// Chroma, both planes' vertical edges 0 and 2 of an MB in one transposition, as
// DeblockChromaMbVerEdges_c. Each row's 8 bytes from column -2 go back whole.
void DeblockChromaMbVerEdges_avx2(uint8_t* cb, uint8_t* cr, int32_t stride, const uint8_t* alpha,
                                  const uint8_t* beta, const int8_t* tc, bool strong_edge0);

// Size of the luma transposition scratch: 8 rows of 16 bytes, row k holding column k of the
// 16 x 8 area p3 .. q3 around a vertical edge (row 4 is q0).
constexpr int32_t kPikeDeblockScratchBytes = 128;
// 16 rows of 8 bytes from `pix` (4 left of the edge) into the scratch, and back.
void DeblockLumaTransposeH2V_sse2(const uint8_t* pix, int32_t stride, uint8_t* scratch);
void DeblockLumaTransposeV2H_sse2(uint8_t* pix, int32_t stride, const uint8_t* scratch);

// Each of the 24 non-zero counts becomes min(count, 1), in place.
void NonZeroCountFlags_sse2(uint8_t* counts);

// Internal 4x4-edge boundary strengths, as DeblockBsInternal4x4_c.
void DeblockBsInternal4x4_sse2(const uint8_t* flags, const int16_t* mvs, bool compare_mvs,
                               uint8_t* bs);
// MB-edge boundary strengths against an inter neighbour, as DeblockBsEdge_c.
void DeblockBsEdge_sse2(const int8_t* counts, const int8_t* other_counts, const int16_t* mvs,
                        const int16_t* other_mvs, const int8_t* refs, const int8_t* other_refs,
                        int32_t direction, uint8_t* bs);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_DEBLOCKING_X86_H_
