// x86 members of the SAD family: plain SAD by block size, the four-neighbour SAD (the reference
// moved one row up, one row down, one sample left, one right) and the SSDs of the two 4x4 blocks of
// an 8x4 area. Each gives exactly the result of its portable version. Strides are signed byte
// distances; no member has an alignment requirement, allocates or writes outside its output.
#ifndef CODEC_H264_ENCODER_X86_SAMPLE_SAD_H_
#define CODEC_H264_ENCODER_X86_SAMPLE_SAD_H_

#include <cstdint>

namespace PikeCommon {

// Sum of |source - reference| over the block.
uint32_t PikeSampleSad4x4_mmx(const uint8_t* source, int32_t source_stride,
                              const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSad8x8Shifted_sse2(const uint8_t* source, int32_t source_stride,
                                      const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSad16x8_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSad8x16_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSad16x16_sse2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSad16x8_avx2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride);
uint32_t PikeSampleSad16x16_avx2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride);

// SADs of `count` horizontally adjacent 8x8 blocks (as PikeBlockSad8x8Row_c): two blocks per
// 16-byte row (four per 32-byte row for AVX2), a last odd block with 8-byte rows.
void PikeSampleSad8x8Row_sse2(const uint8_t* source, int32_t source_stride,
                              const uint8_t* reference, int32_t reference_stride, int32_t count,
                              uint32_t* out);
void PikeSampleSad8x8Row_avx2(const uint8_t* source, int32_t source_stride,
                              const uint8_t* reference, int32_t reference_stride, int32_t count,
                              uint32_t* out);

// The same SADs with pointer-sized strides: the single-candidate path of the multi-candidate
// SADs for 64-byte cache lines; no table installs them.
uint32_t PixelSad16x16_sse2(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                            intptr_t second_stride);
uint32_t PixelSad16x8_sse2(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                           intptr_t second_stride);
uint32_t PixelSad8x16_mmx2(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                           intptr_t second_stride);
uint32_t PixelSad8x8_mmx2(const uint8_t* first, intptr_t first_stride, const uint8_t* second,
                          intptr_t second_stride);

// out[0..3]: SADs against the reference one row up, one row down, one sample left and right.
// They read the reference rows -1 to height and the columns -1 to width.
void PikeSampleSadFour16x16_sse2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]);
void PikeSampleSadFour16x8_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride,
                                uint32_t out[4]);
void PikeSampleSadFour8x16_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride,
                                uint32_t out[4]);
void PikeSampleSadFour8x8_sse2(const uint8_t* source, int32_t source_stride,
                               const uint8_t* reference, int32_t reference_stride, uint32_t out[4]);
void PikeSampleSadFour4x4_sse2(const uint8_t* source, int32_t source_stride,
                               const uint8_t* reference, int32_t reference_stride, uint32_t out[4]);
void PikeSampleSadFour16x16_avx2(const uint8_t* source, int32_t source_stride,
                                 const uint8_t* reference, int32_t reference_stride,
                                 uint32_t out[4]);
void PikeSampleSadFour16x8_avx2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride,
                                uint32_t out[4]);

// out[0]: SSD of the left 4x4 block, out[1]: of the right one.
void PikeSampleSsd8x4_sse2(const uint8_t* source, int32_t source_stride, const uint8_t* reference,
                           int32_t reference_stride, uint32_t out[2]);
// The 4x4 SSDs of an 8x8 block (top-left, top-right, bottom-left, bottom-right) and of a 16x16
// block (the four of each 8x8 quadrant, quadrants in that same order), as the portable
// PikeBlockSsdParts members.
void PikeSampleSsdParts8x8_sse2(const uint8_t* source, int32_t source_stride,
                                const uint8_t* reference, int32_t reference_stride,
                                uint32_t out[4]);
void PikeSampleSsdParts16x16_sse2(const uint8_t* source, int32_t source_stride,
                                  const uint8_t* reference, int32_t reference_stride,
                                  uint32_t out[16]);

// The 4x4 SSDs of `source` against `first` and against `second` in one pass, each in the part
// order of the SsdParts members above.
void PikeSampleSsdPairParts8x8_sse2(const uint8_t* source, int32_t source_stride,
                                    const uint8_t* first, int32_t first_stride,
                                    const uint8_t* second, int32_t second_stride,
                                    uint32_t first_out[4], uint32_t second_out[4]);
void PikeSampleSsdPairParts16x16_sse2(const uint8_t* source, int32_t source_stride,
                                      const uint8_t* first, int32_t first_stride,
                                      const uint8_t* second, int32_t second_stride,
                                      uint32_t first_out[16], uint32_t second_out[16]);

void PikeSampleSsdPairParts8x8_avx2(const uint8_t* source, int32_t source_stride,
                                    const uint8_t* first, int32_t first_stride,
                                    const uint8_t* second, int32_t second_stride,
                                    uint32_t first_out[4], uint32_t second_out[4]);

void PikeSampleSsdPairParts16x16_avx2(const uint8_t* source, int32_t source_stride,
                                      const uint8_t* first, int32_t first_stride,
                                      const uint8_t* second, int32_t second_stride,
                                      uint32_t first_out[16], uint32_t second_out[16]);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_SAMPLE_SAD_H_
