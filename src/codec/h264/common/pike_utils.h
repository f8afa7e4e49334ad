// String, file and PSNR helpers of the encoder library: thin layers over the C library with
// 32-bit signed sizes, widened before each call.
#ifndef CODEC_H264_COMMON_PIKE_UTILS_H_
#define CODEC_H264_COMMON_PIKE_UTILS_H_

#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace PikeCommon {

int32_t PikeSnprintf(char* buffer, int32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int32_t PikeFormatArgs(char* buffer, int32_t size, const char* format, va_list args);
// Copies at most size bytes (zero-filling the rest) and always ends the text at size - 1.
// size is at least 1.
char* PikeStrncpy(char* destination, int32_t size, const char* source);
// Appends while the destination text is shorter than size; the text always ends at size - 1.
void PikeAppendString(char* destination, int32_t size, const char* source);

FILE* PikeFopen(const char* path, const char* mode);
// Flushes, then closes; null is ignored.
void PikeFclose(FILE* file);
size_t PikeFwrite(const void* data, int32_t element_size, int32_t count, FILE* file);
int32_t PikeFseek(FILE* file, int32_t offset, int32_t origin);

// Microseconds of the monotonic clock: encode and slice times never jump with the wall clock.
int64_t PikeMonotonicMicros();

// Peak signal-to-noise ratio in decibels of two 8-bit planes: -1 without a plane, 99.99 for an
// empty size or identical planes.
float PikeCalcPsnr(const uint8_t* target, int32_t target_stride, const uint8_t* reference,
                   int32_t reference_stride, int32_t width, int32_t height);

}  // namespace PikeCommon

#endif  // CODEC_H264_COMMON_PIKE_UTILS_H_
