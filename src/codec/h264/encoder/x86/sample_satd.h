// x86 members of the SATD family: half the sum of the absolute 4x4 Hadamard coefficients of
// (source - reference), by block size. Each gives exactly the portable SATD of its size; the
// halving is exact because every 4x4 coefficient sum is even. Strides are signed byte distances;
// no alignment is needed and only the block's bytes are read.
#ifndef CODEC_H264_ENCODER_X86_SAMPLE_SATD_H_
#define CODEC_H264_ENCODER_X86_SAMPLE_SATD_H_

#include <cstdint>

namespace PikeCommon {

uint32_t PikeSampleSatd4x4_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd8x8_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd8x16_sse2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd16x8_sse2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd16x16_sse2(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride);

// Installed under SSE4.1 and AVX2 only; AVX2 has no 4x4 member.
uint32_t PikeSampleSatd4x4_sse41(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd8x8_sse41(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd8x16_sse41(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd16x8_sse41(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd16x16_sse41(const uint8_t* source, int32_t source_stride,
                                   const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd8x8_avx2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd8x16_avx2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd16x8_avx2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSatd16x16_avx2(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride);

// SATD of the source against the rounded average (a + b + 1) >> 1 of two blocks, each with its
// own stride: a quarter-sample position between two sample planes, costed without storing the
// average. Installed under AVX2.
uint32_t PikeSampleSatdAvg8x8_avx2(const uint8_t* source, int32_t source_stride,
                                   const uint8_t* first, int32_t first_stride,
                                   const uint8_t* second, int32_t second_stride);
uint32_t PikeSampleSatdAvg8x16_avx2(const uint8_t* source, int32_t source_stride,
                                    const uint8_t* first, int32_t first_stride,
                                    const uint8_t* second, int32_t second_stride);
uint32_t PikeSampleSatdAvg16x8_avx2(const uint8_t* source, int32_t source_stride,
                                    const uint8_t* first, int32_t first_stride,
                                    const uint8_t* second, int32_t second_stride);
uint32_t PikeSampleSatdAvg16x16_avx2(const uint8_t* source, int32_t source_stride,
                                     const uint8_t* first, int32_t first_stride,
                                     const uint8_t* second, int32_t second_stride);

// The 16x16 SATDs of one source block against four candidates in one call, costs[k] for
// candidate k: against four blocks of one stride, and against four averages of two blocks as
// PikeSampleSatdAvg16x16_avx2 forms them. Installed under AVX2.
void PikeSampleSatdFour16x16_avx2(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* const references[4], int32_t reference_stride,
                                  uint32_t costs[4]);
void PikeSampleSatdAvgFour16x16_avx2(const uint8_t* source, int32_t source_stride,
                                     const uint8_t* const first[4], const int32_t first_stride[4],
                                     const uint8_t* const second[4],
                                     const int32_t second_stride[4], uint32_t costs[4]);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SAMPLE_SATD_H_
