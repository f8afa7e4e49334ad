/*
 * Range-checks the matrix and range codes before storing them, so a refused code leaves the object
 * unchanged.
 */
#include "common/rtcore/rtc_base/color_space.h"

namespace avbase {

bool ColorSpace::SetMatrix(uint8_t matrix) {
  if (matrix == 3 || matrix > 14) return false;
  matrix_ = matrix;
  return true;
}

bool ColorSpace::SetRange(uint8_t range) {
  if (range > 3) return false;
  range_ = range;
  return true;
}

}  // namespace avbase
