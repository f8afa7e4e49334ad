// SSSE3 members of the luma six-tap family and of the frame half-pel plane filter.
#include <tmmintrin.h>

#include "codec/h264/encoder/x86/hpel_plane.h"
#include "codec/h264/encoder/x86/mc_filter.h"

// Has to come before the includes, which compile the shared bodies a second time, here with the
// SSSE3 intrinsics header in place.
#define MORVO_MC_FILTER_NAMESPACE ssse3
#include "codec/h264/encoder/x86/mc_filter_body.inc"
// The plane bodies build on the six-tap ones.
#include "codec/h264/encoder/x86/hpel_plane_body.inc"

namespace PikeCommon {

// One entry takes every width, where the SSE2 set has separate names for 4 and 8 columns.
void McLumaVerFilter_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                           int32_t width, int32_t height) {
  ssse3::VerFilter(src, src_stride, dst, dst_stride, width, height);
}
// Runs the same body as McHalfpelHor_ssse3 below, so the two give identical output for equal
// arguments.
void McQpelHor_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height) {
  ssse3::HorFilter(src, src_stride, dst, dst_stride, width, height);
}
void McHalfpelHor_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t width, int32_t height) {
  ssse3::HorFilter(src, src_stride, dst, dst_stride, width, height);
}
void McLumaCenter_ssse3(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                        int32_t width, int32_t height) {
  ssse3::CenterFilter(src, src_stride, dst, dst_stride, width, height);
}

// Only the whole-frame form exists at this level; the single-row entries are in the SSE2 set. The
// caller supplies `buf`.
void HpelFilterFrame_ssse3(uint8_t* dsth, uint8_t* dstv, uint8_t* dstc, const uint8_t* src,
                           intptr_t stride, int32_t width, int32_t height, int16_t* buf) {
  ssse3::FilterFrame(dsth, dstv, dstc, src, stride, width, height, buf);
}

}  // namespace PikeCommon
