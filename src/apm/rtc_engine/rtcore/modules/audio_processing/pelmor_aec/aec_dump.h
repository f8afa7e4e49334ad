// Raw 16-bit dump files of the echo canceller, for offline analysis. They hold microphone
// audio, so they are written only while the host's explicit switch is on, only under the
// caches directory, and owner-only.
#ifndef APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_DUMP_H_
#define APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_DUMP_H_

#include <cstdint>
#include <cstdio>

namespace pelmor_apm {

// Opens the caches directory's file named by `format` with `index` ("near_outer_%d.pcm")
// for writing, mode 0600. Null when the directory cannot be made or the file not opened.
FILE* AecDumpOpen(const char* format, int index);
// Writes `count` samples, clamped to 16 bits and truncated toward zero, little-endian.
void AecDumpWrite(FILE* file, const float* samples, int count);
void AecDumpTag(FILE* file, int16_t tag);
// Flushes and closes; the pointer becomes null.
void AecDumpClose(FILE** file);

}  // namespace pelmor_apm

#endif  // APM_RTC_ENGINE_RTCORE_MODULES_AUDIO_PROCESSING_PELMOR_AEC_AEC_DUMP_H_
