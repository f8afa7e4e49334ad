#include "qos_client/zamo/rtcore/common_types/encoded_image.h"

#include <algorithm>
#include <cstring>

namespace rtcore_qos {

void EncodedImage::Allocate(size_t size) {
  _buffer = std::make_unique<uint8_t[]>(size);
  _size = size;
  _length = 0;
}

CodecSpecificInfo::CodecSpecificInfo() { std::memset(&codecSpecific, 0, sizeof(codecSpecific)); }

void RTPFragmentationHeader::VerifyAndAllocateFragmentationHeader(size_t size) {
  const uint16_t new_size = static_cast<uint16_t>(std::min<size_t>(size, UINT16_MAX));
  if (new_size <= fragmentationVectorSize) return;
  fragmentationOffset.resize(new_size, 0);
  fragmentationLength.resize(new_size, 0);
  fragmentationTimeDiff.resize(new_size, 0);
  fragmentationPlType.resize(new_size, 0);
  fragmentationVectorSize = new_size;
}

}  // namespace rtcore_qos
