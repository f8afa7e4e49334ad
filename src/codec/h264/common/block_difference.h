// Block difference kernels: sums of absolute and of squared differences of 8-bit blocks in
// every H.264 partition size. Portable versions; larger sizes are built from smaller ones and
// equal the plain sums. No state, no allocation, no overflow (a 16x16 SAD is at most 65280).
#ifndef CODEC_H264_COMMON_BLOCK_DIFFERENCE_H_
#define CODEC_H264_COMMON_BLOCK_DIFFERENCE_H_

#include <cstdint>

namespace PikeCommon {

// Sum of |block - reference| over the block.
typedef uint32_t (*PikeBlockSadFunc)(const uint8_t* block, int32_t block_stride,
                                     const uint8_t* reference, int32_t reference_stride);
// The 4x4 SSD of each 4x4 part to out, in H.264 4x4 block index order.
typedef void (*PikeBlockSsdPartsFunc)(const uint8_t* block, int32_t block_stride,
                                      const uint8_t* reference, int32_t reference_stride,
                                      uint32_t* out);
// out[0..3]: SADs against the reference one row up, one row down, one sample left and right.
typedef void (*PikeBlockSadNeighboursFunc)(const uint8_t* block, int32_t block_stride,
                                           const uint8_t* reference, int32_t reference_stride,
                                           uint32_t out[4]);
// SAD of a source block of stride 16 against one candidate.
typedef uint32_t (*PikeBlockSadFixedFunc)(const uint8_t* source, const uint8_t* candidate,
                                          intptr_t candidate_stride);
// out[i]: SAD of the stride-16 source against candidate i; all candidates share one stride.
typedef void (*PikeBlockSadCandidates3Func)(const uint8_t* source, const uint8_t* candidate0,
                                            const uint8_t* candidate1, const uint8_t* candidate2,
                                            intptr_t candidate_stride, uint32_t out[3]);
typedef void (*PikeBlockSadCandidates4Func)(const uint8_t* source, const uint8_t* candidate0,
                                            const uint8_t* candidate1, const uint8_t* candidate2,
                                            const uint8_t* candidate3, intptr_t candidate_stride,
                                            uint32_t out[4]);

// Stride of the source block of the fixed-source and candidate kernels.
constexpr int32_t kPikeFixedSourceStride = 16;

// Plain SAD.
uint32_t PikeBlockSad16x16_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                             int32_t reference_stride);
uint32_t PikeBlockSad16x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride);
uint32_t PikeBlockSad8x16_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride);
uint32_t PikeBlockSad8x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride);
uint32_t PikeBlockSad4x4_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride);
uint32_t PikeBlockSad8x4_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride);
uint32_t PikeBlockSad4x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride);

// SSD of one 4x4 block.
uint32_t PikeBlockSsd4x4_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                           int32_t reference_stride);
// SSD in 4x4 parts. 8x4: left, right. 4x8: top, bottom. 8x8: top-left, top-right, bottom-left,
// bottom-right. 16x16: the four parts of each 8x8 quadrant, quadrants in that same order.
void PikeBlockSsdParts16x16_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                              int32_t reference_stride, uint32_t* out);
void PikeBlockSsdParts8x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride, uint32_t* out);
void PikeBlockSsdParts8x4_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride, uint32_t* out);
void PikeBlockSsdParts4x8_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                            int32_t reference_stride, uint32_t* out);

// SADs of `count` (1 or more) horizontally adjacent 8x8 blocks: out[i] is the block 8 * i samples
// to the right.
typedef void (*PikeBlockSad8x8RowFunc)(const uint8_t* block, int32_t block_stride,
                                       const uint8_t* reference, int32_t reference_stride,
                                       int32_t count, uint32_t* out);
void PikeBlockSad8x8Row_c(const uint8_t* block, int32_t block_stride, const uint8_t* reference,
                          int32_t reference_stride, int32_t count, uint32_t* out);

// The 8x8 SADs of the top-left, top-right, bottom-left and bottom-right quadrants.
void PikeBlockSadQuadrants16x16_c(const uint8_t* block, int32_t block_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  uint32_t out[4]);

// Neighbour SADs; they read one row and one column around the reference block.
void PikeBlockSadNeighbours16x16_c(const uint8_t* block, int32_t block_stride,
                                   const uint8_t* reference, int32_t reference_stride,
                                   uint32_t out[4]);
void PikeBlockSadNeighbours16x8_c(const uint8_t* block, int32_t block_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  uint32_t out[4]);
void PikeBlockSadNeighbours8x16_c(const uint8_t* block, int32_t block_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  uint32_t out[4]);
void PikeBlockSadNeighbours8x8_c(const uint8_t* block, int32_t block_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]);
void PikeBlockSadNeighbours4x4_c(const uint8_t* block, int32_t block_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]);
void PikeBlockSadNeighbours8x4_c(const uint8_t* block, int32_t block_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]);
void PikeBlockSadNeighbours4x8_c(const uint8_t* block, int32_t block_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]);

