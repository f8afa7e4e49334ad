/*
 * Messages reach the callback in two stages joined by a function pointer. PikeLog puts the prefix
 * and the caller's format into a stack buffer and passes that on as a new format string with the
 * arguments still unread; TraceMessage then drops it by level or renders it into a second buffer
 * and calls the callback. The level, callback and codec pointer are plain fields read without a
 * lock, so set them before other threads start to log.
 */
#include "codec/h264/common/codec_trace.h"

#include <cstdio>
#include <cstring>

#include "codec/h264/common/pike_utils.h"

namespace PikeCommon {
namespace {

constexpr char kErrorPrefix[] = "[ViroD264] this = 0x%p, Error:";
constexpr char kWarningPrefix[] = "[ViroD264] this = 0x%p, Warning:";
constexpr char kInfoPrefix[] = "[ViroD264] this = 0x%p, Info:";
constexpr char kDebugPrefix[] = "[ViroD264] this = 0x%p, Debug:";
constexpr char kDetailPrefix[] = "[ViroD264] this = 0x%p, Detail:";

// Indexed by level - 1 for levels 1 to 8; every other level is "Detail:".
const char* const kPrefixes[8] = {kErrorPrefix,  kWarningPrefix, kDetailPrefix, kInfoPrefix,
                                  kDetailPrefix, kDetailPrefix,  kDetailPrefix, kDebugPrefix};

const char* PrefixFor(int32_t level) {
  if (level < 1 || level > 8) return kDetailPrefix;
  return kPrefixes[level - 1];
}

}  // namespace

void PikeDefaultTraceOutput(void* /*context*/, int32_t /*level*/, const char* /*text*/) {}

void PikeLog(PikeLogContext* context, int32_t level, const char* format, ...) {
  char buffer[kPikeTraceBufferSize];
  memset(buffer, 0, sizeof(buffer));
  // The prefix's own %p is used up here, leaving no conversion in it, so the caller's arguments
  // still line up with the conversions in the format appended next.
  PikeSnprintf(buffer, kPikeTraceBufferSize, PrefixFor(level), context->codec_instance);
  PikeAppendString(buffer, kPikeTraceBufferSize, format);
  va_list args;
  va_start(args, format);
  context->log(context->owner, level, buffer, args);
  va_end(args);
}

// The context points back to this object; a member-wise copy would keep sending its messages to
// the source object.
PikeCodecTrace::PikeCodecTrace() : log_context_{&PikeCodecTrace::TraceMessage, this, nullptr} {}

PikeCodecTrace::~PikeCodecTrace() { callback_ = nullptr; }

void PikeCodecTrace::SetCodecInstance(void* codec) { log_context_.codec_instance = codec; }

void PikeCodecTrace::SetTraceLevel(int32_t level) {
  if (level >= 0) level_ = level;
}

void PikeCodecTrace::SetTraceCallback(PikeTraceCallback callback) { callback_ = callback; }

void PikeCodecTrace::SetTraceCallbackContext(void* context) { callback_context_ = context; }

void PikeCodecTrace::TraceMessage(void* owner, int32_t level, const char* format, va_list args) {
  PikeCodecTrace* trace = static_cast<PikeCodecTrace*>(owner);
  // Larger numbers are less severe: at level 2, messages of level 1 and 2 pass and level 4 is
  // dropped before any formatting.
  if (trace->level_ < level) return;
  char buffer[kPikeTraceBufferSize];
  memset(buffer, 0, sizeof(buffer));
  PikeFormatArgs(buffer, kPikeTraceBufferSize, format, args);
  PikeTraceCallback callback = trace->callback_;
  if (callback != nullptr) callback(trace->callback_context_, level, buffer);
}

}  // namespace PikeCommon
