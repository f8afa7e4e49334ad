/*
 * Finds the signed step from the last kept number, if there is one, and adds it.
 */
#include "qos_client/zamo/rtcore/common_types/sequence_number_unwrapper.h"

namespace rtcore_qos {

int64_t SequenceNumberUnwrapper::Unwrap(uint16_t value) const {
  if (!last_value_) return value;
  const int64_t last = *last_value_;
  const uint16_t last_low = static_cast<uint16_t>(last & 0xFFFF);
  int64_t delta = static_cast<int64_t>(value) - last_low;
  const uint16_t forward = static_cast<uint16_t>(value - last_low);
  const bool newer = delta != 0 && (forward < 0x8000 || (forward == 0x8000 && value > last_low));
  // Last 65535, value 2: delta is -65533 and forward 3, so the result is 65538.
  if (newer && delta < 0) {
    delta += 0x10000;
  } else if (!newer && delta > 0 && last + delta > 0xFFFF) {
    // Last 2, value 65535 does not get here, as the result would be -1; it stays 65535.
    delta -= 0x10000;
  }
  return last + delta;
}

}  // namespace rtcore_qos
