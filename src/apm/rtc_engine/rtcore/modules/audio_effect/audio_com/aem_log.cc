/*
 * Builds a tagged log line in a fixed-size stack buffer, then forwards the text to the kit's
 * logger along with its source and line.
 */
#include "apm/rtc_engine/rtcore/modules/audio_effect/audio_com/aem_log.h"

#include <cstdarg>

#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"

namespace pelmor_aem {

void AemLog(const char* source, int line, const char* format, ...) {
  char text[pelmor_apm::kApmLogLineSize];
  va_list args;
  va_start(args, format);
  pelmor_apm::FormatLogLine(text, "[PelmorAem]", source, line, format, args);
  va_end(args);
  pelmor_apm::ForwardToKitLog(source, line, text);
}

}  // namespace pelmor_aem
