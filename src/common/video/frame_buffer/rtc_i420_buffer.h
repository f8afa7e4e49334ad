// Object wrappers of I420 pictures: RTCI420Buffer holds one counted reference to an
// rtcore::I420BufferInterface; RTCMutableI420Buffer also hands out the writable planes.
#ifndef COMMON_VIDEO_FRAME_BUFFER_RTC_I420_BUFFER_H_
#define COMMON_VIDEO_FRAME_BUFFER_RTC_I420_BUFFER_H_

#include <cstdint>
#include <memory>

#include "common/video/frame_buffer/i420_buffer.h"

class RTCI420Buffer : public std::enable_shared_from_this<RTCI420Buffer> {
 public:
  RTCI420Buffer(int width, int height);
  RTCI420Buffer(int width, int height, int stride_y, int stride_u, int stride_v);
  explicit RTCI420Buffer(rtc::scoped_refptr<rtcore::I420BufferInterface> buffer);
  virtual ~RTCI420Buffer() = default;

  // False when the buffer could not be made (sizes below 1, a failed allocation).
  bool valid() const { return static_cast<bool>(i420_buffer_); }
  int width() const;
  int height() const;
  int strideY() const;
  int strideU() const;
  int strideV() const;
  int chromaWidth() const;
  int chromaHeight() const;
  const uint8_t* dataY() const;
  const uint8_t* dataU() const;
  const uint8_t* dataV() const;
  std::shared_ptr<RTCI420Buffer> toI420() { return shared_from_this(); }
  const rtc::scoped_refptr<rtcore::I420BufferInterface>& nativeI420Buffer() const {
    return i420_buffer_;
  }

 protected:
  rtc::scoped_refptr<rtcore::I420BufferInterface> i420_buffer_;
};

class RTCMutableI420Buffer : public RTCI420Buffer {
 public:
  using RTCI420Buffer::RTCI420Buffer;
  uint8_t* mutableDataY() { return const_cast<uint8_t*>(dataY()); }
  uint8_t* mutableDataU() { return const_cast<uint8_t*>(dataU()); }
  uint8_t* mutableDataV() { return const_cast<uint8_t*>(dataV()); }
};

#endif  // COMMON_VIDEO_FRAME_BUFFER_RTC_I420_BUFFER_H_
