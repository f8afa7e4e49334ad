/*
 * Implements deep copying and allocation for encoded frames, zeroing of the codec-specific union
 * and growth of the fragmentation record. An image owns its bytes through a unique pointer, so a
 * copy allocates its own buffer, while moves hand the buffer over. The buffer, its used length and
 * its allocated size have to change together.
 */
#include "qos_client/zamo/rtcore/common_types/encoded_image.h"

#include <algorithm>
#include <cstring>

namespace rtcore_qos {

EncodedImage::EncodedImage(const EncodedImage& other) { *this = other; }

EncodedImage& EncodedImage::operator=(const EncodedImage& other) {
  if (this == &other) return *this;
  // Allocated and filled before any field changes, so a failed allocation leaves the target image
  // intact.
  std::unique_ptr<uint8_t[]> buffer;
  if (other._buffer && other._length > 0) {
    buffer = std::make_unique<uint8_t[]>(other._length);
    std::memcpy(buffer.get(), other._buffer.get(), other._length);
  }
  // Every field but the buffer, then the copy of the bytes.
  _encodedWidth = other._encodedWidth;
  _encodedHeight = other._encodedHeight;
  _timeStamp = other._timeStamp;
  ntp_time_ms_ = other.ntp_time_ms_;
  capture_time_ms_ = other.capture_time_ms_;
  pull_time_us_ = other.pull_time_us_;
  reserved_ = other.reserved_;
  encode_time_ms_ = other.encode_time_ms_;
  _frameType = other._frameType;
  rotation_ = other.rotation_;
  content_type_ = other.content_type_;
  _completeFrame = other._completeFrame;
  qp_ = other.qp_;
  playout_delay_ = other.playout_delay_;
  timing_present_ = other.timing_present_;
  std::memcpy(timing_ms_, other.timing_ms_, sizeof(timing_ms_));
  arrival_time_ms_ = other.arrival_time_ms_;
  _buffer = std::move(buffer);
  // A copy has no spare room: 200 used bytes of a 1000-byte buffer become length 200 and size 200.
  // Without source bytes both are 0.
  _length = _buffer ? other._length : 0;
  _size = _length;
  return *this;
}

void EncodedImage::Allocate(size_t size) {
  _buffer = std::make_unique<uint8_t[]>(size);
  _size = size;
  _length = 0;
}

CodecSpecificInfo::CodecSpecificInfo() { std::memset(&codecSpecific, 0, sizeof(codecSpecific)); }

void RTPFragmentationHeader::VerifyAndAllocateFragmentationHeader(size_t size) {
  // The entry count is 16 bits wide, so larger requests are capped at 65535; a bare cast would
  // turn 65536 into 0.
  const uint16_t new_size = static_cast<uint16_t>(std::min<size_t>(size, UINT16_MAX));
  if (new_size <= fragmentationVectorSize) return;
  // Resizing keeps the existing entries, and all four vectors grow together so that one index is
  // valid in each.
  fragmentationOffset.resize(new_size, 0);
  fragmentationLength.resize(new_size, 0);
  fragmentationTimeDiff.resize(new_size, 0);
  fragmentationPlType.resize(new_size, 0);
  fragmentationVectorSize = new_size;
}

}  // namespace rtcore_qos
