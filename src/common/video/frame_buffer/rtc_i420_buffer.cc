/*
 * Forwards size, stride and plane queries to the held picture, and answers 0 or null when there is
 * none, so an object whose allocation failed can still be queried after valid() returns false.
 */
#include "common/video/frame_buffer/rtc_i420_buffer.h"

RTCI420Buffer::RTCI420Buffer(int width, int height)
    : i420_buffer_(rtcore::I420Buffer::Create(width, height)) {}

RTCI420Buffer::RTCI420Buffer(int width, int height, int stride_y, int stride_u, int stride_v)
    : i420_buffer_(rtcore::I420Buffer::Create(width, height, stride_y, stride_u, stride_v)) {}

// Shares the given picture instead of copying it. RTCMutableI420Buffer inherits this constructor
// and casts const away from the planes, so writes through it reach every other holder of that
// picture.
RTCI420Buffer::RTCI420Buffer(rtc::scoped_refptr<rtcore::I420BufferInterface> buffer)
    : i420_buffer_(std::move(buffer)) {}

// The null test is repeated in each getter because the reference may be empty from construction
// on.
int RTCI420Buffer::width() const { return i420_buffer_ ? i420_buffer_->width() : 0; }
int RTCI420Buffer::height() const { return i420_buffer_ ? i420_buffer_->height() : 0; }
int RTCI420Buffer::strideY() const { return i420_buffer_ ? i420_buffer_->StrideY() : 0; }
int RTCI420Buffer::strideU() const { return i420_buffer_ ? i420_buffer_->StrideU() : 0; }
int RTCI420Buffer::strideV() const { return i420_buffer_ ? i420_buffer_->StrideV() : 0; }
int RTCI420Buffer::chromaWidth() const { return i420_buffer_ ? i420_buffer_->ChromaWidth() : 0; }
int RTCI420Buffer::chromaHeight() const { return i420_buffer_ ? i420_buffer_->ChromaHeight() : 0; }
const uint8_t* RTCI420Buffer::dataY() const {
  return i420_buffer_ ? i420_buffer_->DataY() : nullptr;
}
const uint8_t* RTCI420Buffer::dataU() const {
  return i420_buffer_ ? i420_buffer_->DataU() : nullptr;
}
const uint8_t* RTCI420Buffer::dataV() const {
  return i420_buffer_ ? i420_buffer_->DataV() : nullptr;
}
