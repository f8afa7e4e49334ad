// SSE2 members of the luma six-tap family and of the frame half-pel plane filter (the "_mmx"
// 4-column one included).
#include <emmintrin.h>

#include "codec/h264/encoder/x86/hpel_plane.h"
#include "codec/h264/encoder/x86/mc_filter.h"

// Must be defined before the two includes, since it names the namespace their functions are called
// through below. The SSSE3 source includes the same bodies under another name, which keeps the two
// sets of functions distinct when linked together.
#define MORVO_MC_FILTER_NAMESPACE sse2
#include "codec/h264/encoder/x86/mc_filter_body.inc"
// The plane bodies build on the six-tap ones.
#include "codec/h264/encoder/x86/hpel_plane_body.inc"

namespace PikeCommon {

// This signature carries no width, so the wrapper supplies it; other widths need a width form.
void McQpelHorW4_mmx(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t height) {
  sse2::HorFilter(src, src_stride, dst, dst_stride, 4, height);
}
void McQpelHorW8_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t height) {
  sse2::HorFilter(src, src_stride, dst, dst_stride, 8, height);
}
void McQpelHorW16_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t height) {
  sse2::HorFilter(src, src_stride, dst, dst_stride, 16, height);
}
void McQpelVerW8_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                      int32_t height) {
  sse2::VerFilter(src, src_stride, dst, dst_stride, 8, height);
}
// The width goes straight to the shared body, the same one the W4 entry uses, so the 8 in the name
// selects nothing here.
void McHalfpelVerW8_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height) {
  sse2::VerFilter(src, src_stride, dst, dst_stride, width, height);
}
void McHalfpelVerW4_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height) {
  sse2::VerFilter(src, src_stride, dst, dst_stride, width, height);
}
// Shares its body with the fixed-width horizontal entries; a change there affects them all.
void McHalfpelHorW9W17_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst,
                            int32_t dst_stride, int32_t width, int32_t height) {
  sse2::HorFilter(src, src_stride, dst, dst_stride, width, height);
}
void McHalfpelHorW5_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                         int32_t width, int32_t height) {
  sse2::HorFilter(src, src_stride, dst, dst_stride, width, height);
}
// Filtering in both directions needs margins on all four sides of the block: two samples before
// and three after, in rows as well as columns.
void McLumaCenter_sse2(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, int32_t height) {
  sse2::CenterFilter(src, src_stride, dst, dst_stride, width, height);
}

// `buf` is scratch owned by the caller, so no allocation happens here; the benchmark provides
// width + 33 values for a width of 64.
void HpelFilterFrame_sse2(uint8_t* dsth, uint8_t* dstv, uint8_t* dstc, const uint8_t* src,
                          intptr_t stride, int32_t width, int32_t height, int16_t* buf) {
  sse2::FilterFrame(dsth, dstv, dstc, src, stride, width, height, buf);
}

// Handles one row. `stride` is needed to reach the rows above and below, and `buf` is handed over
// writable for the centre row.
void HpelFilterVerRow_mmx(uint8_t* dstv, const uint8_t* src, int16_t* buf, intptr_t stride,
                          int32_t width) {
  sse2::VerRow(dstv, src, buf, stride, width);
}
// Has no source picture: `buf` is its only input, so it must already hold the sums for this row.
void HpelFilterCenterRow_mmx(uint8_t* dstc, const int16_t* buf, int32_t width) {
  sse2::CenterRow(dstc, buf, width);
}
// Needs neither `stride` nor `buf`, because its six taps lie within one row.
void HpelFilterHorRow_mmx(uint8_t* dsth, const uint8_t* src, int32_t width) {
  sse2::HorRow(dsth, src, width);
}

}  // namespace PikeCommon
