// Colour description of a picture, copied by value. Primaries, transfer and matrix use the
// codes of the video usability information (2 = unspecified); range 0 is invalid.
#ifndef COMMON_RTCORE_RTC_BASE_COLOR_SPACE_H_
#define COMMON_RTCORE_RTC_BASE_COLOR_SPACE_H_

#include <cstdint>

namespace avbase {

class ColorSpace {
 public:
  uint8_t primaries() const { return primaries_; }
  uint8_t transfer() const { return transfer_; }
  uint8_t matrix() const { return matrix_; }
  int32_t range() const { return range_; }

  // Any code point is kept: the VUI carries primaries and transfer as 8 bits as they are.
  void SetPrimaries(uint8_t primaries) { primaries_ = primaries; }
  void SetTransfer(uint8_t transfer) { transfer_ = transfer; }
  // False, leaving the value, for matrix 3 (reserved) and above 14.
  bool SetMatrix(uint8_t matrix);
  // False, leaving the value, above 3.
  bool SetRange(uint8_t range);

  bool operator==(const ColorSpace& other) const {
    return primaries_ == other.primaries_ && transfer_ == other.transfer_ &&
           matrix_ == other.matrix_ && range_ == other.range_;
  }

 private:
  uint8_t primaries_ = 2;
  uint8_t transfer_ = 2;
  uint8_t matrix_ = 2;
  int32_t range_ = 0;
};

}  // namespace avbase

#endif  // COMMON_RTCORE_RTC_BASE_COLOR_SPACE_H_
