// The contrast-adaptive sharpener: sharpens one 8-bit plane (the luma of a frame) with the
// fastest kernel the processor supports, chosen once at construction. In place (source and
// destination the same plane) it sharpens from a work copy that is kept while the plane's
// height and stride stay the same. With more than one thread the rows are split over the
// library's worker pool. One sharpener serves one caller at a time.
#ifndef KESH_CAS_H_
#define KESH_CAS_H_

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kesh/cas_kernels.h"

namespace kesh {

// Results of process_luma.
constexpr int32_t kCasOk = 0;
constexpr int32_t kCasErrArguments = 1;
constexpr int32_t kCasErrNoHandle = 2;
constexpr int32_t kCasErrAlloc = 3;

constexpr float kCasDefaultStrength = 0.85f;  // for strengths outside -2..5 and NaN

class Cas {
 public:
  // `planes` is not used: the sharpener always works on one plane.
  Cas(int32_t planes, int32_t threads, float strength);

  Cas(const Cas&) = delete;
  Cas& operator=(const Cas&) = delete;

  // kCasOk, kCasErrArguments (a null plane, a stride below the width, a size below 1; nothing
  // written) or kCasErrAlloc (the work copy could not be allocated; nothing written).
  int32_t process_luma(const uint8_t* src, int32_t src_stride, uint8_t* dst, int32_t dst_stride,
                       int32_t width, float strength, int32_t height);

  int32_t threads() const { return threads_; }
  float strength() const { return strength_; }
  CasKernel kernel() const { return kernel_; }

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };

  int32_t threads_;
  float strength_;
  CasKernel kernel_;
  std::unique_ptr<uint8_t, FreeDeleter> copy_;
  int32_t copy_width_ = 0;
  int32_t copy_height_ = 0;
  int32_t copy_stride_ = 0;
};

// The library's plain interface. cas_create returns null only when out of memory.
Cas* cas_create(int32_t planes, int32_t threads, float strength);
void cas_destroy(Cas* cas);  // null is ignored
// kCasErrNoHandle for a null handle, else Cas::process_luma with the sharpener's strength.
int32_t cas_process_luma(Cas* cas, const uint8_t* src, int32_t src_stride, uint8_t* dst,
                         int32_t dst_stride, int32_t width, int32_t height);

}  // namespace kesh

#endif  // KESH_CAS_H_
