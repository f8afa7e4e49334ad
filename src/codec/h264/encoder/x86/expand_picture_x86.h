// SSE2 border expansion: the margin (32 luma, 16 chroma samples on every side) takes the
// nearest picture sample. All three fill the whole margin for any width of 1 or more (the
// top and bottom borders cover every column, not only whole 16-column chunks), so they give
// the portable expanders' samples; the aligned chroma member differs only in its stores.
#ifndef CODEC_H264_ENCODER_X86_EXPAND_PICTURE_X86_H_
#define CODEC_H264_ENCODER_X86_EXPAND_PICTURE_X86_H_

#include <cstdint>

namespace PikeCommon {

void ExpandPictureLuma_sse2(uint8_t* plane, int32_t stride, int32_t width, int32_t height);
void ExpandPictureChromaUnalign_sse2(uint8_t* plane, int32_t stride, int32_t width, int32_t height);
void ExpandPictureChromaAlign_sse2(uint8_t* plane, int32_t stride, int32_t width, int32_t height);

}  // namespace PikeCommon

#endif  // CODEC_H264_ENCODER_X86_EXPAND_PICTURE_X86_H_
