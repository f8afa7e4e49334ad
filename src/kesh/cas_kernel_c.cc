/*
 * Turns the strength into a negated k once, then runs each row of the band through the shared row
 * routine, which takes neighbours from the whole plane.
 */
#include "kesh/cas_kernels.h"

namespace kesh {

int32_t cas_kernel_c(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                     int32_t width, int32_t height, float strength, int32_t first_row,
                     int32_t end_row) {
  const float neg_k = -internal::CasK(strength);
  for (int32_t y = first_row; y < end_row; ++y) {
    internal::CasRow(src, src_stride, dst + static_cast<int64_t>(y) * dst_stride, width, height, y,
                     0, width, neg_k);
  }
  return 0;
}

}  // namespace kesh
