/*
 * Builds a log line in a stack buffer and passes it to the current sink, or to the kit's logger
 * when none is set. ApmLog drives the path: it formats first, then reads the sink, so both
 * destinations get the same finished text. The atomic sink pointer is the only shared state.
 */
#include "apm/rtc_engine/rtcore/modules/audio_processing/apm_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/rtcore/rtc_base/log_forwarding.h"

namespace pelmor_apm {
namespace {

// null: the kit's logger. Each capture source sets it as it starts, while another push's audio
// thread may be logging.
std::atomic<ApmLogSink> g_sink{nullptr};

}  // namespace

int ApmLogSetSink(ApmLogSink sink) {
  g_sink.store(sink, std::memory_order_release);
  return 0;
}

void ForwardToKitLog(const char* source, int line, const char* text) {
  rtc::ForwardLogLine(rtc::kLogInfo, std::string(source) + ":" + std::to_string(line), text);
}

int FormatLogLine(char* text, const char* tag, const char* file, int line, const char* format,
                  va_list args) {
  const char* slash = std::strrchr(file, '/');
  if (slash != nullptr) file = slash + 1;
  char prefix[kApmLogPrefixSize];
  int prefix_length = std::snprintf(prefix, sizeof(prefix), "%s: (%s: %d) ", tag, file, line);
  if (prefix_length < 0) prefix_length = 0;
  // snprintf returns the length it wanted, not what it wrote, so a cut prefix counts as 255 bytes.
  if (prefix_length >= kApmLogPrefixSize) prefix_length = kApmLogPrefixSize - 1;

  std::memcpy(text, prefix, static_cast<size_t>(prefix_length));
  int body = std::vsnprintf(text + prefix_length, kApmLogLineSize - prefix_length, format, args);
  if (body < 0) body = 0;
  int length = prefix_length + body;
  // The same holds for the body: a wanted length of 5000 must not place the terminator outside the
  // buffer.
  if (length > kApmLogLineSize - 1) length = kApmLogLineSize - 1;  // truncated body
  text[length] = '\0';
  return length;
}

void ApmLog(const char* file, int line, const char* format, ...) {
  char text[kApmLogLineSize];
  va_list args;
  va_start(args, format);
  const int length = FormatLogLine(text, "[PelmorApm]", file, line, format, args);
  va_end(args);
  // Loaded once, so a sink cleared by another thread after the null test cannot turn the call into
  // one through null.
  const ApmLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink(text, length);
  } else {
    ForwardToKitLog(file, line, text);
  }
}

}  // namespace pelmor_apm
