// Extends 16-bit sequence numbers to 64 bits relative to the last one kept. Unwrap does not
// change the unwrapper; the caller keeps the result with UpdateLast.
#ifndef QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SEQUENCE_NUMBER_UNWRAPPER_H_
#define QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SEQUENCE_NUMBER_UNWRAPPER_H_

#include <cstdint>
#include <optional>

namespace rtcore_qos {

class SequenceNumberUnwrapper {
 public:
  // Forward and backward wrap around the last value; a distance of exactly 0x8000 is forward
  // when the new number is larger. Never below 0. Without a last value: `value` itself.
  int64_t Unwrap(uint16_t value) const;
  void UpdateLast(int64_t last_value) { last_value_ = last_value; }
  std::optional<int64_t> last_value() const { return last_value_; }
  void Reset() { last_value_.reset(); }

 private:
  std::optional<int64_t> last_value_;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_COMMON_TYPES_SEQUENCE_NUMBER_UNWRAPPER_H_
