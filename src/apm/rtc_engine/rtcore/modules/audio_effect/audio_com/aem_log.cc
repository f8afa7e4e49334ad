#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/aem_log.h"

#include <cstdarg>
#include <cstdio>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"

namespace pelmor_aem {
namespace {

// The process-wide sink; it has no other value.
void Sink(const char* line, int /*length*/) { std::printf("%s", line); }

}  // namespace

void AemLog(const char* source, int line, const char* format, ...) {
  char text[pelmor_apm::kApmLogLineSize];
  va_list args;
  va_start(args, format);
  const int length = pelmor_apm::FormatLogLine(text, "[PelmorAem]", source, line, format, args);
  va_end(args);
  Sink(text, length);
}

}  // namespace pelmor_aem
