/*
 * Settles the thread count, strength and kernel once in the constructor, then runs that kernel
 * over a plane on each process_luma call. The call checks its arguments, swaps the source for the
 * work copy when both planes are the same, and runs the rows either directly or in bands through
 * Cas_Pal and the pool. The plain functions at the end wrap the same object behind a pointer.
 */
#include "kesh/cas.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kesh/cpu_features.h"
#include "kesh/kesh_log.h"
#include "kesh/pal_pool.h"

namespace kesh {
namespace {

constexpr int32_t kCpuMaskLine = 20;
constexpr int32_t kInitLine = 32;
constexpr int32_t kAvx2Line = 41;
constexpr int32_t kAvx512Line = 48;
constexpr int32_t kAllocLine = 147;
constexpr int32_t kSizeChangedLine = 154;
constexpr int32_t kReallocLine = 156;

// No processor affinity is applied to any thread of the library.
int32_t get_cpumask_affinity() {
  KESH_LOG(0, kCpuMaskLine, "cpu_mask:%#x", 0u);
  return 0;
}

// The pool's loop body: one band of rows through the sharpener's kernel.
class Cas_Pal : public PalLoop {
 public:
  Cas_Pal(CasKernel kernel, const uint8_t* src, int32_t src_stride, uint8_t* dst,
          int32_t dst_stride, int32_t width, int32_t height, float strength)
      : kernel_(kernel),
        src_(src),
        src_stride_(src_stride),
        dst_(dst),
        dst_stride_(dst_stride),
        width_(width),
        height_(height),
        strength_(strength) {}

  // A band still passes the full height, so the kernel can tell the plane's edge rows from the
  // band's own limits and read neighbour rows that belong to other bands.
  void operator()(int32_t start, int32_t end) const override {
    kernel_(src_, src_stride_, dst_, dst_stride_, width_, height_, strength_, start, end);
  }

 private:
  CasKernel kernel_;
  const uint8_t* src_;
  int32_t src_stride_;
  uint8_t* dst_;
  int32_t dst_stride_;
  int32_t width_;
  int32_t height_;
  float strength_;
};

}  // namespace

// Asking for 8 threads on a machine with 4 processors gives 4, and anything below 2, negatives
// included, gives 1. A NaN strength fails both comparisons and so takes the default.
Cas::Cas(int32_t, int32_t threads, float strength)
    : threads_(threads < 2 ? 1 : std::min(threads, cpu_count())),
      strength_(strength >= -2.0f && strength <= 5.0f ? strength : kCasDefaultStrength),
      kernel_(&cas_kernel_c) {
  get_cpumask_affinity();
  KESH_LOG(1, kInitLine, "init cas, cas_strength = %f, cas_planes = %d, cas_threads = %d",
           strength_, 1, threads_);
  if (cpu_has_avx2()) {
    kernel_ = &cas_kernel_avx2;
    KESH_LOG(1, kAvx2Line, "cas: CPU can support AVX2");
  }
  // Tested after AVX2 so that it replaces that choice where the processor has both.
  if (cpu_has_avx512()) {
    kernel_ = &cas_kernel_avx512;
    KESH_LOG(1, kAvx512Line, "cas: CPU can support AVX512");
  }
}

int32_t Cas::process_luma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                          int32_t width, float strength, int32_t height) {
  // Together with the width check below this also turns away negative strides, so the byte count
  // of the work copy is positive.
  if (!src || !dst || src_stride < width || dst_stride < width) return kCasErrArguments;
  // An empty plane has nothing to sharpen, and a work copy of 0 bytes is no copy.
  if (width < 1 || height < 1) return kCasErrArguments;
  // The kernel reads the rows and columns around each pixel, which in place would already hold
  // sharpened values.
  if (src == dst) {
    const size_t bytes = static_cast<size_t>(height) * static_cast<size_t>(src_stride);
    int32_t alloc_line = kAllocLine;
    // Width is left out because the buffer size depends on height and stride alone: 1080 rows of
    // stride 1920 take 2073600 bytes at any width. The logged last width is therefore the one at
    // allocation.
    if (copy_ && (copy_height_ != height || copy_stride_ != src_stride)) {
      KESH_LOG(2, kSizeChangedLine,
               "Cas pixel size changed, last[%dx%d, stride %d], curr[%dx%d, stride %d]",
               copy_width_, copy_height_, copy_stride_, width, height, src_stride);
      copy_.reset();
      alloc_line = kReallocLine;
    }
    if (!copy_) {
      // Left without a copy on failure, so the next call allocates afresh.
      copy_.reset(static_cast<uint8_t*>(std::malloc(bytes)));
      if (!copy_) {
        KESH_LOG(3, alloc_line, "Cas alloc image buffer failed");
        return kCasErrAlloc;
      }
      copy_width_ = width;
      copy_height_ = height;
      copy_stride_ = src_stride;
    }
    std::memcpy(copy_.get(), src, bytes);
    src = copy_.get();
    // Both planes are one, so the writes must step by the source's stride, whatever was passed for
    // the destination.
    dst_stride = src_stride;
  }
  if (threads_ <= 1) {
    kernel_(src, src_stride, dst, dst_stride, width, height, strength, 0, height);
  } else {
    pal_parallel_for(0, height,
                     Cas_Pal(kernel_, src, src_stride, dst, dst_stride, width, height, strength),
                     threads_);
  }
  return kCasOk;
}

Cas* cas_create(int32_t planes, int32_t threads, float strength) {
  return new (std::nothrow) Cas(planes, threads, strength);
}

void cas_destroy(Cas* cas) { delete cas; }

int32_t cas_process_luma(Cas* cas, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                         int32_t dst_stride, int32_t width, int32_t height) {
  if (!cas) return kCasErrNoHandle;
  // Strength comes before height here, while the kernels take height first; swapped arguments
  // would still compile through implicit conversion.
  return cas->process_luma(src, src_stride, dst, dst_stride, width, cas->strength(), height);
}

}  // namespace kesh
