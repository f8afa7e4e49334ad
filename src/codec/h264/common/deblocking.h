// Portable in-loop deblocking kernels of H.264, in place. Each takes a pointer to q0 of the
// first line: a horizontal edge runs along a row (lines are columns), a vertical edge along a
// column (lines are rows). Luma filters 16 lines, chroma 8 lines of both planes.
//
// tc: a luma entry below 0 leaves its four lines alone; a chroma entry (the standard's tc0 + 1
// for each pair of lines) of 0 or below leaves its two lines alone.
#ifndef CODEC_H264_COMMON_DEBLOCKING_H_
#define CODEC_H264_COMMON_DEBLOCKING_H_

#include <cstdint>

namespace PikeCommon {

typedef void (*PikeDeblockLumaNormalFunc)(uint8_t* pixel, int32_t stride, int32_t alpha,
                                          int32_t beta, const int8_t tc[4]);
typedef void (*PikeDeblockLumaStrongFunc)(uint8_t* pixel, int32_t stride, int32_t alpha,
                                          int32_t beta);
typedef void (*PikeDeblockChromaNormalFunc)(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                            int32_t beta, const int8_t tc[4]);
typedef void (*PikeDeblockChromaStrongFunc)(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                            int32_t beta);

// Workers: `across` steps from a sample to the next across the edge, `along` to the next line.
void DeblockLumaNormal_c(uint8_t* pixel, int32_t across, int32_t along, int32_t alpha, int32_t beta,
                         const int8_t tc[4]);
void DeblockLumaStrong_c(uint8_t* pixel, int32_t across, int32_t along, int32_t alpha,
                         int32_t beta);
void DeblockChromaNormal_c(uint8_t* cb, uint8_t* cr, int32_t across, int32_t along, int32_t alpha,
                           int32_t beta, const int8_t tc[4]);
void DeblockChromaStrong_c(uint8_t* cb, uint8_t* cr, int32_t across, int32_t along, int32_t alpha,
                           int32_t beta);

// The eight table entries: luma and chroma, strength below 4 (Normal) and 4 (Strong).
void DeblockLumaNormalHorEdge_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta,
                                const int8_t tc[4]);
void DeblockLumaStrongHorEdge_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta);
void DeblockLumaNormalVerEdge_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta,
                                const int8_t tc[4]);
void DeblockLumaStrongVerEdge_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta);
void DeblockChromaNormalHorEdge_c(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                  int32_t beta, const int8_t tc[4]);
void DeblockChromaStrongHorEdge_c(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                  int32_t beta);
void DeblockChromaNormalVerEdge_c(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                  int32_t beta, const int8_t tc[4]);
void DeblockChromaStrongVerEdge_c(uint8_t* cb, uint8_t* cr, int32_t stride, int32_t alpha,
                                  int32_t beta);

// Chroma edges 0 and 2 of one direction of an MB in both planes: the vertical edges at columns 0
// and 4 of cb and cr (the MB's top-left samples) or the horizontal ones at rows 0 and 4. Edge 0
// (the MB edge) with alpha[0], beta[0] and tc[0 .. 3], edge 2 with alpha[1], beta[1] and
// tc[4 .. 7], as the normal filter's tc; edge 0 takes the strong filter where strong_edge0 is
// set. The two edges share no sample.
typedef void (*PikeDeblockChromaMbFunc)(uint8_t* cb, uint8_t* cr, int32_t stride,
                                        const uint8_t alpha[2], const uint8_t beta[2],
                                        const int8_t tc[8], bool strong_edge0);
void DeblockChromaMbVerEdges_c(uint8_t* cb, uint8_t* cr, int32_t stride, const uint8_t alpha[2],
                               const uint8_t beta[2], const int8_t tc[8], bool strong_edge0);

// The four vertical luma edges of an MB, at columns 0, 4, 8 and 12 from pixel (its top-left
// sample), filtered in that order: edge 0 with alpha[0], beta[0] and the strong filter where
// strong_edge0 is set, else the normal one; the others with alpha[1], beta[1] and the normal
// filter. Edge e takes tc[4 e .. 4 e + 3] (the first four are not read by the strong filter).
typedef void (*PikeDeblockLumaMbFunc)(uint8_t* pixel, int32_t stride, const uint8_t alpha[2],
                                      const uint8_t beta[2], const int8_t tc[16],
                                      bool strong_edge0);
void DeblockLumaMbVerEdges_c(uint8_t* pixel, int32_t stride, const uint8_t alpha[2],
                             const uint8_t beta[2], const int8_t tc[16], bool strong_edge0);

// The three inner vertical luma edges of an MB, at columns 4, 8 and 12 from pixel (its top-left
// sample), filtered in that order with the normal filter and one pair of limits; edge e takes
// tc[4 (e - 1) .. 4 (e - 1) + 3].
typedef void (*PikeDeblockLumaInnerFunc)(uint8_t* pixel, int32_t stride, int32_t alpha,
                                         int32_t beta, const int8_t tc[12]);
void DeblockLumaMbInnerVerEdges_c(uint8_t* pixel, int32_t stride, int32_t alpha, int32_t beta,
                                  const int8_t tc[12]);

// Number of non-zero counts of a macroblock: 16 luma and 8 chroma 4x4 blocks.
constexpr int32_t kPikeNonZeroCountSize = 24;
// Turns each of the 24 counts into 1 (non-zero) or 0, in place.
void NonZeroFlags_c(uint8_t* counts);

// Boundary strengths of the internal 4x4 edges of an inter macroblock with 4x4 transforms:
// flags holds the 16 luma non-zero flags and mvs the 16 motion vectors (x, y), both in raster
// order of the 4x4 blocks. For direction d (0: vertical edges, 1: horizontal), edge e (1..3)
// and segment i, bs[16 * d + 4 * e + i] is 2 where either block has coefficients, else 1 where
// compare_mvs is set and a component of the two vectors differs by 4 or more, else 0. The
// entries of edge 0 are left alone.
typedef void (*PikeDeblockBsInternalFunc)(const uint8_t* flags, const int16_t* mvs,
                                          bool compare_mvs, uint8_t* bs);
void DeblockBsInternal4x4_c(const uint8_t* flags, const int16_t* mvs, bool compare_mvs,
                            uint8_t* bs);

// The four strengths of an MB's left (direction 0) or top (direction 1) edge against an inter
// neighbour. counts, mvs and refs are the MB's 16 non-zero counts (raster order of the 4x4
// blocks), 16 motion vectors (x, y) and 4 reference indices (by 8x8 quadrant); the other_ ones
// the neighbour's. Segment i joins the MB's block 4i (left) or i (top) to the neighbour's block
// 4i + 3 or 12 + i: bs[i] is 2 where either has coefficients, else 1 where their reference
// indices differ or a component of their vectors differs by 4 or more, else 0.
typedef void (*PikeDeblockBsEdgeFunc)(const int8_t* counts, const int8_t* other_counts,
                                      const int16_t* mvs, const int16_t* other_mvs,
                                      const int8_t* refs, const int8_t* other_refs,
                                      int32_t direction, uint8_t* bs);
void DeblockBsEdge_c(const int8_t* counts, const int8_t* other_counts, const int16_t* mvs,
                     const int16_t* other_mvs, const int8_t* refs, const int8_t* other_refs,
                     int32_t direction, uint8_t* bs);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_DEBLOCKING_H_
