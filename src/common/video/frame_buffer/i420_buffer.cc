/*
 * Creates I420 pictures as one aligned block and works out picture sizes in bytes. Create checks
 * the geometry, allocates the block and hands it to a counted object, whose destructor frees it.
 * Only the block's start is stored: DataU and DataV compute their positions from the strides and
 * height, so they must agree with the layout I420BlockSize allocates for.
 */
#include "common/video/frame_buffer/i420_buffer.h"

#include "common/rtcore/rtc_base/aligned_malloc.h"
#include "common/rtcore/rtc_base/ref_counted_object.h"

namespace rtcore {
namespace {

// Factors are widened before multiplying so that the products are not taken in int. For 5 x 3 with
// strides 5, 3 and 3 this gives 15 + 6 * 2 = 27.
size_t I420BlockSize(int height, int stride_y, int stride_u, int stride_v) {
  const size_t chroma_rows = static_cast<size_t>((height + 1) / 2);
  return static_cast<size_t>(stride_y) * static_cast<size_t>(height) +
         (static_cast<size_t>(stride_u) + static_cast<size_t>(stride_v)) * chroma_rows;
}

}  // namespace

rtc::scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height) {
  return Create(width, height, width, (width + 1) / 2, (width + 1) / 2);
}

rtc::scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height, int stride_y, int stride_u,
                                                  int stride_v) {
  const int chroma_width = (width + 1) / 2;
  // Strides shorter than the rows would make writers overrun the planes.
  if (width < 1 || height < 1 || stride_y < width || stride_u < chroma_width ||
      stride_v < chroma_width) {
    return nullptr;
  }
  uint8_t* data = static_cast<uint8_t*>(
      AlignedMalloc(I420BlockSize(height, stride_y, stride_u, stride_v), kBufferAlignment));
  if (!data) return nullptr;
  // From here the object owns the block, and its destructor must release it with AlignedFree to
  // match AlignedMalloc.
  return rtc::scoped_refptr<I420Buffer>(
      new rtc::RefCountedObject<I420Buffer>(width, height, stride_y, stride_u, stride_v, data));
}

I420Buffer::I420Buffer(int width, int height, int stride_y, int stride_u, int stride_v,
                       uint8_t* data)
    : width_(width),
      height_(height),
      stride_y_(stride_y),
      stride_u_(stride_u),
      stride_v_(stride_v),
      data_(data) {}

I420Buffer::~I420Buffer() { AlignedFree(data_); }

rtc::scoped_refptr<I420BufferInterface> I420Buffer::ToI420() {
  return rtc::scoped_refptr<I420BufferInterface>(this);
}

const uint8_t* I420Buffer::DataU() const {
  return data_ + static_cast<size_t>(stride_y_) * static_cast<size_t>(height_);
}

const uint8_t* I420Buffer::DataV() const {
  return DataU() + static_cast<size_t>(stride_u_) * static_cast<size_t>((height_ + 1) / 2);
}

bool I420Buffer::HasOneRef() const {
  // The count lives in the RefCountedObject wrapper that Create builds, not in this class, so an
  // object made any other way reports false.
  auto* counted = dynamic_cast<const rtc::RefCountedObject<I420Buffer>*>(this);
  return counted && counted->IsSoleOwner();
}

size_t I420Buffer::BlockSize() const {
  return I420BlockSize(height_, stride_y_, stride_u_, stride_v_);
}

uint64_t CalcBufferSize(int video_type, int width, int height) {
  // In 64 bits: 32-bit products wrap for large pictures. A negative size has no bytes.
  if (width < 0 || height < 0) return 0;
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  switch (video_type) {
    case 1:
    case 2:
    case 10:
    case 13:
    case 14:
      // The interleaved or split chroma needs an even number of bytes per row, so an odd width is
      // rounded up: 5 x 3 gives 15 + 6 * 2 = 27.
      return w * h + ((w + 1) & ~uint64_t{1}) * ((h + 1) / 2);
    case 3:
      return w * h * 3;
    case 4:
    case 5:
    case 15:
    case 16:
      return w * h * 4;
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
      return w * h * 2;
    default:
      return 0;
  }
}

}  // namespace rtcore
