// NV12 scaling with libyuv: NV12 to NV12 (through a caller's scratch) and NV12 to I420 (with
// a scratch of the scaler's own that only grows). Box filtering when the sizes differ.
#ifndef COMMON_VIDEO_FRAME_BUFFER_NV12_SCALE_H_
#define COMMON_VIDEO_FRAME_BUFFER_NV12_SCALE_H_

#include <cstddef>
#include <cstdint>

namespace rtcore {

// Bytes of scratch NV12Scale needs: the source and destination chroma planes, split.
size_t NV12ScaleScratchSize(int src_width, int src_height, int dst_width, int dst_height);

// `scratch` must hold NV12ScaleScratchSize bytes when the sizes differ.
void NV12Scale(uint8_t* scratch, const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
               int src_stride_uv, int src_width, int src_height, uint8_t* dst_y, int dst_stride_y,
               uint8_t* dst_uv, int dst_stride_uv, int dst_width, int dst_height);

class NV12ToI420Scaler {
 public:
  NV12ToI420Scaler() = default;
  ~NV12ToI420Scaler();

  NV12ToI420Scaler(const NV12ToI420Scaler&) = delete;
  NV12ToI420Scaler& operator=(const NV12ToI420Scaler&) = delete;

  // Writes nothing when the scratch cannot be allocated.
  void NV12ToI420Scale(const uint8_t* src_y, int src_stride_y, const uint8_t* src_uv,
                       int src_stride_uv, int src_width, int src_height, uint8_t* dst_y,
                       int dst_stride_y, uint8_t* dst_u, int dst_stride_u, uint8_t* dst_v,
                       int dst_stride_v, int dst_width, int dst_height);

  int32_t scratch_capacity() const { return capacity_; }
  const uint8_t* scratch() const { return scratch_; }

 private:
  uint8_t* scratch_ = nullptr;
  int32_t capacity_ = 0;
};

}  // namespace rtcore

#endif  // COMMON_VIDEO_FRAME_BUFFER_NV12_SCALE_H_
