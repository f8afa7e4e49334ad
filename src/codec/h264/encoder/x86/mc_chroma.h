// x86 members of the chroma motion-compensation family: the bilinear eighth-sample
// interpolation dst = (w0 s[x,y] + w1 s[x+1,y] + w2 s[x,y+1] + w3 s[x+1,y+1] + 32) >> 6 of a
// 4- or 8-column block. `weights` points at w0..w3 (a ChromaWeightTable entry). They read
// height + 1 source rows of width + 1 bytes and write exactly height rows (any height of 1 or
// more).
#ifndef CODEC_H264_ENCODER_X86_MC_CHROMA_H_
#define CODEC_H264_ENCODER_X86_MC_CHROMA_H_

#include <cstdint>

namespace PikeCommon {

typedef void (*PikeMcChromaFunc)(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                                 int32_t dst_stride, const uint8_t* weights, int32_t height);
void McChromaW4_mmx(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                    const uint8_t* weights, int32_t height);
void McChromaW8_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     const uint8_t* weights, int32_t height);
void McChromaW8_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      const uint8_t* weights, int32_t height);
void McChromaW8_avx2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     const uint8_t* weights, int32_t height);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_MC_CHROMA_H_
