#include "common/rtcore/rtc_base/media_buffer.h"

#include <cstdlib>

namespace avbase {

Buffer::~Buffer() {
  if (data_ != nullptr && owns_) {
    if (is_array_) {
      delete[] data_;
    } else {
      std::free(data_);
    }
  }
  data_ = nullptr;
}

ReferCountedObject<Buffer>* NewBuffer(uint8_t* malloced, uint32_t size) {
  // Owned through its reference count from here on.
  auto* buffer = new ReferCountedObject<Buffer>(malloced, size, size, false, true);
  buffer->AddRef();
  return buffer;
}

}  // namespace avbase
