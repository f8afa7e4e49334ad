/*
 * Wraps C string and stdio calls and adds a PSNR computation and a monotonic clock reading, none
 * of which keeps state of its own. Formatting goes through PikeFormatArgs, which uses up the
 * caller's va_list. Signed sizes are cast to size_t unchecked, so callers must not pass a negative
 * one, which would turn into a huge size.
 */
#include "codec/h264/common/pike_utils.h"

#include <time.h>

#include <cmath>
#include <cstring>

namespace PikeCommon {

int32_t PikeSnprintf(char* buffer, int32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t result = PikeFormatArgs(buffer, size, format, args);
  va_end(args);
  return result;
}

int32_t PikeFormatArgs(char* buffer, int32_t size, const char* format, va_list args) {
  // Returns the length the whole text needs: size 4 and "hello" store "hel" and return 5.
  return vsnprintf(buffer, static_cast<size_t>(size), format, args);
}

char* PikeStrncpy(char* destination, int32_t size, const char* source) {
  strncpy(destination, source, static_cast<size_t>(size));
  destination[size - 1] = '\0';
  return destination;
}

void PikeAppendString(char* destination, int32_t size, const char* source) {
  const size_t length = strlen(destination);
  // Keeps size - length from wrapping below. With size 8, "abc" plus "defghij" becomes "abcdefg".
  if (length >= static_cast<size_t>(static_cast<uint32_t>(size))) return;
  strncpy(destination + length, source, static_cast<size_t>(size) - length);
  destination[size - 1] = '\0';
}

FILE* PikeFopen(const char* path, const char* mode) { return fopen(path, mode); }

void PikeFclose(FILE* file) {
  if (file == nullptr) return;
  fflush(file);
  fclose(file);
}

size_t PikeFwrite(const void* data, int32_t element_size, int32_t count, FILE* file) {
  return fwrite(data, static_cast<size_t>(element_size), static_cast<size_t>(count), file);
}

int32_t PikeFseek(FILE* file, int32_t offset, int32_t origin) {
  return fseek(file, static_cast<long>(offset), origin);
}

float PikeCalcPsnr(const uint8_t* target, int32_t target_stride, const uint8_t* reference,
                   int32_t reference_stride, int32_t width, int32_t height) {
  constexpr float kIdentical = 99.99f;
  if (target == nullptr || reference == nullptr) return -1.0f;
  if (width <= 0 || height <= 0) return kIdentical;
  int64_t sum = 0;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      const int32_t d = target[x] - reference[x];
      // d is within -255..255, so d * d is at most 65025, but the sum over a plane can pass 32
      // bits.
      sum += d * d;
    }
    target += target_stride;
    reference += reference_stride;
  }
  if (sum == 0) return kIdentical;
  // 10 * log10(width * height * 255^2 / sum).
  const double ratio = height * (width * 65025.0) / static_cast<double>(sum);
  // The factor is 10 / ln(10). If every sample differs by 1, the ratio is 65025 and the result
  // about 48.13 dB.
  return static_cast<float>(std::log(ratio) * 4.3429448190325175);
}

int64_t PikeMonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are truncated: 2 s and 1500999 ns give 2001500.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace PikeCommon
