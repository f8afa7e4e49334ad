// A reference-counted I420 picture in one 64-byte aligned block: Y, then U, then V, each
// chroma plane (height + 1) / 2 rows high. Plane contents start uninitialised.
#ifndef COMMON_VIDEO_FRAME_BUFFER_I420_BUFFER_H_
#define COMMON_VIDEO_FRAME_BUFFER_I420_BUFFER_H_

#include <cstddef>
#include <cstdint>

#include "common/rtcore/rtc_base/ref_count.h"
#include "common/rtcore/rtc_base/scoped_refptr.h"

namespace rtcore {

class I420BufferInterface;

class VideoFrameBuffer : public rtc::RefCountInterface {
 public:
  enum class Type { kNative = 0, kI420 = 1 };
  virtual Type type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual rtc::scoped_refptr<I420BufferInterface> ToI420() = 0;

 protected:
  ~VideoFrameBuffer() override = default;
};

class PlanarYuvBuffer : public VideoFrameBuffer {
 public:
  virtual int ChromaWidth() const = 0;
  virtual int ChromaHeight() const = 0;
  virtual const uint8_t* DataY() const = 0;
  virtual const uint8_t* DataU() const = 0;
  virtual const uint8_t* DataV() const = 0;
  virtual int StrideY() const = 0;
  virtual int StrideU() const = 0;
  virtual int StrideV() const = 0;

 protected:
  ~PlanarYuvBuffer() override = default;
};

class I420BufferInterface : public PlanarYuvBuffer {
 public:
  Type type() const override { return Type::kI420; }
  int ChromaWidth() const override { return (width() + 1) / 2; }
  int ChromaHeight() const override { return (height() + 1) / 2; }

 protected:
  ~I420BufferInterface() override = default;
};

class I420Buffer : public I420BufferInterface {
 public:
  static constexpr size_t kBufferAlignment = 64;

  // Null for sizes below 1, strides shorter than the rows, or a failed allocation.
  static rtc::scoped_refptr<I420Buffer> Create(int width, int height);
  static rtc::scoped_refptr<I420Buffer> Create(int width, int height, int stride_y, int stride_u,
                                               int stride_v);

  int width() const override { return width_; }
  int height() const override { return height_; }
  rtc::scoped_refptr<I420BufferInterface> ToI420() override;
  const uint8_t* DataY() const override { return data_; }
  const uint8_t* DataU() const override;
  const uint8_t* DataV() const override;
  int StrideY() const override { return stride_y_; }
  int StrideU() const override { return stride_u_; }
  int StrideV() const override { return stride_v_; }
  bool HasOneRef() const;

  uint8_t* MutableDataY() { return const_cast<uint8_t*>(DataY()); }
  uint8_t* MutableDataU() { return const_cast<uint8_t*>(DataU()); }
  uint8_t* MutableDataV() { return const_cast<uint8_t*>(DataV()); }
  size_t BlockSize() const;

 protected:
  I420Buffer(int width, int height, int stride_y, int stride_u, int stride_v, uint8_t* data);
  ~I420Buffer() override;

 private:
  const int width_;
  const int height_;
  const int stride_y_;
  const int stride_u_;
  const int stride_v_;
  uint8_t* const data_;
};

// Byte size of a picture of a raw video type (avbase::VideoFrame types); 0 for compressed or
// unknown types and for negative sizes.
uint64_t CalcBufferSize(int video_type, int width, int height);

}  // namespace rtcore

#endif  // COMMON_VIDEO_FRAME_BUFFER_I420_BUFFER_H_