// Fixed-source SADs.
uint32_t PikeBlockSadFixed16x16_c(const uint8_t* source, const uint8_t* candidate,
                                  intptr_t candidate_stride);
uint32_t PikeBlockSadFixed16x8_c(const uint8_t* source, const uint8_t* candidate,
                                 intptr_t candidate_stride);
uint32_t PikeBlockSadFixed8x16_c(const uint8_t* source, const uint8_t* candidate,
                                 intptr_t candidate_stride);
uint32_t PikeBlockSadFixed8x8_c(const uint8_t* source, const uint8_t* candidate,
                                intptr_t candidate_stride);
uint32_t PikeBlockSadFixed4x4_c(const uint8_t* source, const uint8_t* candidate,
                                intptr_t candidate_stride);
uint32_t PikeBlockSadFixed8x4_c(const uint8_t* source, const uint8_t* candidate,
                                intptr_t candidate_stride);
uint32_t PikeBlockSadFixed4x8_c(const uint8_t* source, const uint8_t* candidate,
                                intptr_t candidate_stride);

// Candidate SADs.
void PikeBlockSadCandidates3_16x16_c(const uint8_t* source, const uint8_t* candidate0,
                                     const uint8_t* candidate1, const uint8_t* candidate2,
                                     intptr_t candidate_stride, uint32_t out[3]);
void PikeBlockSadCandidates3_16x8_c(const uint8_t* source, const uint8_t* candidate0,
                                    const uint8_t* candidate1, const uint8_t* candidate2,
                                    intptr_t candidate_stride, uint32_t out[3]);
void PikeBlockSadCandidates3_8x16_c(const uint8_t* source, const uint8_t* candidate0,
                                    const uint8_t* candidate1, const uint8_t* candidate2,
                                    intptr_t candidate_stride, uint32_t out[3]);
void PikeBlockSadCandidates3_8x8_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t candidate_stride, uint32_t out[3]);
void PikeBlockSadCandidates3_4x4_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t candidate_stride, uint32_t out[3]);
void PikeBlockSadCandidates3_8x4_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t candidate_stride, uint32_t out[3]);
void PikeBlockSadCandidates3_4x8_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   intptr_t candidate_stride, uint32_t out[3]);
void PikeBlockSadCandidates4_16x16_c(const uint8_t* source, const uint8_t* candidate0,
                                     const uint8_t* candidate1, const uint8_t* candidate2,
                                     const uint8_t* candidate3, intptr_t candidate_stride,
                                     uint32_t out[4]);
void PikeBlockSadCandidates4_16x8_c(const uint8_t* source, const uint8_t* candidate0,
                                    const uint8_t* candidate1, const uint8_t* candidate2,
                                    const uint8_t* candidate3, intptr_t candidate_stride,
                                    uint32_t out[4]);
void PikeBlockSadCandidates4_8x16_c(const uint8_t* source, const uint8_t* candidate0,
                                    const uint8_t* candidate1, const uint8_t* candidate2,
                                    const uint8_t* candidate3, intptr_t candidate_stride,
                                    uint32_t out[4]);
void PikeBlockSadCandidates4_8x8_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   const uint8_t* candidate3, intptr_t candidate_stride,
                                   uint32_t out[4]);
void PikeBlockSadCandidates4_4x4_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   const uint8_t* candidate3, intptr_t candidate_stride,
                                   uint32_t out[4]);
void PikeBlockSadCandidates4_8x4_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   const uint8_t* candidate3, intptr_t candidate_stride,
                                   uint32_t out[4]);
void PikeBlockSadCandidates4_4x8_c(const uint8_t* source, const uint8_t* candidate0,
                                   const uint8_t* candidate1, const uint8_t* candidate2,
                                   const uint8_t* candidate3, intptr_t candidate_stride,
                                   uint32_t out[4]);

// The 8x8 SADs of the two chroma blocks of a macroblock in one call: out[0] of the first pair
// (u), out[1] of the second (v). Both source blocks share one stride, both references another.
typedef void (*PikeBlockSadPair8x8Func)(const uint8_t* block_u, const uint8_t* block_v,
                                        int32_t block_stride, const uint8_t* reference_u,
                                        const uint8_t* reference_v, int32_t reference_stride,
                                        uint32_t out[2]);
void PikeBlockSadPair8x8_c(const uint8_t* block_u, const uint8_t* block_v, int32_t block_stride,
                           const uint8_t* reference_u, const uint8_t* reference_v,
                           int32_t reference_stride, uint32_t out[2]);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_BLOCK_DIFFERENCE_H_
